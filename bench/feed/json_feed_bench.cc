// SPDX-License-Identifier: Apache-2.0
// Decodes a generated domain feed (1,000,000 domains) with our reader, from
// body to the list the insert loop walks, and with the comparison libraries
// into a std::vector<std::string>.
//
//   json_feed_bench [--feed ascii|realistic] [--domains N] [--rounds R] [DECODER...]
//   json_feed_bench --list
//
// The ascii feed is plain names only. The realistic one mixes in what real
// feeds hold: about 3% of the domains carry non-ASCII text (half of them as
// it stands in UTF-8, half written as \u escapes, surrogate pairs included),
// punycode names, and a few entries with quotes and backslashes.
//
// DECODER is ours (the job's list: offsets into the kept body), ours+strings
// (the same, then copied into a std::vector<std::string> like the others),
// nlohmann or simdjson (default: every one built in), or none (only the feed
// is generated). The body ends in blanks enough for simdjson's padding, so no
// decoder copies it inside the timed section. With --rounds 1 the body is
// generated straight into the decoder's input and decoded once, so that peak
// memory (see bench/feed/run-json) is that of one decoding over one body.
// --list names the decoders built in.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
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
    "paypal",  "apple",         "appleid", "amazon",   "netflix", "microsoft", "office365", "outlook",   "wellsfargo",
    "chase",   "bankofamerica", "dhl",     "usps",     "fedex",   "instagram", "facebook",  "whatsapp",  "coinbase",
    "binance", "metamask",      "steam",   "docusign", "dropbox", "adobe",     "linkedin",  "santander", "hsbc"};
constexpr std::string_view kLures[] = {"login", "secure",   "verify",  "account", "update",   "support", "signin",
                                       "auth",  "billing",  "service", "confirm", "recovery", "wallet",  "unlock",
                                       "alert", "helpdesk", "payment", "track",   "delivery"};
constexpr std::string_view kHosting[] = {"web.app",     "firebaseapp.com", "herokuapp.com", "000webhostapp.com",
                                         "weebly.com",  "ngrok.io",        "github.io",     "blogspot.com",
                                         "netlify.app", "vercel.app",      "glitch.me",     "wixsite.com"};
constexpr std::string_view kTlds[] = {"com", "net", "org",  "info", "xyz",  "top", "online", "site",   "co.uk",
                                      "ru",  "app", "live", "club", "shop", "io",  "cn",     "com.br", "de"};

class Random {
 public:
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  template <typename T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[next() % N];
  }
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

// Non-ASCII names as phishing feeds carry them: look-alike letters from
// other scripts inside brand names, names in other languages, and emoji
// (outside the basic plane, so that an escape takes a surrogate pair).
constexpr std::string_view kUnicodeNames[] = {
    "p\xD0\xB0ypal",             // Cyrillic a
    "\xD0\xB0pple",               // Cyrillic a
    "micr\xD0\xBEsoft",          // Cyrillic o
    "\xCE\xB1mazon",              // Greek alpha
    "b\xC3\xBC"
    "cher",           // u with diaeresis
    "stra\xC3\x9F"
    "e",           // sharp s
    "\xE9\x93\xB6\xE8\xA1\x8C",   // "bank" in Chinese
    "\xE3\x83\xAD\xE3\x82\xB0\xE3\x82\xA4\xE3\x83\xB3",  // "login" in Japanese katakana
    "secure\xF0\x9F\x94\x92",     // lock emoji
    "wallet\xF0\x9F\x92\xB0",     // money bag emoji
    "caf\xC3\xA9",
    "\xD1\x81\xD0\xB1\xD0\xB5\xD1\x80",  // Cyrillic
};

// Appends `utf8` as the body of a JSON string: quotes and backslashes
// escaped, and with `escape_non_ascii` every other character as \uXXXX
// (a surrogate pair above U+FFFF).
void append_json_text(std::string& out, std::string_view utf8, bool escape_non_ascii) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto unit = [&](unsigned value) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c < 0x80 || !escape_non_ascii) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    unsigned code_point = c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) code_point = (code_point << 6) | (utf8[i + k] & 0x3F);
    if (code_point >= 0x10000) {
      unit(0xD800 + ((code_point - 0x10000) >> 10));
      unit(0xDC00 + ((code_point - 0x10000) & 0x3FF));
    } else {
      unit(code_point);
    }
    i += length;
  }
}

enum class FeedKind { ascii, realistic };

// One domain of the realistic feed, as the text of a JSON string.
void append_realistic_domain(std::string& out, Random& random) {
  const std::uint64_t roll = random.next() % 1000;
  if (roll < 30) {
    // Non-ASCII text, every other one escaped.
    std::string name(random.pick(kUnicodeNames));
    name.append("-").append(random.pick(kLures)).append("-").append(random.token(6));
    name.append(".").append(random.pick(kTlds));
    append_json_text(out, name, roll % 2 == 0);
  } else if (roll < 60) {
    // Punycode, as registrars list internationalised names.
    out.append("xn--").append(random.token(8 + random.next() % 8)).append("-").append(random.token(4));
    out.append(".").append(random.pick(kTlds));
  } else if (roll < 65) {
    // Junk that reporters paste: a quote or a backslash inside the entry.
    std::string name = make_domain(random);
    name.insert(random.next() % name.size(), roll % 2 == 0 ? "\"" : "\\");
    append_json_text(out, name, false);
  } else {
    out.append(make_domain(random));
  }
}

void append_or_exit(Body& body, std::string_view bytes) {
  if (auto appended = body.append(bytes); !appended) {
    std::fprintf(stderr, "generating the feed: %s\n", appended.error().text.c_str());
    std::exit(1);
  }
}

// Blanks after the array, so that simdjson reads its padding from the body
// itself; trailing blanks are valid JSON for every decoder.
constexpr std::size_t kPadding = 64;

// The feed as the service sends it: one compact JSON array of strings, read
// into a body that grows the way the transport grows it.
Body generate_feed(FeedKind kind, std::size_t domains) {
  Random random;
  Body body;
  std::string chunk = "[";
  for (std::size_t i = 0; i < domains; ++i) {
    if (i > 0) chunk += ',';
    chunk += '"';
    if (kind == FeedKind::realistic) append_realistic_domain(chunk, random);
    else chunk += make_domain(random);
    chunk += '"';
    if (chunk.size() > 16384) {
      append_or_exit(body, chunk);
      chunk.clear();
    }
  }
  chunk += ']';
  chunk.append(kPadding, ' ');
  append_or_exit(body, chunk);
  return body;
}

// What each decoder hands back, kept alive until the process ends so that
// the peak memory includes it.
struct Outcome {
  std::size_t entries = 0;
  std::size_t text_bytes = 0;
  std::size_t non_ascii_entries = 0;
};

template <typename List>
Outcome outcome_of(const List& list) {
  Outcome outcome{list.size(), 0, 0};
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string_view text(list[i]);
    outcome.text_bytes += text.size();
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      ++outcome.non_ascii_entries;
    }
  }
  return outcome;
}

struct Decoder {
  std::string_view name;
  // Decodes `body` (taking it when it wants) and keeps the list in `keep`.
  std::function<void(Body body, std::shared_ptr<void>& keep)> decode;
  std::function<Outcome(const std::shared_ptr<void>& kept)> outcome;
};

dbupdate::feed::DomainFeed decode_ours(Body body) {
  auto feed = dbupdate::feed::decode_domain_feed(std::move(body));
  if (!feed) {
    std::fprintf(stderr, "ours: %s\n", feed.error().text.c_str());
    std::exit(1);
  }
  return std::move(*feed);
}

template <typename List>
Outcome outcome_of_kept(const std::shared_ptr<void>& kept) {
  return outcome_of(*static_cast<const List*>(kept.get()));
}

using Strings = std::vector<std::string>;

std::vector<Decoder> decoders() {
  std::vector<Decoder> all;
  all.push_back({"ours",
                 [](Body body, std::shared_ptr<void>& keep) {
                   keep = std::make_shared<dbupdate::feed::DomainFeed>(decode_ours(std::move(body)));
                 },
                 outcome_of_kept<dbupdate::feed::DomainFeed>});
  all.push_back({"ours+strings",
                 [](Body body, std::shared_ptr<void>& keep) {
                   const dbupdate::feed::DomainFeed feed = decode_ours(std::move(body));
                   auto list = std::make_shared<Strings>();
                   list->reserve(feed.size());
                   for (std::size_t i = 0; i < feed.size(); ++i) list->emplace_back(feed[i]);
                   keep = std::move(list);
                 },
                 outcome_of_kept<Strings>});
#if DBUPDATE_BENCH_NLOHMANN
  all.push_back({"nlohmann",
                 [](Body body, std::shared_ptr<void>& keep) {
                   keep = std::make_shared<Strings>(nlohmann::json::parse(body.view()).get<Strings>());
                 },
                 outcome_of_kept<Strings>});
#endif
#if DBUPDATE_BENCH_SIMDJSON
  all.push_back({"simdjson",
                 [](Body body, std::shared_ptr<void>& keep) {
                   // The body's trailing blanks are the padding: no copy.
                   simdjson::padded_string_view input(body.data(), body.size() - kPadding, body.size());
                   simdjson::ondemand::parser parser;
                   simdjson::ondemand::document document = parser.iterate(input);
                   auto list = std::make_shared<Strings>();
                   for (auto element : document.get_array()) {
                     std::string_view text = element.get_string();
                     list->emplace_back(text);
                   }
                   keep = std::move(list);
                 },
                 outcome_of_kept<Strings>});
#endif
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t domains = 1'000'000;
  int rounds = 5;
  FeedKind kind = FeedKind::ascii;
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
    } else if (arg == "--feed" && i + 1 < argc) {
      const std::string_view name = argv[++i];
      if (name != "ascii" && name != "realistic") {
        std::fprintf(stderr, "--feed takes ascii or realistic\n");
        return 2;
      }
      kind = name == "ascii" ? FeedKind::ascii : FeedKind::realistic;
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

  Body generated = generate_feed(kind, domains);
  const std::size_t body_size = generated.size();
  std::printf("feed: %zu domains, %zu bytes (%.1f MB), %s\n", domains, body_size, body_size / 1e6,
              kind == FeedKind::ascii ? "ascii" : "realistic");
  if (chosen.empty()) return 0;

  std::printf("%-13s %10s %10s %12s %12s %14s\n", "decoder", "best MB/s", "mean MB/s", "entries", "non-ASCII",
              "text bytes");
  for (const Decoder& decoder : chosen) {
    double best = 0;
    double total_seconds = 0;
    std::shared_ptr<void> keep;
    for (int round = 0; round < rounds; ++round) {
      // One round of one decoder decodes the generated body itself; other
      // runs copy it here, before the clock starts.
      Body input = rounds == 1 && chosen.size() == 1 ? std::move(generated) : Body(generated.view());
      keep = nullptr;
      const auto start = std::chrono::steady_clock::now();
      decoder.decode(std::move(input), keep);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      total_seconds += seconds;
      best = std::max(best, body_size / 1e6 / seconds);
    }
    const Outcome outcome = decoder.outcome(keep);
    std::printf("%-13s %10.0f %10.0f %12zu %12zu %14zu\n", std::string(decoder.name).c_str(), best,
                body_size / 1e6 * rounds / total_seconds, outcome.entries, outcome.non_ascii_entries,
                outcome.text_bytes);
  }
  return 0;
}
