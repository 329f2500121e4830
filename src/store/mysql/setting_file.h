// SPDX-License-Identifier: Apache-2.0
#pragma once

// The files that connection options and the environment name (ssl-ca,
// ssl-capath and its hash entries, ssl-cert, ssl-key, SSL_CERT_FILE,
// SSL_CERT_DIR, server-public-key-path), read as outside input: opened
// without blocking and without taking a controlling terminal, so that a
// FIFO or a device in their place cannot hold the job; regular files only;
// read whole, up to a bound, by the client itself. OpenSSL is handed the
// bytes, never a path.

#include <fcntl.h>

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "base/error.h"

namespace dbupdate::store::mysql {

// Bounds on what one file may hold. A bundle is parsed certificate by
// certificate, at about 2 s for 4 MB of small certificates with OpenSSL
// 3.0: 16 MiB bounds that at well under a minute, once per run, and holds
// the system's bundle (some 200 KB) many times over.
inline constexpr std::size_t kMaxCaBundleFileSize = 16 * 1024 * 1024;  // ssl-ca, SSL_CERT_FILE
inline constexpr std::size_t kMaxCertificateFileSize = 4 * 1024 * 1024;  // ssl-cert, ssl-key, each hash entry
inline constexpr std::size_t kMaxCaDirectorySize = 16 * 1024 * 1024;     // all hash entries of one directory

// The content of the regular file `path` (relative to `directory`), at most
// `limit` bytes. Fails with the cause alone: the system's text ("no such
// file or directory", "permission denied", "too many open files"), "not a
// regular file", or "larger than N bytes".
std::expected<std::string, base::Error> read_setting_file(const std::string& path, std::size_t limit,
                                                          int directory = AT_FDCWD);

struct DirectoryEntry {
  std::string name;
  std::string content;
};

// The entries of directory `path` whose names have the form of a
// certificate hash link ("3513523f.0": eight hex digits, a dot, a number),
// each read as above, in name order; other names are passed over. Fails
// with the cause, prefixed by the entry's name when one entry is at fault,
// and with "larger than N bytes" when all of them together exceed
// kMaxCaDirectorySize.
std::expected<std::vector<DirectoryEntry>, base::Error> read_hash_entries(const std::string& path);

}  // namespace dbupdate::store::mysql
