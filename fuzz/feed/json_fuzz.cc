// SPDX-License-Identifier: Apache-2.0
// Runs both decoders of the JSON reader on the input and holds them to a
// plain reference model: the same syntax verdict and error text, the same
// mismatch text for a domain feed of the wrong shape, the same texts for an
// array of strings, and only valid UTF-8 in every text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "feed/json_reader.h"
#include "json_reference.h"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "json reader disagrees with the reference: %s\n", what);
    std::abort();
  }
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80                ? 1
                         : c >= 0xC2 && c < 0xE0 ? 2
                         : c >= 0xE0 && c < 0xF0 ? 3
                         : c >= 0xF0 && c < 0xF5 ? 4
                                                 : 0;
    if (length == 0 || i + length > text.size()) return false;
    std::uint32_t cp = length == 1 ? c : length == 2 ? (c & 31) : length == 3 ? (c & 15) : (c & 7);
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 63);
    }
    if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

bool starts_with(const std::string& text, std::string_view prefix) { return text.starts_with(prefix); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dbupdate::feed;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> syntax = reference::Scanner::check(input);

  const auto feed_size = decode_feed_size(input);
  auto domains = decode_domain_feed(Body(input));

  if (syntax) {
    require(!feed_size && feed_size.error().text == *syntax, "feed size syntax error");
    require(!domains && domains.error().text == *syntax, "domain feed syntax error");
    return 0;
  }
  require(feed_size || starts_with(feed_size.error().text, "cannot decode "), "feed size mismatch text");
  if (const auto mismatch = reference::feed_mismatch(input)) {
    require(!domains && domains.error().text == *mismatch, "domain feed mismatch text");
    return 0;
  }
  require(domains.has_value(), "domain feed refused without a mismatch");
  for (std::size_t i = 0; i < domains->size(); ++i) require(valid_utf8((*domains)[i]), "text not valid UTF-8");
  if (const auto texts = reference::texts(input)) {
    require(texts->size() == domains->size(), "number of texts");
    for (std::size_t i = 0; i < texts->size(); ++i) require((*texts)[i] == (*domains)[i], "decoded text");
  }
  return 0;
}
