#pragma once

// Decodes a gzip-encoded body while it arrives. Several gzip members in a
// row are decoded one after the other; anything else after a member is
// damaged data.

#include <zlib.h>

#include <expected>
#include <string>
#include <string_view>

#include "feed/body.h"

namespace dbupdate::feed {

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes the next piece of the encoded body into `out`. On damaged data:
  // the cause, such as "gzip: invalid header".
  std::expected<void, std::string> decode(std::string_view input, Body& out);
  // The encoded body has ended: "unexpected EOF" if it ended inside a member.
  std::expected<void, std::string> finish() const;

 private:
  z_stream stream_{};
  bool ready_ = false;
  bool inside_member_ = false;
  bool failed_ = false;
};

}  // namespace dbupdate::feed
