// SPDX-License-Identifier: Apache-2.0
// The transport and the redirect loop against local servers: what the
// servers record is compared with what the peer must see.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "feed/feed_client.h"
#include "feed/library_memory.h"
#include "feed/redirect_loop.h"
#include "feed/transport.h"
#include "gzip_fixture.h"
#include "local_servers.h"

namespace dbupdate::feed {
namespace {

using testing::LocalServers;
using testing::RecordedRequest;

// Before the TLS library's first allocation, which it must be.
const bool tls_allocations_counted = count_tls_allocations();

TransportSettings settings_with(ProxyEnvironment proxies = {}, TransportLimits limits = {}) {
  return TransportSettings{std::move(proxies), TrustedRoots{testing::test_ca_file(), {}}, limits};
}

std::string url(int port, std::string_view path) {
  return "https://localhost:" + std::to_string(port) + std::string(path);
}

std::expected<Answer, base::Error> get(Transport& transport, const std::string& target) {
  return get_following_redirects(transport, target, kIdentity);
}

// The body of `answer`, read to its end, or "read failed: " and the cause.
std::string body_text(Answer& answer) {
  auto body = answer.body.read();
  if (!body) return "read failed: " + body.error().text;
  return std::string(body->view());
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// Two redirects on one connection: the second request names the first hop,
// the third the second hop with its fragment, which no request line carries.
constexpr const char* kRedirectPlan = R"({
  "/start": [{"status": 302, "headers": [["Location", "/hop1?q=1#frag"]]}],
  "/hop1": [{"status": 307, "headers": [["Location", "/v2/all"]]}],
  "/v2/all": [{"status": 200, "body": "[\"a.example\"]"}]
})";

TEST(TransportHeaders, Http1CarriesExactlyTheHeadersInOrder) {
  auto servers = LocalServers::start(kRedirectPlan);
  ASSERT_TRUE(servers);
  Transport transport(settings_with());
  auto answer = get(transport, url(servers->h1, "/start"));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->http_version, 11);
  EXPECT_EQ(body_text(*answer), R"(["a.example"])");

  const auto requests = servers->requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string host = "Host: localhost:" + std::to_string(servers->h1) + "\r\n";
  const auto head = [&host](std::string_view target, const std::string& referer) {
    return "GET " + std::string(target) + " HTTP/1.1\r\n" + host + "User-Agent: dbupdate-http-client/1.1\r\n" +
           (referer.empty() ? "" : "Referer: " + referer + "\r\n") +
           "X-Identity: tidewatch db updater via Kestrel\r\n"
           "Accept-Encoding: gzip\r\n"
           "\r\n";
  };
  EXPECT_EQ(requests[0].head, head("/start", ""));
  EXPECT_EQ(requests[1].head, head("/hop1?q=1", url(servers->h1, "/start")));
  EXPECT_EQ(requests[2].head, head("/v2/all", url(servers->h1, "/hop1?q=1#frag")));
  EXPECT_EQ(requests[0].connection, requests[2].connection);
}

TEST(TransportHeaders, Http2IsNegotiatedAndCarriesTheSameHeadersInLowerCase) {
  auto servers = LocalServers::start(kRedirectPlan);
  ASSERT_TRUE(servers);
  Transport transport(settings_with());
  auto answer = get(transport, url(servers->h2, "/start"));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->http_version, 20);
  EXPECT_EQ(body_text(*answer), R"(["a.example"])");

  const auto requests = servers->requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const RecordedRequest& request : requests) EXPECT_EQ(request.protocol, "h2");
  // HTTP/2 has no head bytes to compare: the decoded fields, in order.
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const auto fields = [&servers](std::string_view path, const std::string& referer) {
    Fields out = {{":method", "GET"},
                  {":path", std::string(path)},
                  {":scheme", "https"},
                  {":authority", "localhost:" + std::to_string(servers->h2)},
                  {"user-agent", "dbupdate-http-client/2.0"}};
    if (!referer.empty()) out.emplace_back("referer", referer);
    out.insert(out.end(), {{"x-identity", "tidewatch db updater via Kestrel"}, {"accept-encoding", "gzip"}});
    return out;
  };
  EXPECT_EQ(requests[0].headers, fields("/start", ""));
  EXPECT_EQ(requests[1].headers, fields("/hop1?q=1", url(servers->h2, "/start")));
  EXPECT_EQ(requests[2].headers, fields("/v2/all", url(servers->h2, "/hop1?q=1#frag")));
  // All requests share the one HTTP/2 connection.
  EXPECT_EQ(requests[0].connection, requests[2].connection);
}

TEST(TransportPool, ABodyReadToItsEndLeavesItsConnectionForTheNextRequest) {
  auto servers = LocalServers::start(R"({"/v2/dbsize": [{"body": "42"}], "/v2/all": [{"body": "[]"}]})");
  ASSERT_TRUE(servers);
  for (int port : {servers->h1, servers->h2}) {
    Transport transport(settings_with());
    auto first = get(transport, url(port, "/v2/dbsize"));
    ASSERT_TRUE(first);
    EXPECT_EQ(body_text(*first), "42");
    auto second = get(transport, url(port, "/v2/all"));
    ASSERT_TRUE(second);
    EXPECT_EQ(first->new_connections, 1);
    EXPECT_EQ(second->new_connections, 0);
    // A body left unread is dropped: on HTTP/1.1 with its connection, on
    // HTTP/2 with its stream alone.
    second->body = ResponseBody();
    auto third = get(transport, url(port, "/v2/dbsize"));
    ASSERT_TRUE(third);
    EXPECT_EQ(third->new_connections, port == servers->h1 ? 1 : 0);
    // So is one still unread when the next request goes out.
    auto fourth = get(transport, url(port, "/v2/all"));
    ASSERT_TRUE(fourth);
    EXPECT_EQ(body_text(*third), "read failed: the body was dropped for a later request");
    EXPECT_EQ(body_text(*fourth), "[]");
  }
  const auto requests = servers->requests();
  ASSERT_EQ(requests.size(), 8u);
  std::vector<int> connections;
  for (const RecordedRequest& request : requests) connections.push_back(request.connection);
  EXPECT_EQ(connections, (std::vector<int>{1, 1, 2, 3, 1, 1, 1, 1}));
}

TEST(TransportPool, AnIdleConnectionIsClosedAfterTheIdleTime) {
  auto servers = LocalServers::start(R"({"/v2/dbsize": [{"body": "42"}]})");
  ASSERT_TRUE(servers);
  TransportLimits limits;
  limits.idle_close = std::chrono::milliseconds(1000);
  Transport transport(settings_with({}, limits));
  auto first = get(transport, url(servers->h1, "/v2/dbsize"));
  ASSERT_TRUE(first);
  EXPECT_EQ(body_text(*first), "42");
  EXPECT_FALSE(servers->connection_closed("h1", 1, 0.3));
  EXPECT_TRUE(servers->connection_closed("h1", 1, 10.0));
  // The pool starts afresh.
  auto again = get(transport, url(servers->h1, "/v2/dbsize"));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->new_connections, 1);
}

TEST(TransportPool, AnAnswerWhoseBodyIsStillToBeReadIsNotIdle) {
  // The idle time passes twice over between the head and the read; the
  // pool, and the connection the body comes on, must stay.
  auto servers = LocalServers::start(R"({"/v2/dbsize": [{"body": "42"}], "/v2/all": [{"body": "[]", "hold": "all"}]})");
  ASSERT_TRUE(servers);
  TransportLimits limits;
  limits.idle_close = std::chrono::milliseconds(300);
  Transport transport(settings_with({}, limits));
  for (int port : {servers->h1, servers->h2}) {
    auto first = get(transport, url(port, "/v2/dbsize"));
    ASSERT_TRUE(first);
    EXPECT_EQ(body_text(*first), "42");
    auto second = get(transport, url(port, "/v2/all"));
    ASSERT_TRUE(second);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    servers->release("all");
    EXPECT_EQ(body_text(*second), "[]");
    EXPECT_EQ(second->new_connections, 0);
  }
}

TEST(TransportPool, AServerThatDropsTheIdleConnectionDoesNotBreakTheNextRequest) {
  // First: the server closes the connection right after its answer, without
  // saying so. Second: it takes the next request on the kept connection and
  // hangs up without a byte of answer; that request is sent again on a new
  // connection.
  for (const char* plan : {R"({"/x": [{"body": "1", "close": true}, {"body": "2"}]})",
                           R"({"/x": [{"body": "1"}, {"hangup": true}, {"body": "2"}]})"}) {
    auto servers = LocalServers::start(plan);
    ASSERT_TRUE(servers);
    Transport transport(settings_with());
    auto first = get(transport, url(servers->h1, "/x"));
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(body_text(*first), "1");
    if (std::string_view(plan).find("close") != std::string_view::npos) {
      ASSERT_TRUE(servers->connection_closed("h1", 1, 5.0));
    }
    auto second = get(transport, url(servers->h1, "/x"));
    ASSERT_TRUE(second) << plan << ": " << second.error().text;
    EXPECT_EQ(body_text(*second), "2");
    const auto requests = servers->requests();
    EXPECT_EQ(requests.back().connection, 2) << plan;
  }
}

TEST(TransportPool, AFailureOnANewConnectionIsFinal) {
  auto servers = LocalServers::start(R"({"/x": [{"hangup": true}, {"body": "never"}]})");
  ASSERT_TRUE(servers);
  Transport transport(settings_with());
  auto answer = get(transport, url(servers->h1, "/x"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "Get \"" + url(servers->h1, "/x") + "\": Empty reply from server");
  EXPECT_EQ(servers->requests().size(), 1u);
}

TEST(TransportBody, GzipInAnyLetterCaseIsDecodedOtherCodingsPassUndecoded) {
  const std::string text = R"(["a.example","b.example"])";
  const std::string plan = R"({
    "/gzip": [{"body": ")" +
                           std::string(R"([\"a.example\",\"b.example\"])") + R"(", "gzip": "GZip"}],
    "/br": [{"body_b64": ")" +
                           base64(std::string_view("\x1b\x02\x00", 3)) +
                           R"(", "headers": [["Content-Encoding", "br"]]}],
    "/two-members": [{"body_b64": ")" +
                           base64(gzipped("[\"a.example\",") + gzipped("\"b.example\"]")) +
                           R"(", "headers": [["Content-Encoding", "gzip"]]}],
    "/empty": [{"body": "", "headers": [["Content-Encoding", "gzip"]]}]
  })";
  auto servers = LocalServers::start(plan);
  ASSERT_TRUE(servers);
  Transport transport(settings_with());
  for (int port : {servers->h1, servers->h2}) {
    for (const char* path : {"/gzip", "/two-members"}) {
      auto answer = get(transport, url(port, path));
      ASSERT_TRUE(answer) << answer.error().text;
      EXPECT_EQ(body_text(*answer), text) << path;
    }
    auto br = get(transport, url(port, "/br"));
    ASSERT_TRUE(br);
    EXPECT_EQ(body_text(*br), std::string_view("\x1b\x02\x00", 3));
    auto empty = get(transport, url(port, "/empty"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(body_text(*empty), "");
  }
}

TEST(TransportBody, ReadFailuresAfterTheHeadersComeBackWithTheAnswer) {
  const std::string compressed = gzipped(std::string(5000, 'x'));
  const std::string plan = R"({
    "/cut": [{"status": 200, "body": "[\"a.example\",\"b.example\"]", "cut_at": 5}],
    "/cut-chunked": [{"body": "[\"a.example\",\"b.example\"]", "chunked": true, "cut_at": 30}],
    "/not-gzip": [{"body": "[1]", "headers": [["Content-Encoding", "gzip"]]}],
    "/short-gzip": [{"body_b64": ")" +
                           base64(compressed.substr(0, compressed.size() - 6)) +
                           R"(", "headers": [["Content-Encoding", "gzip"]]}],
    "/bad-crc": [{"body_b64": ")" +
                           base64(compressed.substr(0, compressed.size() - 8) + "\x01\x02\x03\x04" +
                                  compressed.substr(compressed.size() - 4)) +
                           R"(", "headers": [["Content-Encoding", "gzip"]]}]
  })";
  auto servers = LocalServers::start(plan);
  ASSERT_TRUE(servers);
  Transport transport(settings_with());
  struct Case {
    const char* path;
    const char* cause;
  } cases[] = {
      {"/cut", "unexpected EOF"},        {"/cut-chunked", "unexpected EOF"},     {"/not-gzip", "gzip: invalid header"},
      {"/short-gzip", "unexpected EOF"}, {"/bad-crc", "gzip: invalid checksum"},
  };
  for (const Case& c : cases) {
    auto answer = get(transport, url(servers->h1, c.path));
    ASSERT_TRUE(answer) << c.path << ": " << answer.error().text;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(body_text(*answer), "read failed: " + std::string(c.cause)) << c.path;
  }
  // On HTTP/2 a stream reset in the middle of the body fails the read.
  auto reset = get(transport, url(servers->h2, "/cut"));
  ASSERT_TRUE(reset) << reset.error().text;
  const std::string reset_body = body_text(*reset);
  EXPECT_TRUE(reset_body.starts_with("read failed: ")) << reset_body;
}

TEST(TransportBody, SendingEndsAtTheHeadAndTheReadTakesTheBody) {
  // Each body is held back until the test lets it go, so the head is all
  // that has arrived when get() returns. The big one outlasts the flow
  // control windows that the paused transfer let fill up.
  std::string big;
  for (int i = 0; big.size() < (3u << 20); ++i) big += "d" + std::to_string(i) + ".example,";
  struct Case {
    const char* name;  // the path, and the gate its body is held at
    std::string reply;
    std::string body;  // or the start of the read's failure
  } cases[] = {
      {"whole", R"("body": "[\"a.example\"]")", R"(["a.example"])"},
      {"big", R"("body": ")" + big + R"(")", big},
      {"cut", R"("body": "[\"a.example\"]", "cut_at": 5)", "read failed: "},
  };
  std::string plan;
  for (const char* protocol : {"h1", "h2"}) {
    for (const Case& c : cases) {
      const std::string gate = std::string(c.name) + "-" + protocol;
      plan += (plan.empty() ? "{" : ",") + ("\"/" + gate + "\": [{" + c.reply + R"(, "hold": ")" + gate + "\"}]");
    }
  }
  auto servers = LocalServers::start(plan + "}");
  ASSERT_TRUE(servers);
  Transport transport(settings_with());
  for (const char* protocol : {"h1", "h2"}) {
    const bool h1 = protocol == std::string_view("h1");
    for (const Case& c : cases) {
      const std::string gate = std::string(c.name) + "-" + protocol;
      auto answer = get(transport, url(h1 ? servers->h1 : servers->h2, "/" + gate));
      ASSERT_TRUE(answer) << gate << ": " << answer.error().text;
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->http_version, h1 ? 11 : 20);
      EXPECT_FALSE(servers->body_sent(gate)) << gate;
      servers->release(gate);
      const std::string read = body_text(*answer);
      EXPECT_TRUE(servers->body_sent(gate)) << gate;
      if (c.body == "read failed: ") {
        EXPECT_TRUE(read.starts_with(c.body)) << gate << ": " << read.substr(0, 100);
        if (h1) {
          EXPECT_EQ(read, "read failed: unexpected EOF");
        }
      } else {
        EXPECT_EQ(read.size(), c.body.size()) << gate;
        EXPECT_TRUE(read == c.body) << gate;
      }
    }
  }
}

TEST(TransportBody, RecordBuffersThatCannotBeAllocatedEndTheRequestAsOutOfMemory) {
  // The TLS library reports the failure as its own ("malloc failure"), or
  // records it and gives a consequence ("internal error"); libcurl may even
  // take the failed read for "try again" and spin until the idle limit.
  ASSERT_TRUE(tls_allocations_counted);
  auto servers = LocalServers::start(R"({"/x": [{"body": "[\"a.example\"]", "delay": 0.2}]})");
  ASSERT_TRUE(servers);
  TransportLimits limits;
  limits.request.answer_idle = std::chrono::milliseconds(5000);
  for (const bool through_proxy : {false, true}) {
    const std::string proxy = through_proxy ? "http://127.0.0.1:" + std::to_string(servers->proxy) : "";
    Transport transport(settings_with(ProxyEnvironment{proxy, "", ""}, limits));
    const std::string target = through_proxy ? "https://feed.tidewatch.example/x" : url(servers->h1, "/x");
    // A record holds at most 16 KiB of plain text, and libcurl reads in
    // pieces of 16 KiB: only the record buffers are larger.
    const std::uint64_t failed_before = failed_library_allocations();
    fail_library_allocations_of_at_least(16 * 1024 + 1);
    const auto started = std::chrono::steady_clock::now();
    auto answer = get(transport, target);
    const std::string outcome = answer ? body_text(*answer) : answer.error().text;
    fail_library_allocations_of_at_least(0);
    EXPECT_EQ(outcome, "Get \"" + target + "\": out of memory");
    EXPECT_GT(failed_library_allocations(), failed_before);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  }
}

TEST(TransportTls, CertificatesAreVerifiedAgainstTheChosenRoots) {
  auto servers = LocalServers::start(R"({"/x": [{"body": "1"}]})");
  ASSERT_TRUE(servers);
  {
    // The system's roots do not know the test CA.
    Transport transport(TransportSettings{{}, TrustedRoots{}, {}});
    auto answer = get(transport, url(servers->h1, "/x"));
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().text.find("certificate"), std::string::npos) << answer.error().text;
  }
  {
    Transport transport(settings_with());
    auto answer = get(transport, url(servers->wrong, "/x"));
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().text.starts_with("Get \"" + url(servers->wrong, "/x") + "\": ")) << answer.error().text;
    EXPECT_NE(answer.error().text.find("localhost"), std::string::npos) << answer.error().text;
  }
  {
    // A directory of single certificates, whatever their file names.
    Transport transport(
        TransportSettings{{}, TrustedRoots{"", {"/nonexistent", testing::cert_dir() + "/hashless"}}, {}});
    auto answer = get(transport, url(servers->h1, "/x"));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(body_text(*answer), "1");
  }
}

TEST(TransportTls, TheHandshakeHasItsOwnTimeLimit) {
  auto servers = LocalServers::start("{}");
  ASSERT_TRUE(servers);
  TransportLimits limits;
  limits.request.tls_handshake = std::chrono::milliseconds(1000);
  Transport transport(settings_with({}, limits));
  auto answer = get(transport, url(servers->silent, "/x"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "Get \"" + url(servers->silent, "/x") + "\": TLS handshake timeout");
}

TEST(TransportProxy, HttpsGoesThroughAConnectTunnelWithBasicCredentials) {
  auto servers = LocalServers::start(R"({
    "/v2/dbsize": [{"status": 302, "headers": [["Location", "https://mirror.tidewatch.example/m"]]}],
    "/m": [{"status": 301, "headers": [["Location", "http://feed.tidewatch.example/plain"]]}],
    "/plain": [{"body": "7"}]
  })");
  ASSERT_TRUE(servers);
  const std::string proxy = "http://feed%20user:p%40ss:word@127.0.0.1:" + std::to_string(servers->proxy);
  Transport transport(settings_with(ProxyEnvironment{proxy, "http://127.0.0.1:" + std::to_string(servers->proxy), ""}));
  auto answer = get(transport, "https://feed.tidewatch.example/v2/dbsize");
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(body_text(*answer), "7");

  const auto tunnels = servers->proxy_requests();
  ASSERT_EQ(tunnels.size(), 3u);
  EXPECT_EQ(tunnels[0].head,
            "CONNECT feed.tidewatch.example:443 HTTP/1.1\r\n"
            "Host: feed.tidewatch.example:443\r\n"
            "Proxy-Authorization: Basic " +
                base64("feed user:p@ss:word") +
                "\r\n"
                "User-Agent: dbupdate-http-client/1.1\r\n"
                "\r\n");
  EXPECT_EQ(tunnels[1].request_line, "CONNECT mirror.tidewatch.example:443 HTTP/1.1");
  // A plain http request goes to the proxy whole; the credentials of the
  // https proxy setting are not the http one's.
  const std::string plain_request =
      "GET http://feed.tidewatch.example/plain HTTP/1.1\r\n"
      "Host: feed.tidewatch.example\r\n"
      "User-Agent: dbupdate-http-client/1.1\r\n"
      "X-Identity: tidewatch db updater via Kestrel\r\n"
      "Accept-Encoding: gzip\r\n"
      "\r\n";
  EXPECT_EQ(tunnels[2].head, plain_request);

  const auto requests = servers->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].head,
            "GET /v2/dbsize HTTP/1.1\r\n"
            "Host: feed.tidewatch.example\r\n"
            "User-Agent: dbupdate-http-client/1.1\r\n"
            "X-Identity: tidewatch db updater via Kestrel\r\n"
            "Accept-Encoding: gzip\r\n"
            "\r\n");
  EXPECT_EQ(requests[1].head,
            "GET /m HTTP/1.1\r\n"
            "Host: mirror.tidewatch.example\r\n"
            "User-Agent: dbupdate-http-client/1.1\r\n"
            "Referer: https://feed.tidewatch.example/v2/dbsize\r\n"
            "X-Identity: tidewatch db updater via Kestrel\r\n"
            "Accept-Encoding: gzip\r\n"
            "\r\n");
  // From https to http: no Referer, and nothing that only a proxy would want.
  EXPECT_EQ(requests[2].head, plain_request);
}

TEST(TransportProxy, ATunnelToAnHttp2ServerCarriesTheHttp2ProductToken) {
  auto servers = LocalServers::start(R"({"/v2/dbsize": [{"body": "7"}], "/v2/all": [{"body": "[]"}]})");
  ASSERT_TRUE(servers);
  // Through an https proxy the protocol is the one agreed with the feed
  // server inside the tunnel, not the proxy's own.
  const std::string port = std::to_string(servers->proxy);
  for (const std::string& proxy : {"http://127.0.0.1:" + port, "https://localhost:" + port}) {
    const std::size_t tunnels_before = servers->proxy_requests().size();
    const std::size_t seen = servers->requests().size();
    Transport transport(settings_with(ProxyEnvironment{proxy, "", ""}));
    for (const char* path : {"/v2/dbsize", "/v2/all"}) {
      auto answer = get(transport, "https://feed.tidewatch.example:8443" + std::string(path));
      ASSERT_TRUE(answer) << proxy << ": " << answer.error().text;
      EXPECT_EQ(answer->http_version, 20);
      EXPECT_EQ(body_text(*answer), path == std::string_view("/v2/all") ? "[]" : "7");
    }
    // One tunnel, spoken to in HTTP/1.1; the requests inside it in HTTP/2.
    const auto tunnels = servers->proxy_requests();
    ASSERT_EQ(tunnels.size(), tunnels_before + 1) << proxy;
    EXPECT_EQ(tunnels.back().head,
              "CONNECT feed.tidewatch.example:8443 HTTP/1.1\r\n"
              "Host: feed.tidewatch.example:8443\r\n"
              "User-Agent: dbupdate-http-client/1.1\r\n"
              "\r\n");
    const auto requests = servers->requests();
    ASSERT_EQ(requests.size(), seen + 2) << proxy;
    for (std::size_t i = seen; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].protocol, "h2");
      EXPECT_EQ(requests[i].header("user-agent"), "dbupdate-http-client/2.0") << proxy;
      EXPECT_EQ(requests[i].connection, requests[seen].connection);
    }
  }
}

TEST(TransportProxy, Socks5AndHttpsProxiesTakeTheCredentialsOfTheirUrl) {
  auto servers = LocalServers::start(R"({"/v2/dbsize": [{"body": "9"}]})");
  ASSERT_TRUE(servers);
  const std::string port = std::to_string(servers->proxy);
  struct Case {
    std::string proxy;
    const char* line;
    const char* credentials;  // the header or the SOCKS5 user name recorded
  } cases[] = {
      {"socks5://sam:pa%24s@127.0.0.1:" + port, "SOCKS5 CONNECT feed.tidewatch.example:443", "sam"},
      {"https://tls:pw@localhost:" + port, "CONNECT feed.tidewatch.example:443 HTTP/1.1", "Basic dGxzOnB3"},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    Transport transport(settings_with(ProxyEnvironment{c.proxy, "", ""}));
    auto answer = get(transport, "https://feed.tidewatch.example/v2/dbsize");
    ASSERT_TRUE(answer) << c.proxy << ": " << answer.error().text;
    EXPECT_EQ(body_text(*answer), "9");
    const auto tunnels = servers->proxy_requests();
    ASSERT_EQ(tunnels.size(), seen + 1);
    const RecordedRequest& tunnel = tunnels[seen++];
    EXPECT_EQ(tunnel.request_line, c.line);
    if (tunnel.protocol == "socks5") {
      EXPECT_EQ(tunnel.header("User"), c.credentials);
      EXPECT_EQ(tunnel.header("Password"), "pa$s");
    } else {
      EXPECT_EQ(tunnel.header("Proxy-Authorization"), c.credentials);
    }
  }
}

TEST(TransportProxy, NoProxyStarGoesDirectAndABadSettingFailsTheRequest) {
  auto servers = LocalServers::start(R"({"/x": [{"body": "1"}]})");
  ASSERT_TRUE(servers);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(servers->proxy);
  {
    Transport transport(settings_with(ProxyEnvironment{proxy, "", "*"}));
    auto answer = get(transport, "https://feed.tidewatch.example/x");
    ASSERT_FALSE(answer);  // the name is known only to the proxy
    EXPECT_TRUE(answer.error().text.starts_with(R"(Get "https://feed.tidewatch.example/x": )"));
    EXPECT_TRUE(servers->proxy_requests().empty());
  }
  {
    Transport transport(settings_with(ProxyEnvironment{"http://user:secret@127.0.0.1:port", "", ""}));
    auto answer = get(transport, "https://feed.tidewatch.example/x");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text, R"(Get "https://feed.tidewatch.example/x": invalid proxy address )"
                                   R"("http://user:***@127.0.0.1:port": invalid port ":port" after host)");
  }
}

TEST(TransportProxy, OnlyTheJobsOwnExceptionRulesApply) {
  // A leading dot matches subdomains only, so the feed host itself still
  // goes through the proxy; libcurl's own reading of the same variable would
  // send it direct, where its name is unknown.
  auto servers = LocalServers::start(R"({"/x": [{"body": "1"}]})");
  ASSERT_TRUE(servers);
  const std::string no_proxy = ".feed.tidewatch.example";
  setenv("NO_PROXY", no_proxy.c_str(), 1);
  setenv("no_proxy", no_proxy.c_str(), 1);
  Transport transport(
      settings_with(ProxyEnvironment{"http://127.0.0.1:" + std::to_string(servers->proxy), "", no_proxy}));
  auto answer = get(transport, "https://feed.tidewatch.example/x");
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(body_text(*answer), "1");
  const auto tunnels = servers->proxy_requests();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].request_line, "CONNECT feed.tidewatch.example:443 HTTP/1.1");
}

TEST(TransportLimits, OversizedHeadersSayWhatHappened) {
  const std::string big(2 << 20, 'a');
  auto servers = LocalServers::start(R"({"/big": [{"headers": [["X-Big", ")" + big + R"("]], "body": "1"}]})");
  ASSERT_TRUE(servers);
  TransportLimits limits;
  limits.request.answer_idle = std::chrono::milliseconds(1000);
  Transport transport(settings_with({}, limits));
  auto answer = get(transport, url(servers->h1, "/big"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "Get \"" + url(servers->h1, "/big") +
                                     "\": response headers too large (a header line beyond the client's limit)");
  // On HTTP/2 the library drops the oversized block without ending the
  // answer; the idle limit still does.
  const auto started = std::chrono::steady_clock::now();
  auto over_h2 = get(transport, url(servers->h2, "/big"));
  ASSERT_FALSE(over_h2);
  EXPECT_EQ(over_h2.error().text, "Get \"" + url(servers->h2, "/big") + "\": the server sent nothing for 1 second");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(TransportLimits, NoDescriptorLeftForTheProxySaysSo) {
  auto servers = LocalServers::start(R"({"/x": [{"body": "1"}]})");
  ASSERT_TRUE(servers);
  Transport transport(settings_with(ProxyEnvironment{"http://127.0.0.1:" + std::to_string(servers->proxy), "", ""}));
  // The pool is made, and a connection in it, before the descriptors run out.
  auto first = get(transport, url(servers->h1, "/x"));
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(body_text(*first), "1");

  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit lowered = limit;
  lowered.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> taken;
  for (int fd; (fd = dup(0)) >= 0;) taken.push_back(fd);
  auto answer = get(transport, "https://feed.tidewatch.example/x");
  for (int fd : taken) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, R"(Get "https://feed.tidewatch.example/x": too many open files)");
}

TEST(TransportLimits, AServerThatFallsSilentIsLeftAfterTheIdleLimit) {
  // Mid-body, and before any byte of the answer (a plain listener that never
  // answers the request).
  auto servers = LocalServers::start(R"({"/stall": [{"body": "[\"a.example\",\"b.example\"]", "stall_at": 5}]})");
  ASSERT_TRUE(servers);
  TransportLimits limits;
  limits.request.answer_idle = std::chrono::milliseconds(1000);
  Transport transport(settings_with({}, limits));
  const auto started = std::chrono::steady_clock::now();
  auto stalled = get(transport, url(servers->h1, "/stall"));
  ASSERT_TRUE(stalled) << stalled.error().text;
  EXPECT_EQ(body_text(*stalled), "read failed: the server sent nothing for 1 second");

  const std::string silent = "http://localhost:" + std::to_string(servers->silent) + "/x";
  auto unanswered = get(transport, silent);
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().text, "Get \"" + silent + "\": the server sent nothing for 1 second");
  // Each waited about the limit: well under the margin, far under forever.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

TEST(RedirectLoop, AFollowedAnswersShortBodyIsReadAwayToKeepItsConnection) {
  const std::string page = "<html>" + std::string(500, '.') + "</html>";
  const std::string long_page = "<html>" + std::string(200 << 10, '.') + "</html>";
  auto servers = LocalServers::start(R"({
    "/short": [{"status": 302, "headers": [["Location", "/end"]], "body": ")" +
                                     page + R"("}],
    "/chunked": [{"status": 301, "headers": [["Location", "/end"]], "body": ")" +
                                     page + R"(", "chunked": true}],
    "/long": [{"status": 307, "headers": [["Location", "/end"]], "body": ")" +
                                     long_page + R"("}],
    "/end": [{"body": "1"}]
  })");
  ASSERT_TRUE(servers);
  struct Case {
    const char* path;
    bool same_connection_on_http1;  // HTTP/2 keeps its connection in any case
  } cases[] = {{"/short", true}, {"/chunked", true}, {"/long", false}};
  for (int port : {servers->h1, servers->h2}) {
    for (const Case& c : cases) {
      const std::size_t before = servers->requests().size();
      Transport transport(settings_with());
      auto answer = get(transport, url(port, c.path));
      ASSERT_TRUE(answer) << c.path << ": " << answer.error().text;
      EXPECT_EQ(body_text(*answer), "1");
      const auto requests = servers->requests();
      ASSERT_EQ(requests.size(), before + 2);
      const bool same = requests[before].connection == requests[before + 1].connection;
      EXPECT_EQ(same, c.same_connection_on_http1 || port == servers->h2) << c.path << " on " << port;
    }
  }
}

TEST(RedirectLoop, StatusesLocationsAndTheirErrors) {
  auto servers = LocalServers::start(R"({
    "/no-location": [{"status": 302, "body": "[\"kept\"]"}],
    "/multiple-choices": [{"status": 300, "headers": [["Location", "/elsewhere"]], "body": "300"}],
    "/ftp": [{"status": 307, "headers": [["Location", "ftp://feed.tidewatch.example/x"]]}],
    "/bad": [{"status": 308, "headers": [["Location", "http://[::1/"]]}],
    "/loop": [{"status": 303, "headers": [["Location", "/loop?again"]]}]
  })");
  ASSERT_TRUE(servers);
  Transport transport(settings_with());
  auto kept = get(transport, url(servers->h1, "/no-location"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(body_text(*kept), R"(["kept"])");
  auto multiple = get(transport, url(servers->h1, "/multiple-choices"));
  ASSERT_TRUE(multiple);
  EXPECT_EQ(multiple->status, 300);

  struct Case {
    const char* path;
    std::string error;
  } cases[] = {
      {"/ftp", R"(Get "ftp://feed.tidewatch.example/x": unsupported protocol scheme "ftp")"},
      {"/bad", "Get \"" + url(servers->h1, "/bad") +
                   R"(": failed to parse Location header "http://[::1/": missing ']' in host)"},
      {"/loop", R"(Get "/loop?again": stopped after 10 redirects)"},
  };
  for (const Case& c : cases) {
    auto answer = get(transport, url(servers->h1, c.path));
    ASSERT_FALSE(answer) << c.path;
    EXPECT_EQ(answer.error().text, c.error);
  }
  // The chain that hit the limit sent exactly ten requests.
  int loops = 0;
  for (const RecordedRequest& request : servers->requests()) loops += request.request_line.starts_with("GET /loop");
  EXPECT_EQ(loops, 10);

  auto unparsable = get(transport, "https://feed example/x");
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().text, R"(parse "https://feed example/x": invalid character " " in host name)");
}

}  // namespace
}  // namespace dbupdate::feed
