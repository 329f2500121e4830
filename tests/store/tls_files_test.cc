// SPDX-License-Identifier: Apache-2.0
// The files of the TLS options and variables as outside input: a FIFO, a
// directory, a device or a huge sparse file in their place is refused at
// once with its cause; a key protected by a pass phrase is refused without
// asking anyone; running out of descriptors says so; and the roots and
// keys are read once for all the connections of a context.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "store/mysql/setting_file.h"
#include "store/mysql/tls_stream.h"
#include "tls_peer.h"

namespace dbupdate::store::mysql {
namespace {

namespace fs = std::filesystem;
using testing::TlsPeer;

// Puts unsuitable files where TlsSettings expects certificates, roots and keys, and checks the
// error text that TlsContext::engine() returns. The TlsFiles fixture builds a directory of such
// files for a test, and a case changes settings that start from the fixture's own CA. Some cases
// go through SSL_CERT_FILE and SSL_CERT_DIR, which belong to the whole process and have to be
// unset before the next case. The last test runs two real handshakes through one context, with the
// CA file deleted in between.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Copies the bytes unchanged, white space included; a file that cannot be opened gives an empty
// string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The fixture's client key again, under a pass phrase.
std::string protected_key(const std::string& key_path) {
  // The memory BIO reads from this string without copying it, so the string has to live until the
  // key is parsed.
  const std::string pem = read_file(key_path);
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  BIO* out = BIO_new(BIO_s_mem());
  char phrase[] = "a pass phrase";
  // With no key bytes and no callback, OpenSSL takes the last argument as a NUL-terminated pass
  // phrase.
  PEM_write_bio_PrivateKey(out, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, phrase);
  char* data = nullptr;
  const long length = BIO_get_mem_data(out, &data);
  // The data pointer leads into the BIO's own memory, so the text is copied before the BIO is
  // freed.
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(out);
  EVP_PKEY_free(key);
  return text;
}

// Holds a fresh temporary directory with one file for each kind of trouble. The paths are members
// so that the cases can name them, and the whole tree is removed after the test.
class TlsFiles : public testing::TlsFixtureTest {
 protected:
  void SetUp() override {
    TlsFixtureTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be looked at here.
    // The directory name then stays empty, and TearDown removes nothing.
    if (IsSkipped()) return;
    // A writable array, because mkdtemp replaces the X's in place with the name it chose.
    char pattern[] = "/tmp/dbupdate-tls-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    fifo = dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    sparse = dir + "/sparse";
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
    // Sets the length without writing data, so the file claims 2 GiB but takes hardly any disk
    // space where sparse files are supported.
    ASSERT_EQ(::ftruncate(fd, 2LL * 1024 * 1024 * 1024), 0);
    ::close(fd);
    not_pem = dir + "/not-pem";
    write_file(not_pem, "no certificate here\n");
    // A hash directory holding the CA and, under another hash name, a FIFO.
    hash_dir = dir + "/hashes";
    fs::create_directory(hash_dir);
    fs::copy_file(files.ca, hash_dir + "/0badcafe.0");
    ASSERT_EQ(::mkfifo((hash_dir + "/1badcafe.0").c_str(), 0600), 0);
    locked_key = dir + "/locked.key";
    write_file(locked_key, protected_key(files.client_key));
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }

  // The starting point of the tests: the CA is the fixture's own, so an error comes from what a
  // case changes on top of it.
  TlsSettings verify_ca() const {
    TlsSettings s;
    s.mode = SslMode::verify_ca;
    s.host = "localhost";
    s.ca_file = files.ca;
    return s;
  }

  std::string dir, fifo, sparse, not_pem, hash_dir, locked_key;
};

TEST_F(TlsFiles, AFileThatIsNotARegularBoundedPemFileIsRefusedAtOnceWithItsCause) {
  const std::string ca_cannot = "the CA bundle of ssl-ca cannot be read: ";
  const std::string key_cannot = "the key of ssl-key cannot be read: ";
  // The CA bundle and the key have separate size limits, so the same sparse file is refused with a
  // different number in each place.
  const std::string big_bundle = "larger than " + std::to_string(kMaxCaBundleFileSize) + " bytes";
  const std::string big_file = "larger than " + std::to_string(kMaxCertificateFileSize) + " bytes";
  const struct {
    const char* name;
    std::function<void(TlsSettings&)> set;
    std::string error;
  } cases[] = {
      {"ssl-ca a FIFO", [&](TlsSettings& s) { s.ca_file = fifo; }, ca_cannot + "not a regular file"},
      {"ssl-ca a directory", [&](TlsSettings& s) { s.ca_file = dir; }, ca_cannot + "not a regular file"},
      {"ssl-ca /dev/zero", [&](TlsSettings& s) { s.ca_file = "/dev/zero"; }, ca_cannot + "not a regular file"},
      {"ssl-ca 2 GiB sparse", [&](TlsSettings& s) { s.ca_file = sparse; }, ca_cannot + big_bundle},
      {"ssl-ca missing", [&](TlsSettings& s) { s.ca_file = dir + "/missing"; },
       ca_cannot + "no such file or directory"},
      {"ssl-ca without a certificate", [&](TlsSettings& s) { s.ca_file = not_pem; },
       ca_cannot + "no certificate in it"},
      {"ssl-capath a FIFO",
       [&](TlsSettings& s) {
         s.ca_file.clear();
         s.ca_directory = fifo;
       },
       "the directory of ssl-capath cannot be read: not a directory"},
      {"a FIFO among the hash entries of ssl-capath",
       [&](TlsSettings& s) {
         // The directory also holds a copy of the CA under 0badcafe.0; one bad entry is enough to
         // refuse it all.
         s.ca_file.clear();
         s.ca_directory = hash_dir;
       },
       "the directory of ssl-capath cannot be read: 1badcafe.0: not a regular file"},
      {"SSL_CERT_FILE a FIFO",
       [&](TlsSettings& s) {
         s.ca_file.clear();
         ::setenv("SSL_CERT_FILE", fifo.c_str(), 1);
       },
       "the CA bundle of SSL_CERT_FILE cannot be read: not a regular file"},
      {"a FIFO among the hash entries of SSL_CERT_DIR",
       [&](TlsSettings& s) {
         // The variable takes a list separated by colons. The first directory does not exist, yet
         // the error names an entry of the second, so a missing directory is passed over.
         s.ca_file.clear();
         ::setenv("SSL_CERT_DIR", (dir + "/missing:" + hash_dir).c_str(), 1);
       },
       "a directory of SSL_CERT_DIR cannot be read: 1badcafe.0: not a regular file"},
      {"ssl-cert a FIFO",
       [&](TlsSettings& s) {
         s.cert_file = fifo;
         s.key_file = files.client_key;
       },
       "the client certificate of ssl-cert cannot be read: not a regular file"},
      {"ssl-key a FIFO",
       [&](TlsSettings& s) {
         s.cert_file = files.client_cert;
         s.key_file = fifo;
       },
       key_cannot + "not a regular file"},
      {"ssl-key 2 GiB sparse",
       [&](TlsSettings& s) {
         s.cert_file = files.client_cert;
         s.key_file = sparse;
       },
       key_cannot + big_file},
      {"ssl-key under a pass phrase",
       [&](TlsSettings& s) {
         s.cert_file = files.client_cert;
         s.key_file = locked_key;
       },
       "the key in ssl-key is protected by a pass phrase, which the job cannot ask for"},
      {"required mode reads no roots, but the key",
       [&](TlsSettings& s) {
         // The FIFO in ca_file shows that the roots are left alone in this mode: if they were
         // read, the error would name ssl-ca and not the key.
         s.mode = SslMode::required;
         s.ca_file = fifo;
         s.cert_file = files.client_cert;
         s.key_file = locked_key;
       },
       "the key in ssl-key is protected by a pass phrase, which the job cannot ask for"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsSettings settings = verify_ca();
    c.set(settings);
    // The constructor reports nothing; a bad file shows up as the error of engine(). Each case
    // needs its own context, since a context keeps what it has read.
    TlsContext context(settings);
    auto engine = context.engine();
    // A failure here leaves the test before the variables are unset below; TearDown unsets them as
    // well.
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().text, c.error);
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }
}

TEST_F(TlsFiles, RunningOutOfDescriptorsIsNamedAsSuch) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own checks open pipes, and fail without descriptors.
  GTEST_SKIP() << "no free descriptor for the sanitizer's own checks";
#endif
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
  // without privileges.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  // Opens until the kernel refuses, so that the context finds no descriptor free for the CA file.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  TlsContext context(verify_ca());
  auto engine = context.engine();
  // The descriptors and the limit are given back before the result is checked, so a failed check
  // does not leave the rest of the process without them.
  for (const int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().text, "the CA bundle of ssl-ca cannot be read: too many open files");
}

// Gives the client something to read after the handshake; without a TLS session there is nothing
// to write on.
void say_hello(SSL* ssl, int) {
  if (ssl != nullptr) SSL_write(ssl, "hello", 5);
}

// Once the first handshake has read them, the files are not read again:
// the second connection of the context verifies with the roots it has,
// though the file is gone.
TEST_F(TlsFiles, TheRootsAndTheKeyAreReadOnceForEveryConnectionOfAContext) {
  // Works on a copy because the test deletes it, while the fixture's own files are still handed to
  // the second peer.
  const std::string ca = dir + "/ca.pem";
  fs::copy_file(files.ca, ca);
  TlsSettings settings = verify_ca();
  settings.ca_file = ca;
  settings.cert_file = files.client_cert;
  settings.key_file = files.client_key;
  TlsContext context(settings);
  for (int connection = 0; connection < 2; ++connection) {
    SCOPED_TRACE(connection);
    // Each round has a new peer and a new socket; the context is the only thing the two
    // connections share.
    TlsPeer peer(files, say_hello, nullptr, /*request_client_cert=*/true);
    auto socket = TcpSocket::dial(peer.address());
    ASSERT_TRUE(socket) << socket.error().text;
    auto stream = TlsStream::start(std::move(*socket), context);
    ASSERT_TRUE(stream) << stream.error().text;
    char buffer[8];
    // The bytes come from say_hello, so getting them shows that the peer finished the handshake
    // and reached its script.
    ASSERT_TRUE((*stream)->read_some(buffer, sizeof buffer));
    peer.wait();
    EXPECT_EQ(peer.client_subject(), "/CN=dbupdate-x509");
    // Takes effect in the first round. In the second the file is already gone, and fs::remove just
    // returns false.
    fs::remove(ca);
  }
}

}  // namespace
}  // namespace dbupdate::store::mysql
