// SPDX-License-Identifier: Apache-2.0
#include "feed/json_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace dbupdate::feed {
namespace {

using namespace std::string_literals;

const std::string kSizeTarget = " into the feed size (a signed 64-bit integer)";
const std::string kListTarget = " into the domain feed (a list of texts)";
const std::string kEntryTarget = " into a domain feed entry (a text)";
const std::string kReplacement = "\xEF\xBF\xBD";

std::vector<std::string> entries_of(const DomainFeed& feed) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < feed.size(); ++i) out.emplace_back(feed[i]);
  return out;
}

std::string error_of_size(std::string_view body) {
  auto result = decode_feed_size(body);
  return result ? "no error, value " + std::to_string(*result) : result.error().text;
}

std::string error_of_feed(std::string_view body) {
  auto result = decode_domain_feed(Body(body));
  return result ? "no error, " + std::to_string(result->size()) + " entries" : result.error().text;
}

struct SyntaxCase {
  std::string body;
  std::string error;
};

// Every syntax error reads the same whichever target the body was meant for.
TEST(JsonSyntax, ErrorTextsForEveryContext) {
  const std::vector<SyntaxCase> cases = {
      {"", "unexpected end of JSON input"},
      {" \t\r\n", "unexpected end of JSON input"},
      {"<html><body>502</body></html>", "invalid character '<' looking for beginning of value"},
      {"\xEF\xBB\xBF"
       "42",
       "invalid character '\xC3\xAF' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"True", "invalid character 'T' looking for beginning of value"},
      {"]", "invalid character ']' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[,1]", "invalid character ',' looking for beginning of value"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"42 43", "invalid character '4' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-01", "invalid character '1' after top-level value"},
      {"truex", "invalid character 'x' after top-level value"},
      {"nullnull", "invalid character 'n' after top-level value"},
      {"[1]]", "invalid character ']' after top-level value"},
      {"\"a\"\"b\"", "invalid character '\"' after top-level value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {"[\"a\" \"b\"]", "invalid character '\"' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"a\",1}", "invalid character ',' after object key"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1]", "invalid character ']' after object key:value pair"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\t\"", "invalid character '\\t' in string literal"},
      {"[\"\x01\"]", "invalid character '\\x01' in string literal"},
      {"{\"\x1F\":1}", "invalid character '\\x1f' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\'\"", "invalid character '\\'' in string escape code"},
      {"\"\\U0041\"", "invalid character 'U' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"\\u\"", "invalid character '\"' in \\u hexadecimal character escape"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"[-]", "invalid character ']' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"1E-x", "invalid character 'x' in exponent of numeric literal"},
      {"[1e]", "invalid character ']' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"fxlse", "invalid character 'x' in literal false (expecting 'a')"},
      {"fa", "invalid character ' ' in literal false (expecting 'l')"},
      {"[fals]", "invalid character ']' in literal false (expecting 'e')"},
      {"nil", "invalid character 'i' in literal null (expecting 'u')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      // Inside a string or a container, the blank that stands for the end
      // is acceptable, so the end itself is the error.
      {"\"abc", "unexpected end of JSON input"},
      {"[", "unexpected end of JSON input"},
      {"[1", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"[\"a\"", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"{\"a\":1,", "unexpected end of JSON input"},
      // ... but no escape accepts a blank.
      {"\"\\", "invalid character ' ' in string escape code"},
      {"\"\\u12", "invalid character ' ' in \\u hexadecimal character escape"},
      // A syntax error anywhere wins over a mismatch found before it.
      {"[1, \"a\", x]", "invalid character 'x' looking for beginning of value"},
      {"[\"a\", {\"b\": [true]}, 01]", "invalid character '1' after array element"},
  };
  for (const SyntaxCase& c : cases) {
    EXPECT_EQ(error_of_size(c.body), c.error) << "body: " << c.body;
    EXPECT_EQ(error_of_feed(c.body), c.error) << "body: " << c.body;
  }
}

// The offending byte as the error text shows it.
TEST(JsonSyntax, OffendingByteQuoting) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"'", "'\\''"},         {"\\", "'\\\\'"},       {"a", "'a'"},           {"~", "'~'"},
      {"\x00"s, "'\\x00'"},   {"\a", "'\\a'"},        {"\b", "'\\b'"},        {"\v", "'\\v'"},
      {"\f", "'\\f'"},        {"\x1B", "'\\x1b'"},    {"\x7F", "'\\x7f'"},    {"\x80", "'\\u0080'"},
      {"\x9F", "'\\u009f'"},  {"\xA0", "'\\u00a0'"},  {"\xAD", "'\\u00ad'"},  {"\xA1", "'\xC2\xA1'"},
      {"\xC3", "'\xC3\x83'"}, {"\xEF", "'\xC3\xAF'"}, {"\xFF", "'\xC3\xBF'"},
  };
  for (const auto& [byte, shown] : cases) {
    EXPECT_EQ(error_of_size(byte), "invalid character " + shown + " looking for beginning of value")
        << "byte " << static_cast<int>(static_cast<unsigned char>(byte[0]));
  }
  EXPECT_EQ(error_of_size("1\""), "invalid character '\"' after top-level value");
  EXPECT_EQ(error_of_size("\"\r\""), "invalid character '\\r' in string literal");
}

TEST(JsonSyntax, NestingUpToTenThousandLevels) {
  const auto nested = [](std::size_t levels, std::string_view open, std::string_view inner, std::string_view close) {
    std::string body;
    for (std::size_t i = 0; i < levels; ++i) body += open;
    body += inner;
    for (std::size_t i = 0; i < levels; ++i) body += close;
    return body;
  };
  EXPECT_EQ(error_of_size(nested(10'000, "[", "", "]")), "cannot decode array" + kSizeTarget);
  EXPECT_EQ(error_of_feed(nested(10'000, "[", "\"a\"", "]")), "cannot decode array" + kEntryTarget);
  EXPECT_EQ(error_of_size(nested(10'000, "{\"k\":", "1", "}")), "cannot decode object" + kSizeTarget);
  EXPECT_EQ(error_of_size(nested(5'000, "[{\"k\":", "null", "}]")), "cannot decode array" + kSizeTarget);

  EXPECT_EQ(error_of_size(nested(10'001, "[", "", "]")), "invalid character '[' exceeded max depth");
  EXPECT_EQ(error_of_feed(nested(10'001, "[", "", "]")), "invalid character '[' exceeded max depth");
  EXPECT_EQ(error_of_size(nested(10'001, "{\"k\":", "1", "}")), "invalid character '{' exceeded max depth");
  // The limit is met at the opening bracket, before the body runs out.
  EXPECT_EQ(error_of_size(std::string(10'001, '[')), "invalid character '[' exceeded max depth");
  EXPECT_EQ(error_of_size(std::string(10'000, '[')), "unexpected end of JSON input");
  // Closed levels do not count.
  EXPECT_EQ(error_of_size("[" + nested(9'999, "[", "", "]") + "," + nested(9'999, "[", "", "]") + "]"),
            "cannot decode array" + kSizeTarget);
}

struct SizeCase {
  std::string body;
  std::int64_t value;
  std::string error;  // empty: `value` expected
};

TEST(FeedSize, AcceptedValuesAndMismatches) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const std::vector<SizeCase> cases = {
      {"42", 42, ""},
      {"42\n", 42, ""},
      {" \t\r\n42 \r\n", 42, ""},
      {"-1", -1, ""},
      {"0", 0, ""},
      {"-0", 0, ""},
      {"null", 0, ""},
      {" null\n", 0, ""},
      {"9223372036854775807", kMax, ""},
      {"-9223372036854775808", kMin, ""},
      {"9223372036854775808", 0, "cannot decode number 9223372036854775808" + kSizeTarget},
      {"-9223372036854775809", 0, "cannot decode number -9223372036854775809" + kSizeTarget},
      {"123456789012345678901234567890", 0, "cannot decode number 123456789012345678901234567890" + kSizeTarget},
      {"4.2", 0, "cannot decode number 4.2" + kSizeTarget},
      {"42.0", 0, "cannot decode number 42.0" + kSizeTarget},
      {"4e1", 0, "cannot decode number 4e1" + kSizeTarget},
      {"1E+3", 0, "cannot decode number 1E+3" + kSizeTarget},
      {"-0.0", 0, "cannot decode number -0.0" + kSizeTarget},
      {"\"42\"", 0, "cannot decode string" + kSizeTarget},
      {"true", 0, "cannot decode bool" + kSizeTarget},
      {"false", 0, "cannot decode bool" + kSizeTarget},
      {"[42]", 0, "cannot decode array" + kSizeTarget},
      {"{\"size\":42}", 0, "cannot decode object" + kSizeTarget},
  };
  for (const SizeCase& c : cases) {
    auto result = decode_feed_size(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.body << ": " << result.error().text;
      EXPECT_EQ(*result, c.value) << c.body;
    } else {
      ASSERT_FALSE(result.has_value()) << c.body << " gave " << *result;
      EXPECT_EQ(result.error().text, c.error) << c.body;
    }
  }
}

struct FeedCase {
  std::string body;
  std::vector<std::string> entries;
  std::string error;  // empty: `entries` expected
};

TEST(DomainFeed, ArrayOfStringsAndMismatches) {
  const std::vector<FeedCase> cases = {
      {"[\"a.example\",\"b.example\"]", {"a.example", "b.example"}, ""},
      {" [ \"a.example\" ,\n\t\"b.example\" ] \n", {"a.example", "b.example"}, ""},
      {"[]", {}, ""},
      {" [ ] ", {}, ""},
      {"null", {}, ""},
      {"[null,\"x.example\"]", {"", "x.example"}, ""},
      {"[\"dup.example\",\"dup.example\"]", {"dup.example", "dup.example"}, ""},
      {"[\"\",\" Mixed.Case \"]", {"", " Mixed.Case "}, ""},
      {"[\"a\",1,\"b\"]", {}, "cannot decode number" + kEntryTarget},
      {"[\"a\",1.5]", {}, "cannot decode number" + kEntryTarget},
      {"[true,1]", {}, "cannot decode bool" + kEntryTarget},
      {"[\"a\",[\"b\"],1]", {}, "cannot decode array" + kEntryTarget},
      {"[{\"k\":\"]\"},\"a\"]", {}, "cannot decode object" + kEntryTarget},
      {"[null,\"a\",false,0,{}]", {}, "cannot decode bool" + kEntryTarget},
      {"\"a.example\"", {}, "cannot decode string" + kListTarget},
      {"5", {}, "cannot decode number" + kListTarget},
      {"false", {}, "cannot decode bool" + kListTarget},
      {"{\"all\":[]}", {}, "cannot decode object" + kListTarget},
  };
  for (const FeedCase& c : cases) {
    auto result = decode_domain_feed(Body(c.body));
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.body << ": " << result.error().text;
      EXPECT_EQ(entries_of(*result), c.entries) << c.body;
    } else {
      ASSERT_FALSE(result.has_value()) << c.body;
      EXPECT_EQ(result.error().text, c.error) << c.body;
    }
  }
}

struct StringCase {
  std::string json;  // the string's content between its quotes
  std::string text;  // as decoded
};

TEST(DomainFeed, StringEscapesSurrogatesAndInvalidUtf8) {
  const std::vector<StringCase> cases = {
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0041\u00e9\u20AC)", "A\xC3\xA9\xE2\x82\xAC"},
      {R"(a\u0000b)", "a\0b"s},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\uD83D\uDE00x)", "\xF0\x9F\x98\x80x"},
      {R"(\ud83d)", kReplacement},
      {R"(\ude00)", kReplacement},
      {R"(\ud83dx)", kReplacement + "x"},
      {R"(\ud83d\u0041)", kReplacement + "A"},
      {R"(\ud83d\n)", kReplacement + "\n"},
      {R"(\ud83d\ud83d\ude00)", kReplacement + "\xF0\x9F\x98\x80"},
      {R"(\ude00\ud83d)", kReplacement + kReplacement},
      {R"(\ufffd)", kReplacement},
      {"caf\xC3\xA9.example", "caf\xC3\xA9.example"},
      {"\xF0\x9F\x98\x80\xEF\xBF\xBD", "\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      {"a\xFF"
       "b",
       "a" + kReplacement + "b"},
      {"a\xC3", "a" + kReplacement},
      {"\xE2\x82x", kReplacement + kReplacement + "x"},
      {"\xC0\xAF", kReplacement + kReplacement},
      {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
      {"\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},
      {"\xF8\x88\x80\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement + kReplacement},
      {"\xE0\x9F\xBF", kReplacement + kReplacement + kReplacement},
      {"\xC3\xA9\xC3", "\xC3\xA9" + kReplacement},
      {"\x80\xC3\xA9", kReplacement + "\xC3\xA9"},
      {"\xFF\\n", kReplacement + "\n"},
      {"\\n\xFF", "\n" + kReplacement},
      {"\x7F", "\x7F"},
  };
  for (const StringCase& c : cases) {
    auto result = decode_domain_feed(Body("[\"" + c.json + "\",\"after\"]"));
    ASSERT_TRUE(result.has_value()) << c.json << ": " << result.error().text;
    EXPECT_EQ(entries_of(*result), (std::vector<std::string>{c.text, "after"})) << c.json;
  }
}

// Texts that stand in the body as they are decoded are not copied.
TEST(DomainFeed, PlainTextsPointIntoTheBody) {
  auto result = decode_domain_feed(Body(R"(["plain.example","esc\/aped.example","caf)"
                                        "\xC3\xA9"
                                        R"(.example"])"));
  ASSERT_TRUE(result.has_value());
  const std::string_view body = result->body();
  const auto inside_body = [&](std::string_view text) {
    return text.data() >= body.data() && text.data() + text.size() <= body.data() + body.size();
  };
  EXPECT_TRUE(inside_body((*result)[0]));
  EXPECT_EQ((*result)[1], "esc/aped.example");
  EXPECT_FALSE(inside_body((*result)[1]));
  EXPECT_TRUE(inside_body((*result)[2]));
}

// Many decoded texts share one arena that grows while earlier entries
// already point into it.
TEST(DomainFeed, DecodedTextsSurviveArenaGrowth) {
  std::string body = "[";
  std::vector<std::string> expected;
  for (int i = 0; i < 5000; ++i) {
    if (i > 0) body += ',';
    body += "\"d" + std::to_string(i) + "\\u002eexample\"";
    expected.push_back("d" + std::to_string(i) + ".example");
  }
  body += "]";
  auto result = decode_domain_feed(Body(body));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(entries_of(*result), expected);
}

// A decoded text far longer than the pieces in which it reaches the arena.
TEST(DomainFeed, LongDecodedTextsStayWhole) {
  const std::string plain(100'000, 'a');
  std::string invalid, replaced;
  for (int i = 0; i < 30'000; ++i) {
    invalid += "\xFF";
    replaced += kReplacement;
  }
  const std::string tail(70'000, 'b');
  auto result = decode_domain_feed(Body("[\"" + plain + "\\n" + invalid + tail + "\",\"x\\/y\",\"" + plain + "\"]"));
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(entries_of(*result), (std::vector<std::string>{plain + "\n" + replaced + tail, "x/y", plain}));
}

}  // namespace
}  // namespace dbupdate::feed
