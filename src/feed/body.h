// SPDX-License-Identifier: Apache-2.0
#pragma once

// A response body held whole in memory: one growing buffer with an upper
// bound. Growth goes through realloc, which for large blocks moves pages
// instead of copying them, so a body of N bytes never needs 2N while it is
// being read.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace dbupdate::feed {

class Body {
 public:
  static constexpr std::size_t kInitialCapacity = 512;
  // The most a body may hold once decoded: about 27 times a feed of a
  // million domains, whose insert alone would take some ten hours. A gzip
  // answer of a few megabytes can unpack to any size; this is where it stops.
  // The domain list relies on it: offsets into a body fit 32 bits.
  static constexpr std::size_t kDefaultLimit = std::size_t{1} << 30;

  Body() = default;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  Body(Body&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        limit_(other.limit_) {}
  Body& operator=(Body&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
      limit_ = other.limit_;
    }
    return *this;
  }
  ~Body() { std::free(data_); }

  // An empty body that holds at most `limit` bytes.
  static Body limited_to(std::size_t limit) {
    Body body;
    body.limit_ = limit;
    return body;
  }

  // A body holding `bytes`, for fixtures. Throws std::length_error past the
  // limit and std::bad_alloc when memory runs out.
  explicit Body(std::string_view bytes) {
    if (auto appended = append(bytes); !appended) {
      if (size_ + bytes.size() > limit_) throw std::length_error(appended.error().text);
      throw std::bad_alloc();
    }
  }

  // Appends `bytes`, growing the buffer (from 512 bytes, doubling, never past
  // the limit) as needed. Appends nothing when the body would pass its limit
  // ("response body exceeds the 1 GiB limit") or memory runs out ("out of
  // memory").
  [[nodiscard]] std::expected<void, base::Error> append(std::string_view bytes) {
    if (bytes.empty()) return {};
    if (bytes.size() > limit_ - size_) return std::unexpected(base::Error{over_limit_text(limit_)});
    if (size_ + bytes.size() > capacity_) {
      std::size_t capacity = capacity_ == 0 ? kInitialCapacity : capacity_;
      while (capacity < size_ + bytes.size()) capacity *= 2;
      capacity = std::min(capacity, limit_);
      void* grown = std::realloc(data_, capacity);
      if (grown == nullptr) return std::unexpected(base::Error{"out of memory"});
      data_ = static_cast<char*>(grown);
      capacity_ = capacity;
    }
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return {};
  }

  // Writes `bytes` over the body from `offset`; they must lie within it.
  void overwrite(std::size_t offset, std::string_view bytes) {
    std::memcpy(data_ + offset, bytes.data(), bytes.size());
  }

  std::string_view view() const { return {data_, size_}; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t limit() const { return limit_; }

 private:
  // "response body exceeds the 1 GiB limit"; a limit that is no whole
  // number of MiB is given in bytes.
  static std::string over_limit_text(std::size_t limit) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    std::string amount;
    if (limit % (1024 * kMiB) == 0) amount = std::to_string(limit / (1024 * kMiB)) + " GiB";
    else if (limit % kMiB == 0) amount = std::to_string(limit / kMiB) + " MiB";
    else amount = std::to_string(limit) + " bytes";
    return "response body exceeds the " + amount + " limit";
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t limit_ = kDefaultLimit;
};

}  // namespace dbupdate::feed
