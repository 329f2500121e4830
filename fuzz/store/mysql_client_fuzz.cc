// SPDX-License-Identifier: Apache-2.0
// The client's protocol machines fed a whole server byte stream, in process:
// the input is everything the "server" says. The login runs, then a ping, a
// text statement, a prepared insert and COM_QUIT, each while the connection
// is still fit for it, as the connection would run them. The input is played
// twice: in reads as large as the machine takes, and in small reads whose
// sizes come from the input itself, so packets split at every kind of point.
//
// Beyond not crashing, each machine must keep its contract: a read step is
// answered by consuming bytes (so it cannot loop without input), it never
// asks to write once the connection is broken, it never asks to switch to
// TLS when TLS was not wanted, and it ends once the input has ended.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/mysql/command.h"
#include "store/mysql/login.h"
#include "store/mysql/machine.h"

namespace {

using namespace dbupdate::store::mysql;

void require(bool condition) {
  if (!condition) std::abort();
}

class Player {
 public:
  Player(std::string_view input, bool small_reads) : input_(input), small_reads_(small_reads) {}

  template <typename T>
  ConnectionResult<T> run(Channel& channel, Machine<T> machine) {
    Step step = machine.start();
    // Every step either consumes input or is a write; a machine writes a
    // few packets at most before it reads again.
    int writes_in_a_row = 0;
    while (step.want != Want::done && step.want != Want::failed) {
      switch (step.want) {
        case Want::write:
          require(!channel.stream_broke());
          require(++writes_in_a_row <= 4);
          step = machine.on_written();
          break;
        case Want::read: {
          writes_in_a_row = 0;
          if (input_.empty()) {
            require(!ended_);  // the end of the stream is final
            ended_ = true;
            step = machine.on_read_failed(ByteStream::ReadFailure{true, dbupdate::base::Error{"EOF"}});
            break;
          }
          const std::span<char> space = machine.input_space();
          require(!space.empty());
          std::size_t count = std::min(space.size(), input_.size());
          if (small_reads_) count = std::min<std::size_t>(count, static_cast<unsigned char>(input_[0]) % 16 + 1);
          input_.copy(space.data(), count);
          input_.remove_prefix(count);
          step = machine.on_read(count);
          break;
        }
        case Want::switch_to_tls: std::abort();  // TLS is never wanted here
        case Want::done:
        case Want::failed: break;
      }
    }
    auto result = machine.take_result();
    // A read failure or a framing failure always leaves the connection closed.
    if (!result && result.error().error.kind == ErrorKind::invalid_connection) {
      require(channel.state() == LinkState::closed);
    }
    return result;
  }

 private:
  std::string_view input_;
  bool small_reads_;
  bool ended_ = false;
};

void play(std::string_view input, bool small_reads) {
  Player player(input, small_reads);
  Channel channel;
  // Asking for the server's RSA key allowed, so its exchanges are reached.
  const LoginSettings settings{"fuzz", "pw", "db", TlsUse::never, {}, true};
  if (!player.run(channel, login_machine(channel, settings))) return;
  const auto fit = [&channel] { return channel.state() == LinkState::usable; };
  if (fit()) (void)player.run(channel, ping_machine(channel));
  if (fit()) (void)player.run(channel, query_machine(channel, "DELETE FROM phish;"));
  if (fit())
    (void)player.run(channel,
                     prepared_statement_machine(channel, "INSERT INTO phish (Domain) VALUES (?)", "a.example"));
  if (fit()) (void)player.run(channel, quit_machine(channel));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  play(input, false);
  play(input, true);
  return 0;
}
