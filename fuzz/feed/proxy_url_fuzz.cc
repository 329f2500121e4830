// SPDX-License-Identifier: Apache-2.0
// Fuzzes the URL, proxy-address and NO_PROXY handling of the feed client
// with arbitrary bytes. The input is split at the first two line feeds:
// a NO_PROXY setting, a proxy setting, and a Location value resolved
// against the feed's URL. Beyond not crashing, a URL the parser accepted
// must parse again, unchanged, from the text written for it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "feed/proxy_choice.h"
#include "feed/redirect.h"
#include "feed/url.h"

using namespace dbupdate::feed;

namespace {

void check_round_trip(const Url& url) {
  const std::string text = url.text();
  auto again = parse_url_reference(text);
  if (!again || again->text() != text) std::abort();
  (void)url.redacted_text();
  (void)url.request_text();
  (void)quoted_text(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t first = input.find('\n');
  const std::string_view no_proxy = input.substr(0, first);
  const std::string_view after = first == std::string_view::npos ? std::string_view() : input.substr(first + 1);
  const std::size_t second = after.find('\n');
  const std::string_view proxy = after.substr(0, second);
  const std::string_view location = second == std::string_view::npos ? after : after.substr(second + 1);

  (void)quoted_text(input);
  (void)mask_proxy_password(proxy);
  if (auto parsed = parse_proxy_address(proxy)) (void)parsed->transport_address();

  static const Url base = *parse_url_reference("https://feed.tidewatch.example/v2/all");
  if (auto target = redirect_target(base, location)) {
    check_round_trip(*target);
    (void)referer_for(base, *target);
    const NoProxyList exceptions(no_proxy);
    (void)exceptions.excludes(target->bare_host(), target->port_or_default());
    const ProxyChoice choice(ProxyEnvironment{std::string(proxy), std::string(proxy), std::string(no_proxy)});
    (void)choice.proxy_for(*target);
  }
  if (auto reference = parse_url_reference(input)) check_round_trip(*reference);
  return 0;
}
