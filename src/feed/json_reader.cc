// SPDX-License-Identifier: Apache-2.0
#include "feed/json_reader.h"

#include <bitset>
#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/number_text.h"
#include "base/outside_text.h"
#include "base/utf8.h"

namespace dbupdate::feed {

using base::Error;

namespace {

using Byte = unsigned char;

// Deeper nesting than this is refused, so that no input can make the
// decoder's own bookkeeping grow without bound.
constexpr std::size_t kMaxDepth = 10'000;

constexpr std::string_view kFeedSizeTarget = "the feed size (a signed 64-bit integer)";
constexpr std::string_view kDomainFeedTarget = "the domain feed (a list of texts)";
constexpr std::string_view kDomainEntryTarget = "a domain feed entry (a text)";

bool is_blank(Byte c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(Byte c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(Byte c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

const Byte* skip_blanks(const Byte* p, const Byte* end) {
  while (p != end && is_blank(*p)) ++p;
  return p;
}

// The offending byte in single quotes. A byte is shown as the character with
// its value as code point (0xEF shows as 'ï'); quotes, the backslash and
// characters that do not print are written as escapes.
std::string quote_byte(Byte c) {
  std::string out = "'";
  switch (c) {
    case '\'': out += "\\'"; break;
    case '"': out += '"'; break;
    case '\\': out += "\\\\"; break;
    default:
      if (base::is_control(c)) {
        base::append_control_escape(out, c);
      } else if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else if (c == 0xA0 || c == 0xAD) {
        // The no-break space and the soft hyphen do not print either.
        out += "\\u";
        base::append_hex(out, c, 4);
      } else {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
  }
  out += '\'';
  return out;
}

std::unexpected<Error> syntax_error(Byte c, std::string_view context) {
  std::string text = "invalid character ";
  text += quote_byte(c);
  text += ' ';
  text += context;
  return std::unexpected(Error{std::move(text)});
}

std::unexpected<Error> end_of_input() { return std::unexpected(Error{"unexpected end of JSON input"}); }

std::unexpected<Error> mismatch(std::string_view kind, std::string_view target) {
  std::string text = "cannot decode ";
  text += kind;
  text += " into ";
  text += target;
  return std::unexpected(Error{std::move(text)});
}

// The first byte of [p, end) that may end a run of plain string bytes in the
// syntax check: a quote, a backslash or a control character.
const Byte* find_string_stop(const Byte* p, const Byte* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_blank = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(chunk, below_blank), chunk);
    const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                                      control);
    const int mask = _mm_movemask_epi8(hits);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p != end && *p != '"' && *p != '\\' && *p >= 0x20) ++p;
  return p;
}

// The first byte of [p, end) that a string of a checked body cannot copy as
// it stands: a quote, a backslash or a byte of a multi-byte sequence.
const Byte* find_string_special(const Byte* p, const Byte* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash));
    const int mask = _mm_movemask_epi8(hits) | _mm_movemask_epi8(chunk);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p != end && *p != '"' && *p != '\\' && *p < 0x80) ++p;
  return p;
}

// What the syntax check learnt that the decoding can use.
struct SyntaxFacts {
  std::size_t top_array_elements = 0;  // elements of a top-level array
  Byte first_misfit = 0;  // first byte of its first element that is neither a string nor null
};

std::expected<void, Error> check_literal(const Byte*& p, const Byte* end, std::string_view word) {
  ++p;
  for (std::size_t i = 1; i < word.size(); ++i, ++p) {
    const Byte c = p != end ? *p : ' ';
    if (c != static_cast<Byte>(word[i])) {
      std::string context = "in literal ";
      context += word;
      context += " (expecting '";
      context += word[i];
      context += "')";
      return syntax_error(c, context);
    }
  }
  return {};
}

// Checks the string whose opening quote stands just before `p`; leaves `p`
// after the closing quote.
std::expected<void, Error> check_string(const Byte*& p, const Byte* end) {
  for (;;) {
    p = find_string_stop(p, end);
    if (p == end) return end_of_input();
    const Byte c = *p++;
    if (c == '"') return {};
    if (c != '\\') return syntax_error(c, "in string literal");
    // The end of the body counts as a blank, which no escape accepts.
    const Byte escape = p != end ? *p : ' ';
    switch (escape) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': ++p; break;
      case 'u':
        ++p;
        for (int i = 0; i < 4; ++i, ++p) {
          const Byte digit = p != end ? *p : ' ';
          if (!is_hex_digit(digit)) return syntax_error(digit, "in \\u hexadecimal character escape");
        }
        break;
      default: return syntax_error(escape, "in string escape code");
    }
  }
}

// Checks a number whose first byte ('-' or a digit) is at `p`; leaves `p`
// after it. The end of the body counts as a blank, which ends a number.
std::expected<void, Error> check_number(const Byte*& p, const Byte* end) {
  if (*p == '-') {
    ++p;
    const Byte c = p != end ? *p : ' ';
    if (!is_digit(c)) return syntax_error(c, "in numeric literal");
  }
  // No leading zeros: a 0 is the whole integer part.
  if (*p++ != '0') {
    while (p != end && is_digit(*p)) ++p;
  }
  if (p != end && *p == '.') {
    ++p;
    const Byte c = p != end ? *p : ' ';
    if (!is_digit(c)) return syntax_error(c, "after decimal point in numeric literal");
    while (p != end && is_digit(*p)) ++p;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    const Byte c = p != end ? *p : ' ';
    if (!is_digit(c)) return syntax_error(c, "in exponent of numeric literal");
    while (p != end && is_digit(*p)) ++p;
  }
  return {};
}

// The syntax check of a whole body: exactly one value, blanks around it.
std::expected<SyntaxFacts, Error> check_syntax(std::string_view body) {
  const Byte* p = reinterpret_cast<const Byte*>(body.data());
  const Byte* const end = p + body.size();
  SyntaxFacts facts;
  std::bitset<kMaxDepth> in_array;  // per open level: array, else object
  std::size_t depth = 0;

value:
  p = skip_blanks(p, end);
  if (p == end) return end_of_input();
  if (depth == 1 && in_array[0]) {
    ++facts.top_array_elements;
    if (facts.first_misfit == 0 && *p != '"' && *p != 'n') facts.first_misfit = *p;
  }
  switch (*p) {
    case '[':
    case '{': {
      const bool array = *p == '[';
      if (depth == kMaxDepth) return syntax_error(*p, "exceeded max depth");
      in_array[depth++] = array;
      p = skip_blanks(p + 1, end);
      if (p == end) return end_of_input();
      if (*p == (array ? ']' : '}')) {
        ++p;
        --depth;
        goto after_value;
      }
      if (array) goto value;
      goto key;
    }
    case '"':
      ++p;
      if (auto checked = check_string(p, end); !checked) return std::unexpected(std::move(checked.error()));
      goto after_value;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      if (auto checked = check_number(p, end); !checked) return std::unexpected(std::move(checked.error()));
      goto after_value;
    case 't':
    case 'f':
    case 'n': {
      const std::string_view word = *p == 't' ? "true" : *p == 'f' ? "false" : "null";
      if (auto checked = check_literal(p, end, word); !checked) return std::unexpected(std::move(checked.error()));
      goto after_value;
    }
    default: return syntax_error(*p, "looking for beginning of value");
  }

key:  // at the first non-blank byte where an object key must begin
  if (p == end) return end_of_input();
  if (*p != '"') return syntax_error(*p, "looking for beginning of object key string");
  ++p;
  if (auto checked = check_string(p, end); !checked) return std::unexpected(std::move(checked.error()));
  p = skip_blanks(p, end);
  if (p == end) return end_of_input();
  if (*p != ':') return syntax_error(*p, "after object key");
  ++p;
  goto value;

after_value:
  p = skip_blanks(p, end);
  if (depth == 0) {
    if (p != end) return syntax_error(*p, "after top-level value");
    return facts;
  }
  if (p == end) return end_of_input();
  if (in_array[depth - 1]) {
    if (*p == ',') {
      ++p;
      goto value;
    }
    if (*p != ']') return syntax_error(*p, "after array element");
  } else {
    if (*p == ',') {
      p = skip_blanks(p + 1, end);
      goto key;
    }
    if (*p != '}') return syntax_error(*p, "after object key:value pair");
  }
  ++p;
  --depth;
  goto after_value;
}

// Decoding, on a body whose syntax has been checked: every scan below may
// rely on the value being complete and well formed.

// The JSON kind of the value starting with `c`.
std::string_view kind_of(Byte c) {
  switch (c) {
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case '[': return "array";
    case '{': return "object";
    default: return "number";
  }
}

const Byte* skip_checked_string(const Byte* p) {  // p after the opening quote
  for (;;) {
    const Byte c = *p++;
    if (c == '"') return p;
    if (c == '\\') ++p;
  }
}

const Byte* skip_checked_number(const Byte* p, const Byte* end) {
  while (p != end && (is_digit(*p) || *p == '-' || *p == '+' || *p == '.' || *p == 'e' || *p == 'E')) ++p;
  return p;
}

// Length of the valid UTF-8 sequence at `p`, or 0 when the byte there starts
// none.
std::size_t utf8_sequence_length(const Byte* p, const Byte* end) {
  return base::decode_utf8(std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)))
      .length;
}

constexpr char32_t kReplacement = 0xFFFD;

unsigned hex_value(Byte c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// The code unit of a \uXXXX escape at `p`, or -1 when none stands there.
long escaped_unit(const Byte* p, const Byte* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  for (int i = 2; i < 6; ++i) {
    if (!is_hex_digit(p[i])) return -1;
  }
  return static_cast<long>((hex_value(p[2]) << 12) | (hex_value(p[3]) << 8) | (hex_value(p[4]) << 4) | hex_value(p[5]));
}

// Decoded text on its way into the arena, passed on in pieces so that a
// long text is never held twice.
class ArenaFill {
 public:
  static constexpr std::size_t kPiece = 64 * 1024;

  explicit ArenaFill(DomainFeed& feed) : feed_(feed) {}

  // Starts a text; false once the arena has failed to grow.
  bool begin() {
    if (!failure_) {
      if (auto start = feed_.begin_decoded()) start_ = *start;
      else failure_ = std::move(start.error());
    }
    return !failure_;
  }
  // Ends the text begun last and adds its entry.
  void end() {
    spill();
    if (!failure_) feed_.end_decoded(start_);
  }

  std::string& text() { return text_; }
  // Moves the text decoded so far into the arena.
  void spill() {
    append(text_);
    text_.clear();
  }
  // Puts `bytes` into the arena as they stand, after what was decoded so far.
  void put(std::string_view bytes) {
    spill();
    append(bytes);
  }
  // "out of memory" when the arena could not grow. Decoded texts take at
  // most three times their bytes in a body below 1 GiB, so the arena's own
  // limit is out of reach of the bodies the transport lets through.
  const std::optional<Error>& failure() const { return failure_; }

 private:
  void append(std::string_view bytes) {
    if (failure_ || bytes.empty()) return;
    if (auto appended = feed_.append_decoded(bytes); !appended) failure_ = std::move(appended.error());
  }

  DomainFeed& feed_;
  std::size_t start_ = 0;
  std::string text_;
  std::optional<Error> failure_;
};

// Decodes the rest of a checked string from `p` into `fill`: escapes turned
// into their characters, and each byte that is not part of valid UTF-8
// replaced by U+FFFD. Returns the position after the closing quote.
const Byte* decode_string_rest(const Byte* p, const Byte* end, ArenaFill& fill) {
  std::string& out = fill.text();
  for (;;) {
    if (out.size() >= ArenaFill::kPiece) fill.spill();
    const Byte* run = p;
    while (*p != '"' && *p != '\\' && *p < 0x80) ++p;
    const std::string_view plain(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (plain.size() >= ArenaFill::kPiece) fill.put(plain);
    else out.append(plain);
    const Byte c = *p;
    if (c == '"') return p + 1;
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence_length(p, end);
      if (length == 0) {
        base::append_utf8(out, kReplacement);
        ++p;
      } else {
        out.append(reinterpret_cast<const char*>(p), length);
        p += length;
      }
      continue;
    }
    // A backslash: the syntax check let only the known escapes through.
    const Byte escape = p[1];
    switch (escape) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        char32_t unit = static_cast<char32_t>(escaped_unit(p, end));
        p += 6;
        if (unit >= 0xD800 && unit < 0xE000) {
          // Only a high surrogate directly followed by an escaped low one
          // makes a character; anything else is replaced, and an escape that
          // follows and does not pair is decoded on its own.
          const long next = escaped_unit(p, end);
          if (unit < 0xDC00 && next >= 0xDC00 && next < 0xE000) {
            unit = 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char32_t>(next) - 0xDC00);
            p += 6;
          } else {
            unit = kReplacement;
          }
        }
        base::append_utf8(out, unit);
        continue;
      }
      default: out.push_back(static_cast<char>(escape)); break;  // " \ /
    }
    p += 2;
  }
}

// Adds the string whose opening quote stands just before `p` to `feed`, and
// returns the position after its closing quote. A string that needs no
// decoding stays in the body.
const Byte* add_string(DomainFeed& feed, ArenaFill& fill, const Byte* body, const Byte* p, const Byte* end) {
  const Byte* const start = p;
  for (;;) {
    p = find_string_special(p, end);
    if (*p == '"') {
      feed.add_from_body(static_cast<std::size_t>(start - body));
      return p + 1;
    }
    if (*p == '\\') break;
    const std::size_t length = utf8_sequence_length(p, end);
    if (length == 0) break;
    p += length;
  }
  if (!fill.begin()) return skip_checked_string(p);
  fill.put(std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start)));
  p = decode_string_rest(p, end, fill);
  fill.end();
  return p;
}

}  // namespace

std::expected<std::int64_t, Error> decode_feed_size(std::string_view body) {
  if (auto checked = check_syntax(body); !checked) return std::unexpected(std::move(checked.error()));
  const Byte* const end = reinterpret_cast<const Byte*>(body.data()) + body.size();
  const Byte* p = skip_blanks(reinterpret_cast<const Byte*>(body.data()), end);
  const Byte first = *p;
  if (first == 'n') return 0;
  if (first != '-' && !is_digit(first)) return mismatch(kind_of(first), kFeedSizeTarget);

  const Byte* const literal_end = skip_checked_number(p, end);
  const std::string_view literal(reinterpret_cast<const char*>(p), static_cast<std::size_t>(literal_end - p));
  std::int64_t value = 0;
  // A fraction or an exponent never fits, even when the value is whole.
  const bool integer = literal.find_first_of(".eE") == std::string_view::npos;
  const auto [stop, failure] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (!integer || failure != std::errc{} || stop != literal.data() + literal.size()) {
    std::string kind = "number ";
    kind += literal;
    return mismatch(kind, kFeedSizeTarget);
  }
  return value;
}

std::expected<DomainFeed, Error> decode_domain_feed(Body body) {
  const auto facts = check_syntax(body.view());
  if (!facts) return std::unexpected(facts.error());
  // Never reached from the transport, whose bodies stop at 1 GiB.
  if (body.size() >= DomainFeed::kMaxOffset) {
    return std::unexpected(Error{"response body too large for a domain feed"});
  }

  DomainFeed feed(std::move(body));
  const std::string_view text = feed.body();
  const Byte* const begin = reinterpret_cast<const Byte*>(text.data());
  const Byte* const end = begin + text.size();
  const Byte* p = skip_blanks(begin, end);
  if (*p == 'n') return feed;
  if (*p != '[') return mismatch(kind_of(*p), kDomainFeedTarget);

  // The syntax check has seen every element: a list that is refused for an
  // element of the wrong kind is refused before its entry table exists, so
  // that it costs no more than its body.
  if (facts->first_misfit != 0) return mismatch(kind_of(facts->first_misfit), kDomainEntryTarget);

  feed.reserve(facts->top_array_elements);
  ArenaFill fill(feed);
  p = skip_blanks(p + 1, end);
  if (*p == ']') return feed;
  for (;;) {
    p = skip_blanks(p, end);
    if (*p == '"') {
      p = add_string(feed, fill, begin, p + 1, end);
    } else {  // null, the one other kind left
      feed.add_empty();
      p += 4;
    }
    p = skip_blanks(p, end);
    if (*p++ == ']') break;
  }
  if (fill.failure()) return std::unexpected(*fill.failure());
  return feed;
}

}  // namespace dbupdate::feed
