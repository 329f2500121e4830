// SPDX-License-Identifier: Apache-2.0
// The response head as data: the bytes a server sends before the body, and
// exactly what the parser makes of them.

#include "feed/response_head.h"

#include <gtest/gtest.h>

#include <string>

namespace dbupdate::feed {
namespace {

TEST(ResponseHead, RepliesGiveExactlyTheseHeads) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<ResponseHead> head;  // nullopt: the final block never ended
  } cases[] = {
      {"plain answer", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", ResponseHead{200, {}, {}}},
      {"redirect", "HTTP/1.1 302 Found\r\nLocation:  /next \t\r\n\r\n", ResponseHead{302, "/next", {}}},
      {"names in any case", "HTTP/1.1 301 Moved\r\nlOcAtIoN: /a\r\nCONTENT-ENCODING: GZip\r\n\r\n",
       ResponseHead{301, "/a", "GZip"}},
      {"repeated Location: the first counts", "HTTP/1.1 302 Found\r\nLocation: /first\r\nLocation: /second\r\n\r\n",
       ResponseHead{302, "/first", {}}},
      {"interim blocks are forgotten",
       "HTTP/1.1 100 Continue\r\nLocation: /interim\r\n\r\n"
       "HTTP/1.1 103 Early Hints\r\nContent-Encoding: gzip\r\n\r\n"
       "HTTP/1.1 200 OK\r\n\r\n",
       ResponseHead{200, {}, {}}},
      {"HTTP/2 status line", "HTTP/2 204 \r\ncontent-encoding: br\r\n\r\n", ResponseHead{204, {}, "br"}},
      {"bare line feeds", "HTTP/1.1 307 Temporary\nLocation: /lf\n\n", ResponseHead{307, "/lf", {}}},
      {"folded value joined by one blank", "HTTP/1.1 302 Found\r\nLocation: /a\r\n  b\r\n\tc\r\nX: y\r\n z\r\n\r\n",
       ResponseHead{302, "/a b c", {}}},
      {"a fold after a repeated name changes nothing",
       "HTTP/1.1 302 Found\r\nLocation: /a\r\nLocation: /b\r\n more\r\n\r\n", ResponseHead{302, "/a", {}}},
      {"lines without a colon are skipped", "HTTP/1.1 200 OK\r\ngarbage\r\nLocation: /x\r\n\r\n",
       ResponseHead{200, "/x", {}}},
      {"only an interim block", "HTTP/1.1 100 Continue\r\n\r\n", std::nullopt},
      {"cut before the blank line", "HTTP/1.1 200 OK\r\nLocation: /x\r\n", std::nullopt},
      {"status that is not a number", "HTTP/1.1 2x0 OK\r\n\r\n", std::nullopt},
      {"trailers after the final block are not read", "HTTP/1.1 200 OK\r\n\r\nLocation: /trailer\r\n\r\n",
       ResponseHead{200, {}, {}}},
  };
  for (const Case& c : cases) {
    auto head = parse_response_head(c.reply);
    ASSERT_TRUE(head) << c.name << ": " << head.error().text;
    EXPECT_EQ(*head, c.head) << c.name;
  }
}

TEST(ResponseHead, AHeadPastTheLimitIsRefusedWhateverItsShape) {
  const std::string status = "HTTP/1.1 200 OK\r\n";
  const std::string one_long_line = status + "X-Big: " + std::string(200, 'a') + "\r\n\r\n";
  const std::string many_lines = status + [] {
    std::string lines;
    for (int i = 0; i < 20; ++i) lines += "X-" + std::to_string(i) + ": 0123456789\r\n";
    return lines;
  }() + "\r\n";
  const std::string interim = "HTTP/1.1 100 Continue\r\nX: " + std::string(150, 'b') + "\r\n\r\n" + status + "\r\n";
  for (const std::string& reply : {one_long_line, many_lines, interim}) {
    auto head = parse_response_head(reply, 128);
    ASSERT_FALSE(head) << reply;
    EXPECT_EQ(head.error().text, "response headers too large (more than 128 bytes)");
  }
  // Exactly at the limit is fine.
  const std::string exact = status + "\r\n";
  EXPECT_TRUE(parse_response_head(exact, exact.size()));
  // Trailer fields are not read, but a short head does not make room for
  // endless ones.
  std::string trailers = status + "\r\n";
  while (trailers.size() <= 128) trailers += "X-Trailer: 0123456789\r\n";
  auto with_trailers = parse_response_head(trailers, 128);
  ASSERT_FALSE(with_trailers);
  EXPECT_EQ(with_trailers.error().text, "response headers too large (more than 128 bytes, trailers included)");
}

TEST(ResponseHead, GzipIsRecognisedInAnyLetterCaseOnly) {
  EXPECT_TRUE((ResponseHead{200, {}, "gZIp"}).is_gzip());
  EXPECT_FALSE((ResponseHead{200, {}, "x-gzip"}).is_gzip());
  EXPECT_FALSE((ResponseHead{200, {}, "gzip, br"}).is_gzip());
  EXPECT_FALSE((ResponseHead{200, {}, {}}).is_gzip());
}

}  // namespace
}  // namespace dbupdate::feed
