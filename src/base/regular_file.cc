// SPDX-License-Identifier: Apache-2.0
#include "base/regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace dbupdate::base {

namespace {

std::unexpected<FileNotRead> failed(const char* step) {
  return std::unexpected(FileNotRead{FileNotRead::Cause::system, errno, step});
}
std::unexpected<FileNotRead> too_large() { return std::unexpected(FileNotRead{FileNotRead::Cause::too_large}); }

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

std::expected<std::string, FileNotRead> read_regular_file(const char* path, std::size_t limit, int directory,
                                                          FinalLink final_link) {
  const int no_link = final_link == FinalLink::refuse ? O_NOFOLLOW : 0;
  const FileDescriptor file(::openat(directory, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | no_link));
  if (file.get() < 0) return failed("open");
  struct stat facts{};
  if (::fstat(file.get(), &facts) != 0) return failed("stat");
  if (!S_ISREG(facts.st_mode)) return std::unexpected(FileNotRead{FileNotRead::Cause::not_regular});
  if (facts.st_size < 0 || static_cast<std::uint64_t>(facts.st_size) > limit) return too_large();
  std::string content;
  content.resize(static_cast<std::size_t>(facts.st_size) + 1);
  std::size_t filled = 0;
  while (true) {
    // The file may have grown since fstat: one byte of room beyond the
    // bound tells.
    if (filled == content.size()) {
      if (content.size() > limit) return too_large();
      content.resize(std::min(limit + 1, content.size() * 2));
    }
    const ssize_t n = ::read(file.get(), content.data() + filled, content.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("read");
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > limit) return too_large();
  content.resize(filled);
  return content;
}

}  // namespace dbupdate::base
