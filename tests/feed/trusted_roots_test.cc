// SPDX-License-Identifier: Apache-2.0
// Loading the certificates of the SSL_CERT_FILE bundle and the SSL_CERT_DIR
// directories, whatever stands at those paths.

#include "feed/trusted_roots.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "local_servers.h"

namespace dbupdate::feed {
namespace {

// Builds a scratch directory of good and bad entries and checks the exact number of certificates
// loaded, so both a wrongly skipped file and a wrongly counted one change the result.
TEST(RootCertificates, EveryRegularFileIsReadWhateverItsName) {
  namespace fs = std::filesystem;
  // A writable array is needed because mkdtemp replaces the X's in place; the path is valid only
  // after that call.
  char dir_template[] = "/tmp/feed-roots-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const fs::path dir = dir_template;
  const fs::path ca = testing::test_ca_file();
  fs::copy_file(ca, dir / "any name.txt");
  // Two certificates in one file count twice; text that is not a
  // certificate, an empty file and a subdirectory are passed over.
  {
    std::ifstream in(ca, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The temporary stream closes at the end of the statement, so the contents are on file before
    // anything is loaded.
    std::ofstream(dir / "bundle.pem", std::ios::binary) << pem << pem;
    std::ofstream(dir / "garbage.pem") << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
    std::ofstream(dir / "empty");
  }
  fs::create_directory(dir / "sub.pem");
  // The link leads to a certificate already counted under another name, so the expected total
  // relies on links being followed and duplicates being kept.
  fs::create_symlink(dir / "any name.txt", dir / "link.pem");

  // A failed load becomes 999, which cannot be mistaken for the 0 expected of directories that
  // yield nothing.
  const auto count = [](std::vector<std::string> directories) {
    auto roots = RootCertificates::load(TrustedRoots{"", std::move(directories)});
    return roots ? roots->size() : 999u;
  };
  EXPECT_EQ(count({dir.string()}), 4u);  // any name, link, and bundle's two
  EXPECT_EQ(count({"/nonexistent", dir.string() + "/empty"}), 0u);
  EXPECT_EQ(count({}), 0u);
  fs::remove_all(dir);
}

// The bundle file and the directories differ in strictness: a FIFO named as the bundle is an
// error, while one inside a directory is skipped. An oversized regular file fails the load in
// either place.
TEST(RootCertificates, AnythingButABoundedRegularFileIsRefusedAtOnce) {
  namespace fs = std::filesystem;
  char dir_template[] = "/tmp/feed-roots-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const fs::path dir = dir_template;
  // Opened for reading, a FIFO without a writer waits for ever.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  {
    std::ofstream(dir / "sparse");
    // The size is 2 * 2^30 = 2147483648 bytes; the wide type is needed because that exceeds a
    // 32-bit int. Extending the file writes no data.
    fs::resize_file(dir / "sparse", std::uintmax_t{2} << 30);
    std::ofstream(dir / "not-pem") << "hello\n";
  }
  fs::create_directory(dir / "certs");
  fs::copy_file(testing::test_ca_file(), dir / "certs" / "ca.pem");
  ASSERT_EQ(mkfifo((dir / "certs" / "fifo.pem").c_str(), 0600), 0);
  fs::create_directory(dir / "big");
  // A hard link is the same regular file under a second name, so the size limit is met here
  // without any link to follow.
  fs::create_hard_link(dir / "sparse", dir / "big" / "huge.pem");

  const auto in_file = [](const fs::path& path, const std::string& reason) {
    return "the trusted roots in SSL_CERT_FILE \"" + path.string() + "\" cannot be read: " + reason;
  };
  const std::string too_large = "larger than the 16 MiB that the trusted roots may take";
  struct Case {
    const char* name;
    TrustedRoots roots;
    std::string error;  // empty: loads, with `certificates`
    std::size_t certificates = 0;
  } cases[] = {
      {"the bundle", {testing::test_ca_file(), {}}, "", 1},
      {"a FIFO", {(dir / "fifo").string(), {}}, in_file(dir / "fifo", "not a regular file")},
      {"a directory", {dir.string(), {}}, in_file(dir, "not a regular file")},
      {"a device", {"/dev/zero", {}}, in_file("/dev/zero", "not a regular file")},
      {"a 2 GiB sparse file", {(dir / "sparse").string(), {}}, in_file(dir / "sparse", too_large)},
      {"no such file", {(dir / "none").string(), {}}, in_file(dir / "none", "No such file or directory")},
      {"no certificate in it", {(dir / "not-pem").string(), {}}, in_file(dir / "not-pem", "it holds no certificate")},
      {"a FIFO in a directory is passed over", {"", {(dir / "certs").string()}}, "", 1},
      {"a 2 GiB file in a directory",
       {"", {(dir / "big").string()}},
       "the trusted roots in SSL_CERT_DIR \"" + (dir / "big" / "huge.pem").string() +
           "\" cannot be read: " + too_large},
  };
  // The outcome is asserted before the value or the error is used, since a result holds only one
  // of them.
  for (const Case& c : cases) {
    auto loaded = RootCertificates::load(c.roots);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().text;
      EXPECT_EQ(loaded->size(), c.certificates) << c.name;
    } else {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error().text, c.error) << c.name;
    }
  }
  fs::remove_all(dir);
}

TEST(TrustedRoots, TheEnvironmentNamesTheFileAndTheDirectories) {
  setenv("SSL_CERT_FILE", "/etc/bundle.pem", 1);
  // Splitting at the colons gives "/a", "", "/b" and ""; the empty pieces must be dropped, leaving
  // two directories.
  setenv("SSL_CERT_DIR", "/a::/b:", 1);
  const TrustedRoots roots = TrustedRoots::from_process();
  EXPECT_EQ(roots.bundle_file, "/etc/bundle.pem");
  EXPECT_EQ(roots.directories, (std::vector<std::string>{"/a", "/b"}));
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  // The environment is read again on each call, so the values removed above no longer show.
  EXPECT_EQ(TrustedRoots::from_process().bundle_file, "");
  EXPECT_TRUE(TrustedRoots::from_process().directories.empty());
}

}  // namespace
}  // namespace dbupdate::feed
