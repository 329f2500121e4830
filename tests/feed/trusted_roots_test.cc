// SPDX-License-Identifier: Apache-2.0
// Loading the certificates of SSL_CERT_DIR directories.

#include "feed/trusted_roots.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "local_servers.h"

namespace dbupdate::feed {
namespace {

TEST(RootCertificates, EveryRegularFileIsReadWhateverItsName) {
  namespace fs = std::filesystem;
  char dir_template[] = "/tmp/feed-roots-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const fs::path dir = dir_template;
  const fs::path ca = testing::test_ca_file();
  fs::copy_file(ca, dir / "any name.txt");
  // Two certificates in one file count twice; text that is not a
  // certificate, an empty file and a subdirectory are passed over.
  {
    std::ifstream in(ca, std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(dir / "bundle.pem", std::ios::binary) << pem << pem;
    std::ofstream(dir / "garbage.pem") << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
    std::ofstream(dir / "empty");
  }
  fs::create_directory(dir / "sub.pem");
  fs::create_symlink(dir / "any name.txt", dir / "link.pem");

  EXPECT_EQ(RootCertificates::load({dir.string()}).size(), 4u);  // any name, link, and bundle's two
  EXPECT_EQ(RootCertificates::load({"/nonexistent", dir.string() + "/empty"}).size(), 0u);
  EXPECT_EQ(RootCertificates::load({}).size(), 0u);
  fs::remove_all(dir);
}

TEST(TrustedRoots, TheEnvironmentNamesTheFileAndTheDirectories) {
  setenv("SSL_CERT_FILE", "/etc/bundle.pem", 1);
  setenv("SSL_CERT_DIR", "/a::/b:", 1);
  const TrustedRoots roots = TrustedRoots::from_process();
  EXPECT_EQ(roots.bundle_file, "/etc/bundle.pem");
  EXPECT_EQ(roots.directories, (std::vector<std::string>{"/a", "/b"}));
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  EXPECT_EQ(TrustedRoots::from_process().bundle_file, "");
  EXPECT_TRUE(TrustedRoots::from_process().directories.empty());
}

}  // namespace
}  // namespace dbupdate::feed
