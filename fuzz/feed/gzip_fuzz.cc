// SPDX-License-Identifier: Apache-2.0
// Runs the gzip decoder on arbitrary bytes, fed in pieces of a size the
// input picks, into a body with a small limit. Holds it to a one-shot
// decoding of the same bytes: a body that decodes must come out the same,
// a body that stops must stop with one of the decoder's own texts, and the
// body never passes its limit.

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "feed/gzip_decoder.h"

namespace {

constexpr std::size_t kLimit = 64 * 1024;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "gzip decoder: %s\n", what);
    std::abort();
  }
}

// The members of `encoded` decoded in one go, or nothing when it is not a
// complete sequence of valid gzip members or unpacks to more than `limit`.
std::optional<std::string> decode_whole(std::string_view encoded, std::size_t limit) {
  std::string out;
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) std::abort();
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data()));
  stream.avail_in = static_cast<uInt>(encoded.size());
  std::optional<std::string> result;
  unsigned char chunk[16384];
  bool in_member = false;  // input of a member taken, its end not yet seen
  bool pending = false;    // the last call filled the output: more may follow
  for (;;) {
    if (stream.avail_in == 0 && !pending) {
      if (!in_member) result = out;
      break;
    }
    in_member = true;
    stream.next_out = chunk;
    stream.avail_out = sizeof chunk;
    const int status = inflate(&stream, Z_NO_FLUSH);
    pending = stream.avail_out == 0;
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - stream.avail_out);
    if (out.size() > limit) break;
    if (status == Z_STREAM_END) {
      inflateReset(&stream);
      in_member = pending = false;
      continue;
    }
    if (status == Z_BUF_ERROR && stream.avail_in == 0) {
      pending = false;  // nothing more without input
      continue;
    }
    if (status != Z_OK) break;  // damaged data
  }
  inflateEnd(&stream);
  return result;
}

bool known_failure(const std::string& text) {
  return text == "gzip: invalid header" || text == "gzip: invalid checksum" || text == "gzip: invalid data" ||
         text == "unexpected EOF" || text == "response body exceeds the 65536 bytes limit";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dbupdate::feed;
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0];
  const std::string_view encoded(reinterpret_cast<const char*>(data) + 1, size - 1);

  GzipDecoder decoder;
  Body body = Body::limited_to(kLimit);
  std::optional<std::string> failure;
  bool failed_in_decode = false;
  for (std::size_t at = 0; at < encoded.size() && !failure; at += piece) {
    if (auto decoded = decoder.decode(encoded.substr(at, piece), body); !decoded) {
      failure = decoded.error().text;
      failed_in_decode = true;
    }
    require(body.size() <= kLimit, "body past its limit");
  }
  if (!failure) {
    if (auto finished = decoder.finish(); !finished) failure = finished.error().text;
  }

  const std::optional<std::string> whole = decode_whole(encoded, kLimit);
  if (failure) {
    require(known_failure(*failure), "unknown failure text");
    require(!whole, "a valid body failed");
    if (failed_in_decode) {
      require(decoder.decode("x", body).error().text == "gzip: invalid data", "decoding went on after a failure");
    }
  } else {
    require(whole.has_value(), "an invalid body decoded");
    require(*whole == body.view(), "decoded bytes differ");
  }
  return 0;
}
