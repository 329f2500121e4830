#pragma once

// A response body held whole in memory: one growing buffer. Growth goes
// through realloc, which for large blocks moves pages instead of copying
// them, so a body of N bytes never needs 2N while it is being read.

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace dbupdate::feed {

class Body {
 public:
  static constexpr std::size_t kInitialCapacity = 512;

  Body() = default;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  Body(Body&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  Body& operator=(Body&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~Body() { std::free(data_); }

  explicit Body(std::string_view bytes) { append(bytes); }

  // Appends `bytes`, growing the buffer (from 512 bytes, doubling) as needed.
  void append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (size_ + bytes.size() > capacity_) {
      std::size_t capacity = capacity_ == 0 ? kInitialCapacity : capacity_;
      while (capacity < size_ + bytes.size()) capacity *= 2;
      void* grown = std::realloc(data_, capacity);
      if (grown == nullptr) throw std::bad_alloc();
      data_ = static_cast<char*>(grown);
      capacity_ = capacity;
    }
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }

  std::string_view view() const { return {data_, size_}; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Frees the buffer; the body is empty afterwards.
  void release() {
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace dbupdate::feed
