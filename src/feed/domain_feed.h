#pragma once

// The decoded domain list, in feed order, kept compact: a feed of a million
// domains is one body, one entry table and (rarely) one arena, never a million
// separate allocations. An entry whose text stands unchanged in the JSON body
// (no escapes, valid UTF-8) points into the body; an entry whose text had to
// be decoded points into the arena.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feed/body.h"

namespace dbupdate::feed {

class DomainFeed {
 public:
  DomainFeed() = default;
  // Keeps `body`, so that entries may point into it.
  explicit DomainFeed(Body body) : body_(std::move(body)) {}

  std::size_t size() const { return entries_.size(); }

  // The text at `index` (< size()); valid as long as the list lives.
  std::string_view operator[](std::size_t index) const {
    const Entry& entry = entries_[index];
    const char* base = (entry.offset & kInArena) != 0 ? arena_.data() : body_.data();
    if (entry.size == 0) return {};
    return {base + (entry.offset & ~kInArena), static_cast<std::size_t>(entry.size)};
  }

  void reserve(std::size_t count) { entries_.reserve(count); }

  // Adds the `size` bytes at `offset` of the body, as they stand.
  void add_from_body(std::size_t offset, std::size_t size) { entries_.push_back(Entry{offset, size}); }

  void add_empty() { entries_.push_back(Entry{0, 0}); }

  // The arena into which the reader decodes texts; an entry made with
  // add_from_arena(start) covers from `start` to the arena's current end.
  std::string& arena() { return arena_; }
  void add_from_arena(std::size_t start) {
    entries_.push_back(Entry{start | kInArena, arena_.size() - start});
  }

  std::string_view body() const { return body_.view(); }

 private:
  static constexpr std::uint64_t kInArena = std::uint64_t{1} << 63;

  struct Entry {
    std::uint64_t offset;  // kInArena set: into the arena, else into the body
    std::uint64_t size;
  };

  Body body_;
  std::string arena_;
  std::vector<Entry> entries_;
};

}  // namespace dbupdate::feed
