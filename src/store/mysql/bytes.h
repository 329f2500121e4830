// SPDX-License-Identifier: Apache-2.0
#pragma once

// Little-endian integers and the protocol's length-encoded values, read from
// and appended to byte strings. Reference: "Basic Data Types" of the MySQL
// client/server protocol documentation (int<n>, int<lenenc>, string<NUL>,
// string<lenenc>, string<EOF>).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dbupdate::store::mysql {

// A cursor over one packet's payload. Every read either yields a value and
// moves on, or yields nothing and leaves the cursor where it was.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }
  std::string_view rest() const { return bytes_.substr(pos_); }

  std::optional<std::uint64_t> fixed_int(std::size_t width) {
    if (remaining() < width) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      value |= std::uint64_t{static_cast<unsigned char>(bytes_[pos_ + i])} << (8 * i);
    }
    pos_ += width;
    return value;
  }
  std::optional<std::uint8_t> u8() { return narrow<std::uint8_t>(fixed_int(1)); }
  std::optional<std::uint16_t> u16() { return narrow<std::uint16_t>(fixed_int(2)); }
  std::optional<std::uint32_t> u32() { return narrow<std::uint32_t>(fixed_int(4)); }

  // int<lenenc>: < 0xFB in one byte; 0xFC, 0xFD, 0xFE announce 2, 3, 8 bytes.
  // 0xFB (NULL in rows) and 0xFF are not integers.
  std::optional<std::uint64_t> lenenc_int() {
    const std::size_t start = pos_;
    auto first = u8();
    if (!first) return std::nullopt;
    std::optional<std::uint64_t> value;
    if (*first < 0xFB) {
      value = *first;
    } else if (*first == 0xFC) {
      value = fixed_int(2);
    } else if (*first == 0xFD) {
      value = fixed_int(3);
    } else if (*first == 0xFE) {
      value = fixed_int(8);
    }
    if (!value) pos_ = start;
    return value;
  }

  std::optional<std::string_view> bytes(std::size_t count) {
    if (remaining() < count) return std::nullopt;
    std::string_view out = bytes_.substr(pos_, count);
    pos_ += count;
    return out;
  }

  // string<lenenc>
  std::optional<std::string_view> lenenc_string() {
    const std::size_t start = pos_;
    auto length = lenenc_int();
    if (!length) return std::nullopt;
    if (*length > remaining()) {
      pos_ = start;
      return std::nullopt;
    }
    return bytes(static_cast<std::size_t>(*length));
  }

  // string<NUL>: the bytes up to the next zero byte, which is consumed.
  std::optional<std::string_view> nul_string() {
    const std::size_t end = bytes_.find('\0', pos_);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view out = bytes_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return out;
  }

  std::string_view take_rest() {
    std::string_view out = rest();
    pos_ = bytes_.size();
    return out;
  }

  bool skip(std::size_t count) {
    if (remaining() < count) return false;
    pos_ += count;
    return true;
  }

 private:
  template <typename T>
  static std::optional<T> narrow(std::optional<std::uint64_t> v) {
    if (!v) return std::nullopt;
    return static_cast<T>(*v);
  }

  std::string_view bytes_;
  std::size_t pos_ = 0;
};

inline void append_int(std::string& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

inline void append_lenenc_int(std::string& out, std::uint64_t value) {
  if (value < 0xFB) {
    append_int(out, value, 1);
  } else if (value <= 0xFFFF) {
    out.push_back(static_cast<char>(0xFC));
    append_int(out, value, 2);
  } else if (value <= 0xFFFFFF) {
    out.push_back(static_cast<char>(0xFD));
    append_int(out, value, 3);
  } else {
    out.push_back(static_cast<char>(0xFE));
    append_int(out, value, 8);
  }
}

inline void append_lenenc_string(std::string& out, std::string_view value) {
  append_lenenc_int(out, value.size());
  out.append(value);
}

}  // namespace dbupdate::store::mysql
