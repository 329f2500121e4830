// SPDX-License-Identifier: Apache-2.0
#include "store/mysql/setting_file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <utility>

#include "store/mysql/socket.h"

namespace dbupdate::store::mysql {

namespace {

std::unexpected<base::Error> cause(std::string text) { return std::unexpected(base::Error{std::move(text)}); }
std::unexpected<base::Error> system_cause() { return cause(errno_text(errno)); }
std::unexpected<base::Error> too_large(std::size_t limit) {
  return cause("larger than " + std::to_string(limit) + " bytes");
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool is_hash_name(const std::string& name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (std::isxdigit(static_cast<unsigned char>(name[i])) == 0) return false;
  }
  return std::all_of(name.begin() + 9, name.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

std::expected<std::string, base::Error> read_setting_file(const std::string& path, std::size_t limit, int directory) {
  const Descriptor file(::openat(directory, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return system_cause();
  struct stat facts{};
  if (::fstat(file.get(), &facts) != 0) return system_cause();
  if (!S_ISREG(facts.st_mode)) return cause("not a regular file");
  if (facts.st_size < 0 || static_cast<std::uint64_t>(facts.st_size) > limit) return too_large(limit);
  std::string content;
  content.resize(static_cast<std::size_t>(facts.st_size) + 1);
  std::size_t filled = 0;
  while (true) {
    // The file may have grown since fstat: one byte of room beyond the
    // bound tells.
    if (filled == content.size()) {
      if (content.size() > limit) return too_large(limit);
      content.resize(std::min(limit + 1, content.size() * 2));
    }
    const ssize_t n = ::read(file.get(), content.data() + filled, content.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_cause();
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > limit) return too_large(limit);
  content.resize(filled);
  return content;
}

std::expected<std::vector<DirectoryEntry>, base::Error> read_hash_entries(const std::string& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return system_cause();
  struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(fd.get()));
  if (!dir) return system_cause();
  const int dir_fd = fd.release();  // closedir closes it
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string name = entry->d_name;
    if (is_hash_name(name)) names.push_back(std::move(name));
    errno = 0;
  }
  if (errno != 0) return system_cause();
  std::sort(names.begin(), names.end());
  std::vector<DirectoryEntry> entries;
  std::size_t total = 0;
  for (std::string& name : names) {
    auto content = read_setting_file(name, kMaxCertificateFileSize, dir_fd);
    if (!content) return cause(name + ": " + content.error().text);
    total += content->size();
    if (total > kMaxCaDirectorySize) return too_large(kMaxCaDirectorySize);
    entries.push_back({std::move(name), std::move(*content)});
  }
  return entries;
}

}  // namespace dbupdate::store::mysql
