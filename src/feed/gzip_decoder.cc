// SPDX-License-Identifier: Apache-2.0
#include "feed/gzip_decoder.h"

#include <climits>

namespace dbupdate::feed {

namespace {
// 15 window bits plus 16: gzip framing only, no zlib or raw deflate.
constexpr int kGzipWindowBits = 15 + 16;

// What inflate's data_type says on return: inside the last deflate block,
// and just after an end-of-block code. Both together: only the member's
// trailer (CRC and length) is left.
constexpr int kInLastBlock = 64;
constexpr int kAfterBlockEnd = 128;
}  // namespace

GzipDecoder::GzipDecoder() {
  ready_ = inflateInit2(&stream_, kGzipWindowBits) == Z_OK;
  if (ready_) start_member();
}

GzipDecoder::~GzipDecoder() {
  if (ready_) inflateEnd(&stream_);
}

void GzipDecoder::start_member() {
  header_ = gz_header{};
  inflateGetHeader(&stream_, &header_);
  at_trailer_ = false;
}

// The failure is told apart by where inflate stood, never by its message
// text: before the end of the header it is the framing, after the last
// block the trailer's check values, anywhere else the deflate data.
std::expected<void, base::Error> GzipDecoder::decode(std::string_view input, Body& out) {
  if (!ready_) return std::unexpected(base::Error{"gzip: out of memory"});
  if (failed_) return std::unexpected(base::Error{"gzip: invalid data"});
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
      // Z_BLOCK returns at each block boundary, so that the start of the
      // trailer is seen before the trailer is checked.
      result = inflate(&stream_, Z_BLOCK);
      if (result == Z_NEED_DICT || result == Z_DATA_ERROR || result == Z_MEM_ERROR || result == Z_STREAM_ERROR) {
        failed_ = true;
        if (result == Z_MEM_ERROR) return std::unexpected(base::Error{"gzip: out of memory"});
        if (result == Z_DATA_ERROR && header_.done != 1) return std::unexpected(base::Error{"gzip: invalid header"});
        if (result == Z_DATA_ERROR && at_trailer_) return std::unexpected(base::Error{"gzip: invalid checksum"});
        return std::unexpected(base::Error{"gzip: invalid data"});
      }
      if ((stream_.data_type & (kInLastBlock | kAfterBlockEnd)) == (kInLastBlock | kAfterBlockEnd)) at_trailer_ = true;
      const std::size_t produced = sizeof chunk - stream_.avail_out;
      if (auto appended = out.append(std::string_view(reinterpret_cast<const char*>(chunk), produced)); !appended) {
        failed_ = true;
        return std::unexpected(std::move(appended.error()));
      }
      if (result == Z_STREAM_END) {
        // The member is complete; what follows must be another member.
        inside_member_ = false;
        inflateReset(&stream_);
        start_member();
        break;
      }
      if (result == Z_BUF_ERROR) break;
    } while (stream_.avail_out == 0 || stream_.avail_in > 0);
    const std::size_t used = piece - stream_.avail_in;
    input.remove_prefix(used);
    if (result != Z_STREAM_END && used == 0 && stream_.avail_in > 0) {
      failed_ = true;
      return std::unexpected(base::Error{"gzip: invalid data"});
    }
  }
  return {};
}

std::expected<void, base::Error> GzipDecoder::finish() const {
  if (failed_) return std::unexpected(base::Error{"gzip: invalid data"});
  if (inside_member_) return std::unexpected(base::Error{"unexpected EOF"});
  return {};
}

}  // namespace dbupdate::feed
