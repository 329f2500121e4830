// SPDX-License-Identifier: Apache-2.0
#include "store/mysql/setting_file.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <utility>

#include "base/errno_text.h"
#include "base/regular_file.h"

namespace dbupdate::store::mysql {

namespace {

std::unexpected<base::Error> cause(std::string text) { return std::unexpected(base::Error{std::move(text)}); }
std::unexpected<base::Error> system_cause() { return cause(base::errno_text(errno)); }
std::unexpected<base::Error> too_large(std::size_t limit) {
  return cause("larger than " + std::to_string(limit) + " bytes");
}

bool is_hash_name(const std::string& name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (std::isxdigit(static_cast<unsigned char>(name[i])) == 0) return false;
  }
  return std::all_of(name.begin() + 9, name.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

std::expected<std::string, base::Error> read_setting_file(const std::string& path, std::size_t limit, int directory) {
  auto content = base::read_regular_file(path.c_str(), limit, directory);
  if (content) return std::move(*content);
  switch (content.error().cause) {
    case base::FileNotRead::Cause::system: return cause(base::errno_text(content.error().error));
    case base::FileNotRead::Cause::not_regular: return cause("not a regular file");
    case base::FileNotRead::Cause::too_large: break;
  }
  return too_large(limit);
}

std::expected<std::vector<DirectoryEntry>, base::Error> read_hash_entries(const std::string& path) {
  base::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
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
