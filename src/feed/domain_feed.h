// SPDX-License-Identifier: Apache-2.0
#pragma once

// The decoded domain list, in feed order, kept compact: a feed of a million
// domains is one body, one entry table of 4 bytes per domain and (rarely)
// one arena, never a million separate allocations.
//
// An entry is one 32-bit offset. A text that stands unchanged in the JSON
// body (no escapes, valid UTF-8) is found there: its entry is the offset of
// its first byte, and it runs to the next double quote, which such a text
// never holds. A text that had to be decoded lives in the arena behind a
// 32-bit length; its entry counts on from the end of the body into the arena,
// as if the arena followed the body. A null element has no text at all.
// With the body at most 1 GiB (Body::kDefaultLimit), and a decoded text at
// most three times its bytes in the body, every offset stays below 4 GiB.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "feed/body.h"

namespace dbupdate::feed {

class DomainFeed {
 public:
  // Offsets into the body and then the arena stay below this.
  static constexpr std::size_t kMaxOffset = std::numeric_limits<std::uint32_t>::max();

  DomainFeed() = default;
  // Keeps `body` (less than kMaxOffset bytes), so that entries may point into it.
  explicit DomainFeed(Body body) : body_(std::move(body)), arena_(Body::limited_to(kMaxOffset - body_.size())) {}

  std::size_t size() const { return entries_.size(); }

  // The text at `index` (< size()); valid as long as the list lives.
  std::string_view operator[](std::size_t index) const {
    const std::uint32_t at = entries_[index];
    if (at == kNoText) return {};
    if (at < body_.size()) {
      const char* text = body_.data() + at;
      const char* quote = static_cast<const char*>(std::memchr(text, '"', body_.size() - at));
      return {text, static_cast<std::size_t>(quote - text)};
    }
    const char* stored = arena_.data() + (at - body_.size());
    std::uint32_t length = 0;
    std::memcpy(&length, stored, sizeof length);
    return {stored + sizeof length, length};
  }

  void reserve(std::size_t count) { entries_.reserve(count); }

  // Adds the text at `offset` of the body, which runs to the next double quote.
  void add_from_body(std::size_t offset) { entries_.push_back(static_cast<std::uint32_t>(offset)); }

  // Adds an empty text that stands nowhere (a null element).
  void add_empty() { entries_.push_back(kNoText); }

  // A decoded text goes into the arena in three steps: begin_decoded() gives
  // its start, append_decoded() adds its bytes in as many pieces as needed,
  // end_decoded(start) adds the entry. The arena fails to grow with "out of
  // memory", or past its limit (out of reach of a body below 1 GiB).
  std::expected<std::size_t, base::Error> begin_decoded() {
    const std::size_t start = arena_.size();
    constexpr char kLengthToCome[sizeof(std::uint32_t)] = {};
    if (auto appended = arena_.append({kLengthToCome, sizeof kLengthToCome}); !appended) {
      return std::unexpected(std::move(appended.error()));
    }
    return start;
  }
  std::expected<void, base::Error> append_decoded(std::string_view bytes) { return arena_.append(bytes); }
  void end_decoded(std::size_t start) {
    const auto length = static_cast<std::uint32_t>(arena_.size() - start - sizeof(std::uint32_t));
    arena_.overwrite(start, {reinterpret_cast<const char*>(&length), sizeof length});
    entries_.push_back(static_cast<std::uint32_t>(body_.size() + start));
  }

  std::string_view body() const { return body_.view(); }

 private:
  static constexpr std::uint32_t kNoText = std::numeric_limits<std::uint32_t>::max();

  Body body_;
  Body arena_;
  std::vector<std::uint32_t> entries_;
};

}  // namespace dbupdate::feed
