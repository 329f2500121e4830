// SPDX-License-Identifier: Apache-2.0
#include "config/dotenv.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

namespace dbupdate::config {
namespace {

// Exercises the .env support in three stages: parse_dotenv() turns text into entries,
// apply_dotenv() puts them into the process environment, and load_dotenv() does both from a file.
// The parser tests compare entries only, while the later fixtures change real environment
// variables and undo that after each test. A failed parse is reported here and yields an empty
// map, so the caller's own checks still run.
std::map<std::string, std::string> parsed(std::string_view content) {
  auto entries = parse_dotenv(content);
  EXPECT_TRUE(entries.has_value()) << content;
  std::map<std::string, std::string> out;
  // insert() does not overwrite a name already present, so the last of two equal names wins only
  // if the parser has settled that itself.
  if (entries) out.insert(entries->begin(), entries->end());
  return out;
}

struct ValueCase {
  const char* content;
  const char* name;
  const char* value;
};

// Three rules are easy to miss. One unpaired apostrophe, before or after the hash, keeps the hash
// in the value. A tab after the equals sign is kept and stops a following quote from counting as
// one, while spaces are dropped. A reference name ends at a lower-case letter: with D=d, $Db gives
// d followed by b, and in pa$5word the unset name 5 vanishes, leaving paword.
TEST(ParseDotenv, LineSyntax) {
  const ValueCase cases[] = {
      // comments
      {"DB_HOST=db # main server", "DB_HOST", "db"},
      {"DB_HOST=db#x", "DB_HOST", "db"},
      {"DB_PASS='a#b'", "DB_PASS", "a#b"},
      {"DB_PASS=\"a#b\"", "DB_PASS", "a#b"},
      {"DB_PASS=it's #1", "DB_PASS", "it's #1"},
      {"DB_PASS=x # it's a comment", "DB_PASS", "x # it's a comment"},
      {"A=1#2#3", "A", "1"},
      {"A='x#y' # done", "A", "x#y"},
      // separators and names
      {"export DB_HOST=db", "DB_HOST", "db"},
      {"export\t  DB_HOST=db", "DB_HOST", "db"},
      {"exportX=1", "exportX", "1"},
      {"export=1", "export", "1"},
      {"DB_PORT: 3306", "DB_PORT", "3306"},
      {"URL=http://h:80/x", "URL", "http://h:80/x"},
      {"K:a=b", "K", "a=b"},
      {"  my name \t= v", "my name", "v"},
      {"lower_case=v", "lower_case", "v"},
      {"\vV=1", "\vV", "1"},
      // spaces and tabs around values
      {"DB_USER = admin ", "DB_USER", "admin"},
      {"A=\tx", "A", "\tx"},
      {"A=\t'q'", "A", "\t'q'"},
      {"A='q", "A", "'q"},
      {"A=  'q'  ", "A", "q"},
      // quoting and escapes
      {"A=\"x\\ny\"", "A", "x\ny"},
      {"A=\"x\\ry\"", "A", "x\ry"},
      {"A='x\\ny'", "A", "x\\ny"},
      {"A=x\\ny", "A", "x\\ny"},
      {"A=\"x\\ty\"", "A", "xty"},
      {"A=\"a\\\\b\"", "A", "a\\b"},
      {"A=\"a\\\\nb\"", "A", "a\\nb"},
      {"A=\"q\\\"q\"", "A", "q\"q"},
      {"A=\"\"", "A", ""},
      {"A=''", "A", ""},
      {"A=\"", "A", "\""},
      {"A=", "A", ""},
      // references
      {"DB_PASS=pa$5word", "DB_PASS", "paword"},
      {"DB_PASS='pa$5word'", "DB_PASS", "pa$5word"},
      {"DB_PASS=pa\\$5word", "DB_PASS", "pa$5word"},
      {"DB_PASS=\"pa\\$5word\"", "DB_PASS", "pa$5word"},
      {"A=x\nB=${A}y", "B", "xy"},
      {"A=x\nB=$A}y", "B", "xy"},
      {"A=x\nB=${Ay", "B", "xy"},
      {"A=x\nB=\"$A\"", "B", "x"},
      {"B=${A}y\nA=x", "B", "y"},
      {"A=x\nB=$a", "B", "$a"},
      {"D=d\nB=$Db", "B", "db"},
      {"B=$ {} ${}", "B", "$ {} ${}"},
      {"A=$B\nB=$A", "B", ""},
      {"A=$$\nB=x", "A", "$$"},
      {"A=v\nB=$(A)", "B", "$(A)"},
      {"B=$(", "B", "$("},
      {"A=$B\nA=1", "A", "1"},
      {"A=\\\\$X", "A", "\\$X"},
      // line ends and ignored lines
      {"A=1\r\nB=2\r\n", "B", "2"},
      {"A=1\r", "A", "1"},
      {"\n\n   \n# comment\n\t# another\nA=1", "A", "1"},
      {"\xc2\xa0# no-break space then a comment\nA=1", "A", "1"},
      {"A=first\nA=last", "A", "last"},
  };
  for (const ValueCase& c : cases) {
    auto values = parsed(c.content);
    // Checked first because operator[] would create a missing name with an empty value, which the
    // cases expecting an empty value would accept.
    ASSERT_TRUE(values.contains(c.name)) << c.content;
    EXPECT_EQ(values[c.name], c.value) << c.content;
  }
}

TEST(ParseDotenv, EmptyAndCommentOnlyFilesSetNothing) {
  for (const char* content : {"", "\n\n", "# only\n   # comments\n\r\n \t \n"}) {
    auto entries = parse_dotenv(content);
    ASSERT_TRUE(entries.has_value()) << content;
    EXPECT_TRUE(entries->empty()) << content;
  }
}

TEST(ParseDotenv, FailsOnALineWithoutSeparatorOrTooLong) {
  EXPECT_FALSE(parse_dotenv("A=1\njustaword\nB=2").has_value());
  // The second line fails because its only equals sign stands behind the hash.
  EXPECT_FALSE(parse_dotenv("A=1 # B=2 but the separator is in the comment\nword # x=y").has_value());
  const std::string longest(65'535, 'x');
  // The name and equals sign count too: 2 + 65,533 = 65,535 bytes just fits, and the line feed is
  // not counted. With substr(1) the line is 65,536 bytes and fails.
  EXPECT_TRUE(parse_dotenv("A=" + longest.substr(2)).has_value());
  EXPECT_TRUE(parse_dotenv("A=" + longest.substr(2) + "\nB=1").has_value());
  EXPECT_FALSE(parse_dotenv("A=" + longest.substr(1) + "\nB=1").has_value());
  // a carriage return counts toward the limit
  EXPECT_FALSE(parse_dotenv("A=" + longest.substr(2) + "\r\n").has_value());
  // an over-long line fails the load even after a line that fails later
  EXPECT_FALSE(parse_dotenv("A=1\n# " + longest).has_value());
}

TEST(ParseDotenv, ReferenceExpansionIsBounded) {
  // 60,000 bytes in A, 17 copies of it in B: 1,020,000 bytes, under 1 MiB.
  const std::string a = "A=" + std::string(60'000, 'x') + "\n";
  std::string b = "B=";
  for (int i = 0; i < 17; ++i) b += "$A";
  b += "\n";
  // What is left for C after B's 1,020,000 bytes; one more y must fail.
  const std::size_t to_limit = kDotenvValueLimit - 17 * 60'000;
  EXPECT_EQ(parsed(a + b + "C=$B" + std::string(to_limit, 'y'))["C"].size(), kDotenvValueLimit);
  EXPECT_FALSE(parse_dotenv(a + b + "C=$B" + std::string(to_limit + 1, 'y')).has_value());
  // 1,020,000 + 60,000 = 1,080,000 bytes, past 1 MiB (1,048,576).
  EXPECT_FALSE(parse_dotenv(a + b + "C=$B$A").has_value());

  // All values together: A, B and 15 more copies of B fit in 16 MiB, 16 do not.
  std::string copies = a + b;
  // A, B and 15 copies make 60,000 + 16 * 1,020,000 = 16,380,000 bytes, under 16,777,216; the next
  // copy brings 17,400,000.
  for (int i = 0; i < 15; ++i) copies += "C" + std::to_string(i) + "=$B\n";
  EXPECT_TRUE(parse_dotenv(copies).has_value());
  EXPECT_FALSE(parse_dotenv(copies + "D=$B\n").has_value());

  // A doubling chain stops at the value limit.
  std::string chain = "A0=xxxxxxxx\n";
  // Each value is twice the one before: A17 has 8 * 2^17 bytes, exactly 1 MiB, and A18 would pass
  // it. Without a bound A39 would need 2^42 bytes from a file of a few hundred.
  for (int i = 1; i < 40; ++i)
    chain += "A" + std::to_string(i) + "=$A" + std::to_string(i - 1) + "$A" + std::to_string(i - 1) + "\n";
  EXPECT_FALSE(parse_dotenv(chain).has_value());
}

TEST(ParseDotenv, EmptyNamesAreParsedButNotSet) {
  // Before spaces, export is a prefix and leaves an empty name, unlike export=1, which sets a
  // variable called export. Both lines therefore share the empty name and the later one wins.
  auto values = parsed("=x\nexport   =y\n");
  EXPECT_EQ(values[""], "y");
}

// Environment-touching tests use names of their own so that they cannot
// collide with the runner's variables.
class ApplyDotenv : public ::testing::Test {
 protected:
  void TearDown() override {
    // The environment belongs to the whole process, so a name left set would change later tests. A
    // test that sets a new name must add it here.
    for (const char* name : {"DOTENV_T_SET", "DOTENV_T_EMPTY", "DOTENV_T_NEW", "DOTENV_T_FIRST"}) ::unsetenv(name);
  }
  // Keeps unset (nullopt) apart from set but empty, which the precedence rule depends on.
  static std::optional<std::string> env(const char* name) {
    const char* value = ::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
};

TEST_F(ApplyDotenv, TheEnvironmentWinsEvenWithAnEmptyValue) {
  ::setenv("DOTENV_T_SET", "from-env", 1);
  ::setenv("DOTENV_T_EMPTY", "", 1);
  // The nameless line becomes an entry as well; it must not keep apply_dotenv() from setting
  // DOTENV_T_NEW.
  auto entries = parse_dotenv("DOTENV_T_SET=file\nDOTENV_T_EMPTY=secret\nDOTENV_T_NEW=new\n=ignored");
  ASSERT_TRUE(entries.has_value());
  apply_dotenv(*entries);
  EXPECT_EQ(env("DOTENV_T_SET"), "from-env");
  EXPECT_EQ(env("DOTENV_T_EMPTY"), "");
  EXPECT_EQ(env("DOTENV_T_NEW"), "new");
}

TEST_F(ApplyDotenv, ReferencesSeeEarlierLinesOnlyNotTheEnvironment) {
  ::setenv("DOTENV_T_SET", "from-env", 1);
  auto entries = parse_dotenv("DOTENV_T_NEW=${DOTENV_T_SET}!");
  ASSERT_TRUE(entries.has_value());
  apply_dotenv(*entries);
  // The reference expanded to nothing although the variable was set in the environment, so only
  // the literal mark remains.
  EXPECT_EQ(env("DOTENV_T_NEW"), "!");
}

class LoadDotenv : public ApplyDotenv {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("dotenv-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // This override replaces the base version, so the variables are cleared only through this
    // explicit call.
    ApplyDotenv::TearDown();
    std::filesystem::remove_all(dir_);
  }
  // Every call writes the same file, so a second call in one test replaces the first content.
  std::string write(const std::string& content) {
    std::string path = dir_ / "env";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(LoadDotenv, IsAllOrNothing) {
  std::string path = write("DOTENV_T_FIRST=1\nnot a setting\n");
  EXPECT_FALSE(load_dotenv(path.c_str()).has_value());
  // The first line is valid by itself, yet it must not reach the environment once a later line
  // fails.
  EXPECT_EQ(env("DOTENV_T_FIRST"), std::nullopt);
}

TEST_F(LoadDotenv, FailsForAMissingFileOrADirectory) {
  EXPECT_FALSE(load_dotenv((dir_ / "absent").c_str()).has_value());
  EXPECT_FALSE(load_dotenv(dir_.c_str()).has_value());
}

TEST_F(LoadDotenv, AFileUpToTheSizeLimitIsRead) {
  std::string content;
  while (content.size() + 65'000 < kDotenvFileLimit) content += "#" + std::string(64'998, 'c') + "\n";
  content += "DOTENV_T_FIRST=";
  // Fills the file to exactly the limit. The comment lines are 65,000 bytes each and this last
  // line is no longer than that, so the line limit is not what is tested. The file limit must
  // leave at least 15 bytes for the name and equals sign, or the unsigned subtraction wraps.
  content += std::string(kDotenvFileLimit - content.size(), 'v');
  ASSERT_EQ(content.size(), kDotenvFileLimit);
  EXPECT_FALSE(load_dotenv(write(content + "\n").c_str()).has_value());  // one byte over
  ASSERT_TRUE(load_dotenv(write(content).c_str()).has_value());
  // The last equals sign ends the name, so this is the number of v's.
  EXPECT_EQ(env("DOTENV_T_FIRST")->size(), content.size() - content.rfind('=') - 1);
}

TEST_F(LoadDotenv, SetsTheFileValues) {
  // Covers the stages together: the quotes and the carriage return go, the reference takes the
  // finished value a b, and \n inside double quotes becomes a line feed.
  std::string path = write("export DOTENV_T_FIRST='a b'\r\nDOTENV_T_NEW=\"${DOTENV_T_FIRST}\\n\"");
  ASSERT_TRUE(load_dotenv(path.c_str()).has_value());
  EXPECT_EQ(env("DOTENV_T_FIRST"), "a b");
  EXPECT_EQ(env("DOTENV_T_NEW"), "a b\n");
}

}  // namespace
}  // namespace dbupdate::config
