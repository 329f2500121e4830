// SPDX-License-Identifier: Apache-2.0
#include "base/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace dbupdate::base {
namespace {

// Runs read_regular_file() against real files, a FIFO and a directory inside a fresh temporary
// directory per test. The tests cover the size bound, the cause given for each refusal, and names
// resolved against a directory descriptor.
class RegularFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dbupdate-regular-file-XXXXXX";
    // mkdtemp() replaces the X's in place, so the pattern must be a writable array. If it fails,
    // dir stays empty and TearDown() removes nothing.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  // Replaces an earlier file of the same name. The temporary stream is closed at the end of its
  // statement, so the content is on disk before the path is returned.
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir;
};

// The bound is inclusive, and an empty file reads as empty.
TEST_F(RegularFile, ReadsAFileWholeUpToTheBound) {
  const struct {
    std::string content;
    std::size_t limit;
  } cases[] = {{"", 0}, {"", 4}, {"abcd", 4}, {std::string(100'000, 'x'), 100'000}};
  for (const auto& c : cases) {
    auto content = read_regular_file(write("file", c.content).c_str(), c.limit);
    ASSERT_TRUE(content) << c.limit;
    EXPECT_EQ(*content, c.content);
  }
}

TEST_F(RegularFile, NamesWhyAFileWasNotRead) {
  auto larger = read_regular_file(write("five", "abcde").c_str(), 4);
  ASSERT_FALSE(larger);
  EXPECT_EQ(larger.error().cause, FileNotRead::Cause::too_large);

  // A FIFO without a writer: the open must not wait for one.
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Both paths exist and can be opened for reading, so the refusal has to come from the file type.
  for (const std::string& path : {fifo, dir}) {
    auto other = read_regular_file(path.c_str(), 4);
    ASSERT_FALSE(other) << path;
    EXPECT_EQ(other.error().cause, FileNotRead::Cause::not_regular) << path;
  }

  auto missing = read_regular_file((dir + "/missing").c_str(), 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().cause, FileNotRead::Cause::system);
  EXPECT_EQ(missing.error().error, ENOENT);
  EXPECT_STREQ(missing.error().step, "open");
}

TEST_F(RegularFile, ReadsRelativeToADirectory) {
  write("name", "text");
  // The bare name is not looked up in the working directory: it resolves against this descriptor,
  // which must stay open during the read.
  const FileDescriptor directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(directory.get(), 0);
  auto content = read_regular_file("name", 16, directory.get());
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "text");
}

}  // namespace
}  // namespace dbupdate::base
