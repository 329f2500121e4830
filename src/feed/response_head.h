// SPDX-License-Identifier: Apache-2.0
#pragma once

// The response head as the feed client reads it: the header lines of one
// request's answers, fed one at a time as they arrive (status lines, fields, the blank
// line that ends each block), and what the final block said. Interim 1xx
// blocks are read and forgotten; the first block with a status of 200 or more
// is the answer. No I/O: the transport feeds it, tests feed it bytes.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dbupdate::feed {

// The fields of the final answer that the client acts on.
struct ResponseHead {
  long status = 0;
  std::optional<std::string> location;          // the first Location field, trimmed
  std::optional<std::string> content_encoding;  // the first Content-Encoding field, trimmed

  bool operator==(const ResponseHead&) const = default;
  // Whether the body comes gzip-compressed ("gzip" in any letter case).
  bool is_gzip() const;
};

// The most bytes the head of an answer may take, interim blocks included.
inline constexpr std::size_t kMaxResponseHeadBytes = std::size_t{10} << 20;

class ResponseHeadParser {
 public:
  explicit ResponseHeadParser(std::size_t max_bytes = kMaxResponseHeadBytes) : max_bytes_(max_bytes) {}

  // Takes one line, its line ending included. Fails with "response headers
  // too large (more than N bytes)" once the head grows past the limit.
  // Lines after the final block (trailer fields) are not read, but count
  // towards the same limit: past it they fail with "response headers too
  // large (more than N bytes, trailers included)".
  std::expected<void, base::Error> take_line(std::string_view line);

  // The final answer's head, once its blank line was taken.
  const std::optional<ResponseHead>& final_head() const { return final_; }

 private:
  enum class Field { other, location, content_encoding };

  std::size_t max_bytes_;
  std::size_t seen_ = 0;
  ResponseHead block_;
  // The field a folded continuation line would extend.
  Field last_field_ = Field::other;
  bool last_was_first_ = false;
  std::optional<ResponseHead> final_;
};

// Splits `bytes` into lines as they arrive on the wire, each ending in "\n"
// (the last one may lack it), and feeds them to a new parser: the head that
// `bytes` give, or the parser's failure. For tests and fuzzing.
std::expected<std::optional<ResponseHead>, base::Error> parse_response_head(
    std::string_view bytes, std::size_t max_bytes = kMaxResponseHeadBytes);

}  // namespace dbupdate::feed
