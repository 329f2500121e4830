// SPDX-License-Identifier: Apache-2.0
#include "feed/response_head.h"

#include <cstdlib>

#include "base/ascii.h"

namespace dbupdate::feed {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

long status_of(std::string_view status_line) {
  const std::size_t blank = status_line.find(' ');
  if (blank == std::string_view::npos) return 0;
  const std::string_view code = status_line.substr(blank + 1, 3);
  long status = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return code.size() == 3 ? status : 0;
}

}  // namespace

bool ResponseHead::is_gzip() const {
  return content_encoding && base::ascii_equal_ignoring_case(*content_encoding, "gzip");
}

std::expected<void, base::Error> ResponseHeadParser::take_line(std::string_view line) {
  if (line.empty()) return {};
  // Trailer fields after a chunked body (or an HTTP/2 stream's last
  // headers) come through here too: they are not part of the head, but they
  // count towards its limit, as the HTTP library keeps every field it hands
  // over.
  seen_ += line.size();
  if (seen_ > max_bytes_) {
    return std::unexpected(base::Error{"response headers too large (more than " + std::to_string(max_bytes_) +
                                       (final_ ? " bytes, trailers included)" : " bytes)")});
  }
  if (final_) return {};
  if (line.starts_with("HTTP/")) {
    // A new block: an interim answer's fields must not leak into the final one.
    block_ = ResponseHead{};
    block_.status = status_of(line);
    last_field_ = Field::other;
    return {};
  }
  if (line == "\r\n" || line == "\n") {
    if (block_.status >= 200) final_ = block_;
    last_field_ = Field::other;
    return {};
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded line continues the field before it, joined by one blank.
    const std::string_view more = trim(line);
    std::optional<std::string>* field = last_field_ == Field::location           ? &block_.location
                                        : last_field_ == Field::content_encoding ? &block_.content_encoding
                                                                                 : nullptr;
    if (field != nullptr && last_was_first_ && !more.empty()) {
      if (!(*field)->empty()) (*field)->push_back(' ');
      (*field)->append(more);
    }
    return {};
  }
  last_field_ = Field::other;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim(line.substr(colon + 1));
  std::optional<std::string>* field = nullptr;
  if (base::ascii_equal_ignoring_case(name, "location")) {
    last_field_ = Field::location;
    field = &block_.location;
  } else if (base::ascii_equal_ignoring_case(name, "content-encoding")) {
    last_field_ = Field::content_encoding;
    field = &block_.content_encoding;
  }
  last_was_first_ = field != nullptr && !*field;
  if (last_was_first_) *field = std::string(value);
  return {};
}

std::expected<std::optional<ResponseHead>, base::Error> parse_response_head(std::string_view bytes,
                                                                            std::size_t max_bytes) {
  ResponseHeadParser parser(max_bytes);
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::size_t length = end == std::string_view::npos ? bytes.size() : end + 1;
    if (auto taken = parser.take_line(bytes.substr(0, length)); !taken) return std::unexpected(taken.error());
    bytes.remove_prefix(length);
  }
  return parser.final_head();
}

}  // namespace dbupdate::feed
