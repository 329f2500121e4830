#pragma once

// The decoded domain list, in feed order, kept compact: a feed of a million
// domains is one body, one entry table of 8 bytes per domain and (rarely)
// one arena, never a million separate allocations. An entry whose text
// stands unchanged in the JSON body (no escapes, valid UTF-8) points into the
// body; an entry whose text had to be decoded points into the arena.
//
// Entry offsets count through the body and then on through the arena, as if
// the arena followed the body, so that 32 bits address both: the body holds
// at most Body::kDefaultLimit (1 GiB) and a decoded text takes at most three
// times its bytes in the body, which stays below 4 GiB in all.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feed/body.h"

namespace dbupdate::feed {

class DomainFeed {
 public:
  // The largest body whose offsets the entries can hold.
  static constexpr std::size_t kMaxBody = std::numeric_limits<std::uint32_t>::max();

  DomainFeed() = default;
  // Keeps `body` (at most kMaxBody bytes), so that entries may point into it.
  explicit DomainFeed(Body body)
      : body_(std::move(body)), arena_(Body::limited_to(kMaxBody - body_.size())) {}

  std::size_t size() const { return entries_.size(); }

  // The text at `index` (< size()); valid as long as the list lives.
  std::string_view operator[](std::size_t index) const {
    const Entry entry = entries_[index];
    if (entry.size == 0) return {};
    const char* text = entry.offset < body_.size() ? body_.data() + entry.offset
                                                   : arena_.data() + (entry.offset - body_.size());
    return {text, entry.size};
  }

  void reserve(std::size_t count) { entries_.reserve(count); }

  // Adds the `size` bytes at `offset` of the body, as they stand.
  void add_from_body(std::size_t offset, std::size_t size) {
    entries_.push_back(Entry{static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(size)});
  }

  void add_empty() { entries_.push_back(Entry{0, 0}); }

  // Adds `text` as decoded, appended to the arena; an entry made with
  // add_from_arena(start) covers from `start` to the arena's end. Fails with
  // "out of memory", or when the arena would pass its limit.
  std::expected<void, std::string> append_to_arena(std::string_view text) { return arena_.append(text); }
  std::size_t arena_size() const { return arena_.size(); }
  void add_from_arena(std::size_t start) {
    entries_.push_back(Entry{static_cast<std::uint32_t>(body_.size() + start),
                             static_cast<std::uint32_t>(arena_.size() - start)});
  }

  std::string_view body() const { return body_.view(); }

 private:
  struct Entry {
    std::uint32_t offset;  // below body_.size(): into the body, else into the arena
    std::uint32_t size;
  };

  Body body_;
  Body arena_;
  std::vector<Entry> entries_;
};

}  // namespace dbupdate::feed
