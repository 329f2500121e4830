// SPDX-License-Identifier: Apache-2.0
// Fuzzes the masking of a proxy password in every failure text. The input
// picks a value's shape (first byte), then gives the password's bytes and,
// after the first line feed, what follows the '@'. Every byte of the password
// is fenced by the byte 0xF5, which appears nowhere else: any piece of the
// password that reached a text would bring a fence with it, raw or escaped.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "feed/proxy_choice.h"
#include "feed/url.h"

using namespace dbupdate::feed;

namespace {

constexpr char kFence = '\xF5';

void check_hidden(const std::string& text) {
  if (text.find(kFence) != std::string::npos || text.find("\\xf5") != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kPrefixes[] = {"http://", "https://", "socks5://", "",
                                          "HTTP://", "ftp://",   "http:",     "x+y://"};
  const std::string_view prefix = kPrefixes[data[0] % (sizeof kPrefixes / sizeof kPrefixes[0])];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t newline = input.find('\n');
  const std::string_view secret_bytes = input.substr(0, newline);
  const std::string_view tail_bytes = newline == std::string_view::npos ? std::string_view()
                                                                        : input.substr(newline + 1);

  std::string password(1, kFence);
  for (char c : secret_bytes) {
    password.push_back(c);
    password.push_back(kFence);
  }
  // The tail may hold anything but the fence, the last '@' and the backslash
  // that could spell an escaped fence.
  std::string tail;
  for (char c : tail_bytes) {
    if (c != kFence && c != '@' && c != '\\') tail.push_back(c);
  }
  const std::string value = std::string(prefix) + "user:" + password + "@" + tail;

  check_hidden(mask_proxy_password(value));
  if (auto proxy = parse_proxy_address(value); !proxy) {
    check_hidden(proxy.error().text);
  } else if (proxy->password.find(kFence) == std::string::npos && !secret_bytes.empty()) {
    // A value that parses must have taken the fenced password whole.
    std::abort();
  }
  return 0;
}
