// SPDX-License-Identifier: Apache-2.0
#include "metrics/private_directory.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace dbupdate::metrics {

namespace {

std::unexpected<DirectoryNotOpened> not_opened(DirectoryNotOpened::Cause cause, std::string text) {
  return std::unexpected(DirectoryNotOpened{cause, std::move(text)});
}

std::unexpected<DirectoryNotOpened> system_failure(const std::string& what, int error) {
  return not_opened(DirectoryNotOpened::Cause::system, what + ": " + std::strerror(error));
}

// The group and other write bits: who besides the owner (and root) may add,
// rename and remove the directory's entries.
bool others_may_write(const struct stat& facts) { return (facts.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// In a directory with the sticky bit only an entry's owner, the directory's
// owner and root may rename or remove the entry.
bool sticky_and_roots(const struct stat& facts) { return (facts.st_mode & S_ISVTX) != 0 && facts.st_uid == 0; }

std::string writable_text(const std::string& shown, const struct stat& facts) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(facts.st_mode & 07777));
  return shown + " can be written by users other than its owner (mode " + mode + ")";
}

// The names of an absolute path, without empty ones (from "//") and ".".
std::expected<std::vector<std::string>, DirectoryNotOpened> names_of(std::string_view path) {
  if (path.empty() || path.front() != '/')
    return not_opened(DirectoryNotOpened::Cause::refused, std::string(path) + " is not an absolute path");
  std::vector<std::string> names;
  for (std::string_view rest = path; !rest.empty();) {
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") return not_opened(DirectoryNotOpened::Cause::refused, std::string(path) + " holds \"..\"");
    names.emplace_back(name);
  }
  return names;
}

std::unexpected<base::Error> error_text(const std::string& what, int error) {
  return std::unexpected(base::Error{what + ": " + std::strerror(error)});
}

// Six characters of [A-Za-z0-9] from the kernel's random source.
std::expected<std::string, base::Error> random_suffix() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return error_text("cannot make a temporary name", errno);
    }
    got += static_cast<std::size_t>(n);
  }
  std::string suffix;
  for (const unsigned char byte : bytes) suffix += kAlphabet[byte % (sizeof kAlphabet - 1)];
  return suffix;
}

}  // namespace

std::expected<base::FileDescriptor, DirectoryNotOpened> open_private_directory(std::string_view path) {
  auto names = names_of(path);
  if (!names) return std::unexpected(std::move(names.error()));
  base::FileDescriptor current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (current.get() < 0) return system_failure("cannot open /", errno);
  std::string shown;  // the path up to `current`
  struct stat facts{};
  if (::fstat(current.get(), &facts) != 0) return system_failure("cannot look at /", errno);
  for (std::size_t i = 0;; ++i) {
    const bool final = i == names->size();
    if (others_may_write(facts) && (final || !sticky_and_roots(facts)))
      return not_opened(DirectoryNotOpened::Cause::refused, writable_text(shown.empty() ? "/" : shown, facts));
    if (final) return current;
    const std::string& name = (*names)[i];
    shown += "/" + name;
    // O_PATH with O_NOFOLLOW opens a link itself, which fstat then shows.
    base::FileDescriptor next(::openat(current.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return not_opened(DirectoryNotOpened::Cause::missing, shown);
      return system_failure("cannot open " + shown, errno);
    }
    if (::fstat(next.get(), &facts) != 0) return system_failure("cannot look at " + shown, errno);
    if (S_ISLNK(facts.st_mode)) return not_opened(DirectoryNotOpened::Cause::refused, shown + " is a symbolic link");
    if (!S_ISDIR(facts.st_mode)) return not_opened(DirectoryNotOpened::Cause::missing, shown);
    current = std::move(next);
  }
}

std::expected<void, base::Error> replace_file(int directory, const std::string& name, std::string_view content) {
  std::string temporary;
  base::FileDescriptor file(-1);
  // A name taken already is tried again with other characters.
  for (int attempt = 0; attempt < 100 && file.get() < 0; ++attempt) {
    auto suffix = random_suffix();
    if (!suffix) return std::unexpected(std::move(suffix.error()));
    temporary = "." + name + "." + *suffix;
    file = base::FileDescriptor(
        ::openat(directory, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644));
    if (file.get() < 0 && errno != EEXIST) return error_text("cannot create a temporary file " + temporary, errno);
  }
  if (file.get() < 0) return std::unexpected(base::Error{"cannot create a temporary file: every name tried exists"});
  const auto fail = [&](const std::string& what) {
    const int error = errno;
    ::unlinkat(directory, temporary.c_str(), 0);
    return error_text(what, error);
  };
  for (std::size_t written = 0; written < content.size();) {
    const ssize_t n = ::write(file.get(), content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write " + temporary);
    }
    written += static_cast<std::size_t>(n);
  }
  // The mode asked for at creation has passed through the umask (0077
  // under the unit); the scraper runs as another user.
  if (::fchmod(file.get(), 0644) != 0) return fail("cannot make " + temporary + " readable");
  if (::fsync(file.get()) != 0) return fail("cannot write " + temporary);
  if (::close(file.release()) != 0) return fail("cannot write " + temporary);
  if (::renameat(directory, temporary.c_str(), directory, name.c_str()) != 0)
    return fail("cannot rename " + temporary + " to " + name);
  return {};
}

}  // namespace dbupdate::metrics
