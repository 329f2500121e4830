// SPDX-License-Identifier: Apache-2.0
#pragma once

// Reading a file that outside settings name: opened without blocking and
// without taking a controlling terminal, so that a FIFO or a device in its
// place cannot hold the job; a regular file only; read whole, up to a bound.

#include <fcntl.h>

#include <cstddef>
#include <expected>
#include <string>
#include <utility>

namespace dbupdate::base {

// Owns a descriptor and closes it when it goes, whatever way a read ends.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  // Closes the descriptor held before, and takes over `other`'s.
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();
  int get() const { return fd_; }
  // Hands the descriptor over: it is no longer closed here.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Why a file was not read; each caller words it in its own texts.
struct FileNotRead {
  enum class Cause { system, not_regular, too_large };
  Cause cause;
  int error = 0;          // errno, for Cause::system
  const char* step = "";  // "open", "stat" or "read", for Cause::system
};

// Whether the last name of a path may be a symbolic link that is followed.
enum class FinalLink { follow, refuse };

// The content of the regular file `path` (relative to `directory`), at most
// `limit` bytes; a file that grows past `limit` while it is read is
// `too_large` too. With FinalLink::refuse a link at `path` fails the open
// (Cause::system, ELOOP).
std::expected<std::string, FileNotRead> read_regular_file(const char* path, std::size_t limit, int directory = AT_FDCWD,
                                                          FinalLink final_link = FinalLink::follow);

}  // namespace dbupdate::base
