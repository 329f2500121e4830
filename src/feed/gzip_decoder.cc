#include "feed/gzip_decoder.h"

#include <climits>
#include <new>

namespace dbupdate::feed {

namespace {
// 15 window bits plus 16: gzip framing only, no zlib or raw deflate.
constexpr int kGzipWindowBits = 15 + 16;
}  // namespace

GzipDecoder::GzipDecoder() { ready_ = inflateInit2(&stream_, kGzipWindowBits) == Z_OK; }

GzipDecoder::~GzipDecoder() {
  if (ready_) inflateEnd(&stream_);
}

std::expected<void, std::string> GzipDecoder::decode(std::string_view input, Body& out) {
  if (!ready_) return std::unexpected(std::string("gzip: out of memory"));
  if (failed_) return std::unexpected(std::string("gzip: invalid data"));
  unsigned char chunk[64 * 1024];
  while (!input.empty()) {
    const std::size_t piece = input.size() > UINT_MAX ? UINT_MAX : input.size();
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(piece);
    inside_member_ = true;
    int result = Z_OK;
    do {
      stream_.next_out = chunk;
      stream_.avail_out = sizeof chunk;
      result = inflate(&stream_, Z_NO_FLUSH);
      if (result == Z_NEED_DICT || result == Z_DATA_ERROR || result == Z_MEM_ERROR || result == Z_STREAM_ERROR) {
        failed_ = true;
        if (result == Z_MEM_ERROR) return std::unexpected(std::string("gzip: out of memory"));
        const std::string reason = stream_.msg != nullptr ? stream_.msg : "invalid data";
        if (reason == "incorrect header check" || reason == "unknown compression method" ||
            reason == "unknown header flags set") {
          return std::unexpected(std::string("gzip: invalid header"));
        }
        if (reason == "incorrect data check" || reason == "incorrect length check") {
          return std::unexpected(std::string("gzip: invalid checksum"));
        }
        return std::unexpected("gzip: " + reason);
      }
      const std::size_t produced = sizeof chunk - stream_.avail_out;
      try {
        out.append(std::string_view(reinterpret_cast<const char*>(chunk), produced));
      } catch (const std::bad_alloc&) {
        failed_ = true;
        return std::unexpected(std::string("gzip: out of memory"));
      }
      if (result == Z_STREAM_END) {
        // The member is complete; what follows must be another member.
        inside_member_ = false;
        inflateReset(&stream_);
        break;
      }
      if (result == Z_BUF_ERROR) break;
    } while (stream_.avail_out == 0 || stream_.avail_in > 0);
    const std::size_t used = piece - stream_.avail_in;
    input.remove_prefix(used);
    if (result != Z_STREAM_END && used == 0 && stream_.avail_in > 0) {
      failed_ = true;
      return std::unexpected(std::string("gzip: invalid data"));
    }
  }
  return {};
}

std::expected<void, std::string> GzipDecoder::finish() const {
  if (failed_) return std::unexpected(std::string("gzip: invalid data"));
  if (inside_member_) return std::unexpected(std::string("unexpected EOF"));
  return {};
}

}  // namespace dbupdate::feed
