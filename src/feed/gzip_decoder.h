// SPDX-License-Identifier: Apache-2.0
#pragma once

// Decodes a gzip-encoded body while it arrives. Several gzip members in a
// row are decoded one after the other; anything else after a member is
// damaged data. The decoded body stops at the limit of the body it goes
// into, however small the encoded answer.

#include <zlib.h>

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "feed/body.h"

namespace dbupdate::feed {

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes the next piece of the encoded body into `out`. Fails with
  // "gzip: invalid header" (not gzip framing), "gzip: invalid checksum" (a
  // member's CRC or length does not match), "gzip: invalid data" (damaged
  // deflate data), "gzip: out of memory", or the text of `out` refusing to
  // grow past its limit ("response body exceeds the 1 GiB limit"). After a
  // failure every later call fails with "gzip: invalid data".
  std::expected<void, base::Error> decode(std::string_view input, Body& out);
  // The encoded body has ended: "unexpected EOF" if it ended inside a member.
  std::expected<void, base::Error> finish() const;

 private:
  void start_member();

  z_stream stream_{};
  gz_header header_{};  // header_.done is 1 once the member's header is complete
  bool ready_ = false;
  bool inside_member_ = false;
  bool at_trailer_ = false;  // the member's last deflate block has ended
  bool failed_ = false;
};

}  // namespace dbupdate::feed
