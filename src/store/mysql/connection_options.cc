// SPDX-License-Identifier: Apache-2.0
#include "store/mysql/connection_options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/outside_text.h"

namespace dbupdate::store::mysql {

namespace {

// Names and fixed-choice values in one spelling: ASCII lower case, "-" for "_".
std::string normalized(std::string_view text) {
  std::string out = base::ascii_lowercase(text);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// `problem` goes into the text unescaped, so callers pass fixed wording there and never the value
// that was refused.
std::unexpected<base::Error> refuse(std::string_view name, std::string_view problem) {
  // The name is the operator's own text, but it may hold anything: escaped
  // like any other text that did not come from this program.
  return std::unexpected(base::Error{"invalid DSN: connection option '" + base::escape_outside_text(name, 64) + "' " +
                                     std::string(problem)});
}

// The names must stand in normalized spelling, since lookups compare them with normalized input:
// VERIFY_CA arrives as "verify-ca". The array size must equal the number of rows, because a spare
// row would have an empty name and match an empty value.
constexpr std::array<std::pair<std::string_view, SslMode>, 5> kSslModes = {{
    {"disabled", SslMode::disabled},
    {"preferred", SslMode::preferred},
    {"required", SslMode::required},
    {"verify-ca", SslMode::verify_ca},
    {"verify-identity", SslMode::verify_identity},
}};

std::optional<SslMode> ssl_mode_of(std::string_view value) {
  const std::string v = normalized(value);
  for (const auto& [name, mode] : kSslModes) {
    if (v == name) return mode;
  }
  return std::nullopt;
}

std::optional<bool> flag_of(std::string_view value) {
  const std::string v = normalized(value);
  if (v == "true" || v == "1") return true;
  if (v == "false" || v == "0") return false;
  return std::nullopt;
}

// Six characters at most, so the parse cannot overflow; "086400" passes, while "0000030" is
// refused for its length.
std::optional<std::chrono::seconds> seconds_of(std::string_view value) {
  // Digits only: no sign, no unit, no blanks.
  if (value.empty() || value.size() > 6) return std::nullopt;
  long long n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // from_chars stops at the first non-digit without an error, so "30s" is caught by comparing
  // `end`. It also accepts a minus, and "-0" would pass the range check below, hence the look at
  // the first character.
  if (ec != std::errc{} || end != value.data() + value.size() || value.front() == '+' || value.front() == '-') {
    return std::nullopt;
  }
  if (n < 0 || n > kMaxTimeLimit.count()) return std::nullopt;
  return std::chrono::seconds(n);
}

enum class Kind { ssl_mode, path, flag, seconds };

// `path` is set for Kind::path rows and `seconds` for Kind::seconds rows; the reader dereferences
// them by kind without a null check. The other two kinds write to fixed fields, so a second flag
// option would need a member pointer of its own.
struct Option {
  std::string_view name;
  Kind kind;
  std::string ConnectionOptions::* path = nullptr;
  std::chrono::seconds ConnectionOptions::* seconds = nullptr;
};

constexpr std::array<Option, 10> kOptions = {{
    {"ssl-mode", Kind::ssl_mode},
    {"ssl-ca", Kind::path, &ConnectionOptions::ssl_ca},
    {"ssl-capath", Kind::path, &ConnectionOptions::ssl_capath},
    {"ssl-cert", Kind::path, &ConnectionOptions::ssl_cert},
    {"ssl-key", Kind::path, &ConnectionOptions::ssl_key},
    {"server-public-key-path", Kind::path, &ConnectionOptions::server_public_key_path},
    {"get-server-public-key", Kind::flag},
    {"connect-timeout", Kind::seconds, nullptr, &ConnectionOptions::connect_timeout},
    {"read-timeout", Kind::seconds, nullptr, &ConnectionOptions::read_timeout},
    {"write-timeout", Kind::seconds, nullptr, &ConnectionOptions::write_timeout},
}};

constexpr std::string_view kModeChoices = "must be one of disabled, preferred, required, verify-ca, verify-identity";
// Repeats the value of kMaxTimeLimit; the two must change together.
constexpr std::string_view kSecondsRule = "must be a whole number of seconds from 0 (none) to 86400";

}  // namespace

std::expected<ConnectionOptions, base::Error> read_connection_options(std::string_view text) {
  ConnectionOptions options;
  // Indexed like kOptions, so SSL_CA and ssl-ca count as the same option.
  std::array<bool, kOptions.size()> seen{};
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view item = text.substr(0, amp);
    // Without "&", amp + 1 would wrap to 0 and the loop would never end, so the last item empties
    // `text` explicitly.
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (item.empty()) continue;
    // The first "=" splits, so a value may hold more of them: "ssl-ca=/a=b" gives the path "/a=b".
    const std::size_t equals = item.find('=');
    const std::string_view raw_name = item.substr(0, equals);
    const std::string name = normalized(raw_name);
    std::size_t index = 0;
    while (index < kOptions.size() && kOptions[index].name != name) ++index;
    if (index == kOptions.size()) return refuse(raw_name, "is not supported");
    const Option& option = kOptions[index];
    // Must come before the value is cut out: with no "=", equals + 1 wraps to 0 and the name
    // itself would be taken as the value.
    if (equals == std::string_view::npos) return refuse(option.name, "needs a value (name=value)");
    if (std::exchange(seen[index], true)) return refuse(option.name, "is given twice");
    const std::string_view value = item.substr(equals + 1);
    switch (option.kind) {
      case Kind::ssl_mode: {
        const auto mode = ssl_mode_of(value);
        if (!mode) return refuse(option.name, kModeChoices);
        options.ssl_mode = *mode;
        break;
      }
      case Kind::path:
        // An empty string means "not given" in the checks after the loop, so it cannot be accepted
        // as a path.
        if (value.empty()) return refuse(option.name, "must name a file");
        // Kept byte for byte: unlike names and modes, a path is not normalized.
        options.*option.path = std::string(value);
        break;
      case Kind::flag: {
        const auto flag = flag_of(value);
        if (!flag) return refuse(option.name, "must be true or false");
        options.get_server_public_key = *flag;
        break;
      }
      case Kind::seconds: {
        const auto seconds = seconds_of(value);
        if (!seconds) return refuse(option.name, kSecondsRule);
        options.*option.seconds = *seconds;
        break;
      }
    }
  }

  // Settings that would be silently ignored are refused, so that no one
  // believes a check is made that is not.
  if (options.ssl_cert.empty() != options.ssl_key.empty()) {
    // Names the option that was given, not the absent one.
    return refuse(options.ssl_cert.empty() ? "ssl-key" : "ssl-cert", "needs ssl-cert and ssl-key together");
  }
  // Relies on the order of SslMode, from disabled up to verify_identity. The mode defaults to
  // disabled, so ssl-ca without any ssl-mode is refused too. Checked after the loop because the
  // items may come in any order.
  if (options.ssl_mode < SslMode::verify_ca) {
    if (!options.ssl_ca.empty()) return refuse("ssl-ca", "is used only with ssl-mode=verify-ca or verify-identity");
    if (!options.ssl_capath.empty()) {
      return refuse("ssl-capath", "is used only with ssl-mode=verify-ca or verify-identity");
    }
  }
  // Testing the certificate is enough, since the pair check above has ensured that the key is
  // present exactly when the certificate is.
  if (options.ssl_mode == SslMode::disabled && !options.ssl_cert.empty()) {
    return refuse("ssl-cert", "is used only with an ssl-mode that uses TLS (preferred or stricter)");
  }
  return options;
}

}  // namespace dbupdate::store::mysql
