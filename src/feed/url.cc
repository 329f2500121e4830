// SPDX-License-Identifier: Apache-2.0
#include "feed/url.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/ascii.h"
#include "base/number_text.h"
#include "base/outside_text.h"
#include "base/utf8.h"

namespace dbupdate::feed {

namespace {

// Splits URL references into their parts, resolves one against another and writes them back as
// text. parse() cuts views out of the input and copies them, still percent-encoded, into a Url;
// only the scheme is changed, to lower case. A refusal carries a view of the offending piece,
// which parse_url_reference_or_refusal() turns into an offset, so the same text must be handed
// back when the message is built. Escaping waits until build_text(), which the four text methods
// share and which decides how much of the userinfo and the fragment is shown.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Callers check is_hex() first: a byte that is no digit and not in a-f falls through to the last
// line, which is right for A-F alone.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// A refusal while parsing: the quoted piece is a view into the text being
// parsed, turned into an offset once parsing ends.
struct Refused {
  std::string before;
  // nullopt when nothing is quoted; `before` is then the whole message.
  std::optional<std::string_view> piece;
  std::string after;
};

std::unexpected<Refused> refuse(std::string reason) { return std::unexpected(Refused{std::move(reason), {}, {}}); }
// `piece` must be a view into the text being parsed, because its offset is later found by
// subtracting pointers; a view of a copy would break that.
std::unexpected<Refused> refuse(std::string before, std::string_view piece, std::string after) {
  return std::unexpected(Refused{std::move(before), piece, std::move(after)});
}

// Every '%' must start an escape of two hexadecimal digits.
std::expected<void, Refused> check_escapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // The size is tested first, so neither digit is read past the end. In "a%4" the '%' is at 1
    // and 1 + 2 reaches the size 3: refused, and substr() clips the quoted piece to "%4".
    if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) {
      return refuse("invalid URL escape ", text.substr(i, 3), "");
    }
    // Skips the two digits; the loop's own step passes the '%'.
    i += 2;
  }
  return {};
}

// '%' is not accepted, so a host name outside brackets cannot carry escapes. A colon never gets
// here, since the caller cuts the host at the first one.
bool is_host_byte(unsigned char c) {
  if (c >= 0x80) return true;  // internationalised names are passed on as they are
  if (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c))) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=': return true;
    default: return false;
  }
}

// Fills the userinfo, host and port of `url`. Fields may already be set when it fails, so the
// caller has to discard `url` then.
std::expected<void, Refused> parse_authority(std::string_view authority, Url& url) {
  // The last '@' ends the userinfo, so the host is what follows it. "a@b@h" gives the userinfo
  // "a@b", which the loop below refuses for its inner '@'.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    url.has_userinfo = true;
    url.userinfo = std::string(userinfo);
    if (auto ok = check_escapes(userinfo); !ok) return ok;
    for (unsigned char c : userinfo) {
      if (c == '@' || c == '[' || c == ']') return refuse("invalid userinfo");
    }
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port_part;
  std::string_view port_piece;  // the port with its colon, as written
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    // A bracketed host is cut at ']' before any port is looked for, because its own colons would
    // be taken for the port's. "[::1]:8080" gives the host "[::1]", brackets kept, and the port
    // "8080".
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return refuse("missing ']' in host");
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return refuse("invalid port ", rest, " after host");
      has_port = true;
      port_part = rest.substr(1);
      port_piece = rest;
    }
    std::string_view inside = host.substr(1, host.size() - 2);
    if (inside.empty()) return refuse("invalid IPv6 host");
    // Goes by character alone; a zone such as "%eth0" is refused at its '%'.
    for (char c : inside) {
      if (!is_hex(c) && c != ':' && c != '.') return refuse("invalid IPv6 host");
    }
  } else {
    // The first colon starts the port, so "h:1:2" has the port part "1:2" and is refused for its
    // second colon.
    if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      has_port = true;
      port_part = authority.substr(colon + 1);
      port_piece = authority.substr(colon);
    }
    for (std::size_t i = 0; i < host.size(); ++i) {
      if (!is_host_byte(static_cast<unsigned char>(host[i]))) {
        return refuse("invalid character ", host.substr(i, 1), " in host name");
      }
    }
  }
  if (has_port) {
    // At most five digits, so a value that counts cannot overflow: 99999 fits easily. A longer run
    // may wrap around, but `valid` is already false by then.
    bool valid = port_part.size() <= 5;
    std::uint32_t value = 0;
    for (char c : port_part) {
      if (!is_digit(c)) valid = false;
      else value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // "h:" passes: its port is empty, the value stays 0, and port_or_default() later goes by the
    // scheme. 65536 has five digits but is refused here.
    if (!valid || value > 65535) return refuse("invalid port ", port_piece, " after host");
  }
  url.host = std::string(host);
  url.port = std::string(port_part);
  return {};
}

// The path with "." and ".." segments removed.
std::string remove_dot_segments(std::string_view input) {
  // Whole segments move from `input` to `output`, and ".." takes the last one back. "/a/b/../c"
  // builds "/a/b", drops "/b" and appends "/c": "/a/c". Each round shortens `input`, so the loop
  // ends.
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      // Two of the three characters go; the second slash stays to begin the next segment.
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      const std::size_t last = output.rfind('/');
      // With nothing left to take back, the output just stays empty, so "/../x" gives "/x" and
      // never climbs above the root.
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // The search skips a leading slash, which belongs to this segment; otherwise the length
      // would be 0 and the loop would never advance.
      const std::size_t next = input.find('/', input.front() == '/' ? 1 : 0);
      const std::size_t length = next == std::string_view::npos ? input.size() : next;
      output.append(input.substr(0, length));
      input.remove_prefix(length);
    }
  }
  return output;
}

// Replaces what follows the last slash of the base path: "/a/b" with "c" gives "/a/c". An empty
// base path after an authority counts as "/", so that the result does not run into the host.
std::string merge_paths(const Url& base, std::string_view reference_path) {
  if (base.has_authority && base.path.empty()) return "/" + std::string(reference_path);
  const std::size_t last = base.path.rfind('/');
  if (last == std::string::npos) return std::string(reference_path);
  return base.path.substr(0, last + 1) + std::string(reference_path);
}

// Bytes that may not stand in a request target as they are.
bool needs_escape(unsigned char c) {
  // '%' is not listed, so escapes already in the text are not escaped twice. Bytes from 0x7F up
  // are escaped one by one: the two bytes C3 A9 become "%C3%A9".
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}': return true;
    default: return false;
  }
}

void append_escaped(std::string& out, std::string_view text, bool escape_stray_percent) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A stray '%' is one without two hexadecimal digits after it: "5%" becomes "5%25", while "%41"
    // stays.
    const bool stray_percent = c == '%' && escape_stray_percent &&
                               (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2]));
    if (needs_escape(c) || stray_percent) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// What build_text() does with the userinfo: writes it as it is, puts "***" for all that follows
// its first colon, or leaves it out together with its '@'.
enum class UserInfo { keep, redact, drop };

std::string build_text(const Url& url, UserInfo userinfo, bool with_fragment) {
  std::string out;
  if (!url.scheme.empty()) out.append(url.scheme).push_back(':');
  if (url.has_authority) {
    out.append("//");
    if (url.has_userinfo && userinfo != UserInfo::drop) {
      const std::size_t colon = url.userinfo.find(':');
      if (userinfo == UserInfo::redact && colon != std::string::npos) {
        out.append(url.userinfo, 0, colon).append(":***");
      } else {
        out.append(url.userinfo);
      }
      out.push_back('@');
    }
    out.append(url.host);
    if (!url.port.empty()) out.append(":").append(url.port);
  } else if (url.path.starts_with("//")) {
    // Without an authority, a path that begins with "//" would be read back
    // as one.
    out.append("/.");
  }
  append_escaped(out, url.path, false);
  if (url.has_query) {
    out.push_back('?');
    // parse() does not check the escapes of a query, unlike those of the path and the fragment, so
    // stray percent signs are dealt with here.
    append_escaped(out, url.query, true);
  }
  if (with_fragment && url.has_fragment) {
    out.push_back('#');
    append_escaped(out, url.fragment, false);
  }
  return out;
}

// Characters that show nothing, or could be taken for something else, are
// escaped: C1 controls, blanks other than the space, format characters,
// line and paragraph separators, private use and non-characters.
bool is_invisible(char32_t c) {
  // The last test catches the final two code points of every plane, such as 0x1FFFE and 0x1FFFF.
  return (c >= 0x80 && c <= 0xA0) || c == 0xAD || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF ||
         (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFFF0 && c <= 0xFFFF) || c >= 0xF0000 || (c & 0xFFFE) == 0xFFFE;
}

}  // namespace

// "[::1]" gives "::1". The view points into `host` and is good only while this Url lives
// unchanged.
std::string_view Url::bare_host() const {
  std::string_view h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

// The comparisons are exact, which works because parse() lowercases the scheme. An unknown or
// missing scheme without a port gives an empty text.
std::string Url::port_or_default() const {
  if (!port.empty()) return port;
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  if (scheme == "socks5") return "1080";
  return "";
}

std::string Url::text() const { return build_text(*this, UserInfo::keep, true); }
std::string Url::redacted_text() const { return build_text(*this, UserInfo::redact, true); }
std::string Url::request_text() const { return build_text(*this, UserInfo::drop, false); }
std::string Url::referer_text() const { return build_text(*this, UserInfo::drop, true); }

namespace {

std::expected<Url, Refused> parse(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return refuse("invalid control character in URL");
  }
  Url url;
  std::string_view rest = text;

  // The fragment and the query are split off first: '#' and '?' end
  // everything before them.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    const std::string_view fragment = rest.substr(hash + 1);
    url.has_fragment = true;
    url.fragment = std::string(fragment);
    if (auto ok = check_escapes(fragment); !ok) return std::unexpected(std::move(ok.error()));
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.has_query = true;
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  // A colon ends a scheme only when no slash comes before it: "a/b:c" is a path, but "host:80/x"
  // has the scheme "host" and the path "80/x".
  if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
    const std::string_view candidate = rest.substr(0, colon);
    const bool before_slash = candidate.find('/') == std::string_view::npos;
    if (before_slash) {
      if (candidate.empty()) return refuse("missing protocol scheme");
      bool valid = is_alpha(candidate.front());
      for (char c : candidate) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') valid = false;
      }
      if (!valid) return refuse("first path segment in URL cannot contain colon");
      url.scheme = base::ascii_lowercase(candidate);
      rest.remove_prefix(colon + 1);
    }
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    url.has_authority = true;
    if (auto ok = parse_authority(authority, url); !ok) return std::unexpected(std::move(ok.error()));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (auto ok = check_escapes(rest); !ok) return std::unexpected(std::move(ok.error()));
  url.path = std::string(rest);
  return url;
}

}  // namespace

// `text` must be the one that was parsed: the offsets mean nothing in another, and substr() throws
// if it ends before the piece.
std::string UrlRefusal::reason(std::string_view text) const {
  if (!quotes_piece) return before;
  return before + quoted_text(text.substr(piece_at, piece_size)) + after;
}

std::string UrlRefusal::reason_hiding(std::string_view text, std::size_t hidden_at, std::size_t hidden_size) const {
  if (!quotes_piece) return before;
  const std::size_t piece_end = piece_at + piece_size;
  const std::size_t hidden_end = hidden_at + hidden_size;
  if (hidden_size == 0 || hidden_end <= piece_at || piece_end <= hidden_at) return reason(text);
  // Only the overlap is masked. A piece at 5 to 12 with 8 to 10 hidden shows its first three
  // bytes, "***", and its last two.
  const std::size_t from = std::max(piece_at, hidden_at);
  const std::size_t to = std::min(piece_end, hidden_end);
  const std::string shown = std::string(text.substr(piece_at, from - piece_at)) + "***" +
                            std::string(text.substr(to, piece_end - to));
  return before + quoted_text(shown) + after;
}

std::expected<Url, UrlRefusal> parse_url_reference_or_refusal(std::string_view text) {
  auto url = parse(text);
  if (url) return std::move(*url);
  Refused& refused = url.error();
  UrlRefusal refusal{std::move(refused.before), refused.piece.has_value(), 0, 0, std::move(refused.after)};
  if (refused.piece) {
    refusal.piece_at = static_cast<std::size_t>(refused.piece->data() - text.data());
    refusal.piece_size = refused.piece->size();
  }
  return std::unexpected(std::move(refusal));
}

std::expected<Url, base::Error> parse_url_reference(std::string_view text) {
  auto url = parse_url_reference_or_refusal(text);
  if (!url) return std::unexpected(base::Error{url.error().reason(text)});
  return std::move(*url);
}

Url resolve_reference(const Url& base, const Url& reference) {
  Url target;
  if (!reference.scheme.empty()) {
    target = reference;
    target.path = remove_dot_segments(reference.path);
  } else {
    if (reference.has_authority) {
      target = reference;
      target.path = remove_dot_segments(reference.path);
    } else {
      target.has_authority = base.has_authority;
      target.has_userinfo = base.has_userinfo;
      target.userinfo = base.userinfo;
      target.host = base.host;
      target.port = base.port;
      if (reference.path.empty()) {
        target.path = base.path;
        // Goes by the flag and not the text, so a bare "?" replaces the base's query with an empty
        // one.
        target.has_query = reference.has_query || base.has_query;
        target.query = reference.has_query ? reference.query : base.query;
      } else {
        target.path = reference.path.front() == '/' ? remove_dot_segments(reference.path)
                                                    : remove_dot_segments(merge_paths(base, reference.path));
        target.has_query = reference.has_query;
        target.query = reference.query;
      }
    }
    target.scheme = base.scheme;
  }
  // The base's fragment is never carried over, even for an empty reference.
  target.has_fragment = reference.has_fragment;
  target.fragment = reference.fragment;
  return target;
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (base::is_control(c)) {
        base::append_control_escape(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const auto [length, code_point] = base::decode_utf8(text.substr(i));
    // Length 0 means no valid UTF-8 starts here. Just one byte is escaped, so reading can pick up
    // again at the next.
    if (length == 0) {
      out.append("\\x");
      base::append_hex(out, c, 2);
      ++i;
    } else if (is_invisible(code_point)) {
      const bool wide = code_point > 0xFFFF;
      out.append(wide ? "\\U" : "\\u");
      base::append_hex(out, static_cast<std::uint32_t>(code_point), wide ? 8 : 4);
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  out.push_back('"');
  return out;
}

// Decodes once: "%2541" gives "%41". A malformed escape stays as written and '+' is not turned
// into a space. The result may hold any byte, including the control characters that parse()
// refuses when unescaped.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace dbupdate::feed
