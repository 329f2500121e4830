// Decodes a generated domain feed (1,000,000 domains, about 37 MB) with our
// reader, from body to the list the insert loop walks, and with the
// comparison libraries into a std::vector<std::string>.
//
//   json_feed_bench [--domains N] [--rounds R] [DECODER...]
//   json_feed_bench --list
//
// DECODER is ours, nlohmann or simdjson (default: every one built in), or
// none (only the feed is generated). With --rounds 1 the body is generated
// straight into the decoder's input and decoded once, so that peak memory
// (see bench/feed/run-json) is that of one decoding over one body. --list
// names the decoders built in.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "feed/body.h"
#include "feed/json_reader.h"

#if DBUPDATE_BENCH_NLOHMANN
#include <nlohmann/json.hpp>
#endif
#if DBUPDATE_BENCH_SIMDJSON
#include <simdjson.h>
#endif

namespace {

using dbupdate::feed::Body;

// Pieces of the names phishing sites take: brands, lure words, free-hosting
// suffixes, top-level domains, and random-looking tokens.
constexpr std::string_view kBrands[] = {
    "paypal", "apple", "appleid", "amazon", "netflix", "microsoft", "office365", "outlook", "wellsfargo",
    "chase", "bankofamerica", "dhl", "usps", "fedex", "instagram", "facebook", "whatsapp", "coinbase",
    "binance", "metamask", "steam", "docusign", "dropbox", "adobe", "linkedin", "santander", "hsbc"};
constexpr std::string_view kLures[] = {"login", "secure", "verify", "account", "update", "support", "signin",
                                       "auth", "billing", "service", "confirm", "recovery", "wallet",
                                       "unlock", "alert", "helpdesk", "payment", "track", "delivery"};
constexpr std::string_view kHosting[] = {"web.app", "firebaseapp.com", "herokuapp.com", "000webhostapp.com",
                                         "weebly.com", "ngrok.io", "github.io", "blogspot.com",
                                         "netlify.app", "vercel.app", "glitch.me", "wixsite.com"};
constexpr std::string_view kTlds[] = {"com", "net", "org", "info", "xyz", "top", "online", "site", "co.uk",
                                      "ru", "app", "live", "club", "shop", "io", "cn", "com.br", "de"};

class Random {
 public:
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  template <typename T, std::size_t N>
  const T& pick(const T (&items)[N]) { return items[next() % N]; }
  std::string token(std::size_t length) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out.push_back(kChars[next() % 36]);
    return out;
  }

 private:
  std::uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

std::string make_domain(Random& random) {
  std::string d;
  switch (random.next() % 6) {
    case 0:
      d.append(random.pick(kBrands)).append("-").append(random.pick(kLures)).append("-");
      d.append(random.token(11)).append(".").append(random.pick(kTlds));
      break;
    case 1:
      d.append(random.pick(kLures)).append("-").append(random.pick(kBrands)).append("-");
      d.append(random.token(9 + random.next() % 8)).append(".").append(random.pick(kTlds));
      break;
    case 2:
      d.append("www.").append(random.pick(kBrands)).append(random.pick(kLures)).append(random.token(10));
      d.append(".").append(random.pick(kTlds));
      break;
    case 3:
      d.append(random.token(11 + random.next() % 10)).append("-").append(random.pick(kBrands)).append(".");
      d.append(random.pick(kHosting));
      break;
    case 4:
      d.append(random.pick(kBrands)).append(".").append(random.pick(kLures)).append("-");
      d.append(random.token(14)).append(".").append(random.pick(kTlds));
      break;
    default:
      d.append(random.pick(kLures)).append(".").append(random.pick(kBrands)).append(".com.");
      d.append(random.token(15)).append(".").append(random.pick(kTlds));
      break;
  }
  return d;
}

void append_or_exit(Body& body, std::string_view bytes) {
  if (auto appended = body.append(bytes); !appended) {
    std::fprintf(stderr, "generating the feed: %s\n", appended.error().c_str());
    std::exit(1);
  }
}

// The feed as the service sends it: one compact JSON array of strings, read
// into a body that grows the way the transport grows it.
Body generate_feed(std::size_t domains) {
  Random random;
  Body body;
  std::string chunk = "[";
  for (std::size_t i = 0; i < domains; ++i) {
    if (i > 0) chunk += ',';
    chunk += '"';
    chunk += make_domain(random);
    chunk += '"';
    if (chunk.size() > 16384) {
      append_or_exit(body, chunk);
      chunk.clear();
    }
  }
  chunk += ']';
  append_or_exit(body, chunk);
  return body;
}

// What each decoder hands back, kept alive until the process ends so that
// the peak memory includes it.
struct Outcome {
  std::size_t entries = 0;
  std::size_t text_bytes = 0;
};

template <typename List>
Outcome outcome_of(const List& list) {
  Outcome outcome{list.size(), 0};
  for (std::size_t i = 0; i < list.size(); ++i) outcome.text_bytes += std::string_view(list[i]).size();
  return outcome;
}

struct Decoder {
  std::string_view name;
  // Decodes `body` (taking it when it wants) and keeps the list in `keep`.
  std::function<Outcome(Body body, std::function<void()>& keep)> decode;
};

std::vector<Decoder> decoders() {
  std::vector<Decoder> all;
  all.push_back({"ours", [](Body body, std::function<void()>& keep) {
                   auto feed = dbupdate::feed::decode_domain_feed(std::move(body));
                   if (!feed) {
                     std::fprintf(stderr, "ours: %s\n", feed.error().text.c_str());
                     std::exit(1);
                   }
                   Outcome outcome = outcome_of(*feed);
                   auto kept = std::make_shared<dbupdate::feed::DomainFeed>(std::move(*feed));
                   keep = [kept] {};
                   return outcome;
                 }});
#if DBUPDATE_BENCH_NLOHMANN
  all.push_back({"nlohmann", [](Body body, std::function<void()>& keep) {
                   auto list = std::make_shared<std::vector<std::string>>(
                       nlohmann::json::parse(body.view()).get<std::vector<std::string>>());
                   keep = [list] {};
                   return outcome_of(*list);
                 }});
#endif
#if DBUPDATE_BENCH_SIMDJSON
  all.push_back({"simdjson", [](Body body, std::function<void()>& keep) {
                   simdjson::padded_string padded(body.view());
                   simdjson::ondemand::parser parser;
                   simdjson::ondemand::document document = parser.iterate(padded);
                   auto list = std::make_shared<std::vector<std::string>>();
                   for (auto element : document.get_array()) {
                     std::string_view text = element.get_string();
                     list->emplace_back(text);
                   }
                   keep = [list] {};
                   return outcome_of(*list);
                 }});
#endif
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t domains = 1'000'000;
  int rounds = 5;
  std::vector<std::string_view> wanted;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--domains" && i + 1 < argc) {
      domains = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--list") {
      for (const Decoder& decoder : decoders()) std::printf("%s\n", std::string(decoder.name).c_str());
      return 0;
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      wanted.push_back(arg);
    }
  }
  std::vector<Decoder> chosen;
  for (Decoder& decoder : decoders()) {
    if (wanted.empty() || std::find(wanted.begin(), wanted.end(), decoder.name) != wanted.end()) {
      chosen.push_back(std::move(decoder));
    }
  }

  Body generated = generate_feed(domains);
  const std::size_t body_size = generated.size();
  std::printf("feed: %zu domains, %zu bytes (%.1f MB)\n", domains, body_size, body_size / 1e6);
  if (chosen.empty()) return 0;

  std::printf("%-10s %10s %10s %12s\n", "decoder", "best MB/s", "mean MB/s", "entries");
  std::function<void()> keep;
  for (const Decoder& decoder : chosen) {
    double best = 0;
    double total_seconds = 0;
    Outcome outcome;
    for (int round = 0; round < rounds; ++round) {
      // One round of one decoder decodes the generated body itself: no copy.
      Body input = rounds == 1 && chosen.size() == 1 ? std::move(generated) : Body(generated.view());
      keep = nullptr;
      const auto start = std::chrono::steady_clock::now();
      outcome = decoder.decode(std::move(input), keep);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      total_seconds += seconds;
      best = std::max(best, body_size / 1e6 / seconds);
    }
    std::printf("%-10s %10.0f %10.0f %12zu  (%zu text bytes)\n", std::string(decoder.name).c_str(), best,
                body_size / 1e6 * rounds / total_seconds, outcome.entries, outcome.text_bytes);
  }
  return 0;
}
