#pragma once

// One connection to the server: connect and log in, then one command at a
// time, each a short exchange of packets over the TCP stream. The packet
// contents come from messages.h and auth.h; this layer moves them, keeps
// the sequence ids and decides which failures prove that a command never
// reached the server (a bad connection, which the SQL layer may repeat).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "console/error.h"
#include "store/mysql/connection_target.h"
#include "store/mysql/messages.h"
#include "store/mysql/packet.h"
#include "store/mysql/byte_stream.h"

namespace dbupdate::store::mysql {

inline constexpr std::string_view kInvalidConnection = "invalid connection";
inline constexpr std::string_view kBusyBuffer = "busy buffer";
inline constexpr std::string_view kOutOfSyncEarlier = "commands out of sync. You can't run this command now";
inline constexpr std::string_view kOutOfSyncLater = "commands out of sync. Did you run multiple statements at once?";
inline constexpr std::string_view kLocalInfileRefused =
    "the server asked for a local file (LOAD DATA LOCAL INFILE); this client never sends files";

// The client's limit on one packet it sends, set once the login is done.
inline constexpr std::size_t kClientMaxPacket = 4 * 1024 * 1024;

// Bounds on what a server can make the client read. No payload the client
// keeps (greeting, OK, ERR, authentication data, PREPARE_OK) comes near
// 16 MiB; rows and column definitions are read and dropped, so only their
// first bytes are kept. The job's statements are answered in a handful of
// packets; a reply of more packets than this is refused.
inline constexpr std::size_t kMaxKeptPayload = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxReplyPackets = 65536;
inline constexpr std::string_view kPacketTooLarge = "the server sent a packet of more than 16777216 bytes";
inline constexpr std::string_view kReplyTooLong = "the server sent more than 65536 packets in one reply";

struct ConnectionError {
  Error error;
  // The command provably never took effect: the SQL layer may try it again
  // on another connection.
  bool bad_connection = false;
};

template <typename T>
using ConnectionResult = std::expected<T, ConnectionError>;

class Connection {
 public:
  // Dials `params.address` and logs in. Fails with the network's text when
  // the server cannot be reached; with the greeting, login and server error
  // texts; and with a bad connection when the greeting cannot be read.
  static ConnectionResult<std::unique_ptr<Connection>> open(const ConnectionParams& params);

  // Logs in over a stream that is already connected.
  static ConnectionResult<std::unique_ptr<Connection>> open_on(std::unique_ptr<ByteStream> stream,
                                                               const ConnectionParams& params);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // COM_PING; success on the server's OK.
  ConnectionResult<void> ping();

  // COM_QUERY with `statement` byte for byte; rows and further results are
  // read and dropped. The affected-rows value of the first OK.
  ConnectionResult<std::uint64_t> execute(std::string_view statement);

  // COM_STMT_PREPARE, COM_STMT_EXECUTE with `parameter` as one string,
  // COM_STMT_CLOSE. The affected-rows value of the execute's OK.
  ConnectionResult<std::uint64_t> execute_prepared(std::string_view statement, std::string_view parameter);

  // The connection was taken from the idle list: the next write is preceded
  // by the liveness check.
  void mark_reused() { check_before_write_ = true; }

  bool is_closed() const { return !stream_->is_open(); }

  // COM_QUIT without waiting for an answer, then the socket is closed.
  void quit();

 private:
  explicit Connection(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}

  ConnectionResult<void> log_in(const ConnectionParams& params);
  ConnectionResult<void> finish_authentication(std::string plugin, std::string nonce, std::string_view password);

  enum class LogUnwrittenCause { no, yes };
  // Starts a command: sequence id 0, after the closed and busy checks.
  ConnectionResult<void> write_command(std::string_view payload, LogUnwrittenCause log = LogUnwrittenCause::no);
  ConnectionResult<void> write_packet(std::string_view payload, LogUnwrittenCause log = LogUnwrittenCause::no);
  enum class Keep { whole, prefix };
  // The next payload, joined across 16 MiB pieces. `Keep::whole` refuses a
  // payload above kMaxKeptPayload; `Keep::prefix` keeps its first
  // kMaxKeptPayload bytes and drops the rest unread into memory.
  ConnectionResult<std::string> read_packet(Keep keep = Keep::whole);
  // The reply to COM_QUERY or COM_STMT_EXECUTE.
  ConnectionResult<std::uint64_t> read_result();
  ConnectionResult<void> skip_until_eof();
  ConnectionResult<void> refuse_local_infile();
  void close_socket();
  // Exactly `size` bytes from the stream; "EOF" when the stream ends before
  // the first of them, "unexpected EOF" after.
  std::expected<void, ByteStream::ReadFailure> read_exact(char* out, std::size_t size);
  std::expected<void, base::Error> check_alive();

  std::unique_ptr<ByteStream> stream_;
  // Bytes read ahead of the packet reader; a reply is taken in big reads so
  // each packet costs few system calls.
  std::unique_ptr<char[]> buffer_;
  std::size_t buffer_pos_ = 0;
  std::size_t buffer_end_ = 0;
  std::uint8_t sequence_ = 0;
  std::size_t reply_packets_ = 0;  // packets read since the command went out
  std::size_t max_packet_ = kMaxPacketPayload;
  bool check_before_write_ = false;
  bool reply_pending_ = false;
  std::string out_;  // reused for every packet written
};

}  // namespace dbupdate::store::mysql
