// SPDX-License-Identifier: Apache-2.0
#pragma once

// A slow, plain model of the feed's JSON rules for differential fuzzing: a
// byte-at-a-time state machine for the syntax check, and a direct walk of a
// checked top-level array for the texts. It shares no code with the reader.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dbupdate::feed::reference {

inline std::string shown_byte(unsigned char c) {
  // Indexed by c - 7, so the order must follow the byte values 7 to 13.
  static const char* const kNamed[] = {"\\a", "\\b", "\\t", "\\n", "\\v", "\\f", "\\r"};
  const auto hex = [](unsigned value, int digits) {
    std::string out;
    for (int i = digits - 1; i >= 0; --i) out.push_back("0123456789abcdef"[(value >> (4 * i)) & 15]);
    return out;
  };
  std::string inner;
  if (c == '\'') inner = "\\'";
  else if (c == '\\') inner = "\\\\";
  else if (c >= 7 && c <= 13) inner = kNamed[c - 7];
  else if (c < 32 || c == 127) inner = "\\x" + hex(c, 2);
  else if (c < 128) inner = std::string(1, static_cast<char>(c));
  else if (c <= 0xA0 || c == 0xAD) inner = "\\u" + hex(c, 4);
  else inner = std::string{static_cast<char>(0xC0 + (c >> 6)), static_cast<char>(0x80 + (c & 63))};
  return "'" + inner + "'";
}

// Takes one byte per step. state_ says what the next byte may be, and levels_ remembers the open
// arrays and objects, so nesting needs no recursion. The first refused byte sets error_ and ends
// the check.
class Scanner {
 public:
  // The error text, or nothing when `body` is exactly one valid value.
  static std::optional<std::string> check(std::string_view body) {
    Scanner s;
    for (char c : body) {
      if (!s.step(static_cast<unsigned char>(c))) return s.error_;
    }
    if (s.done_) return std::nullopt;
    // A number or a word at top level is only known to be finished by the byte after it, so a
    // blank is fed in: "12" becomes done here. A lone "-" fails on that blank with "in numeric
    // literal", while an open string or array accepts it and falls through to the unexpected end.
    if (!s.step(' ')) return s.error_;
    if (s.done_) return std::nullopt;
    return std::string("unexpected end of JSON input");
  }

 private:
  // The two OrClose states hold only right after an opening bracket, where an empty array or
  // object may still close. kAfter follows a finished value or key, kTop a finished top-level
  // value.
  enum class State {
    kValue,
    kValueOrClose,
    kKeyOrClose,
    kKey,
    kAfter,
    kTop,
    kString,
    kEscape,
    kHex,
    kMinus,
    kInteger,
    kZero,
    kPoint,
    kFraction,
    kExponentMark,
    kExponentSign,
    kExponent,
    kWord
  };

  static bool blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

  bool fail(unsigned char c, const std::string& context) {
    error_ = "invalid character " + shown_byte(c) + " " + context;
    return false;
  }

  bool open(unsigned char c, char kind, State next) {
    levels_.push_back(kind);
    // Checked after the push, so 10000 open levels pass and the bracket that opens the next one is
    // the byte reported.
    if (levels_.size() > 10000) return fail(c, "exceeded max depth");
    state_ = next;
    return true;
  }

  // Needs an open level; callers get here only in states that an opening bracket led to. Closing
  // the outermost level sets done_ at once, without waiting for another byte.
  bool close() {
    levels_.pop_back();
    if (levels_.empty()) done_ = true;
    state_ = levels_.empty() ? State::kTop : State::kAfter;
    return true;
  }

  bool value(unsigned char c) {
    // Leaves state_ alone, so "[ ]" can still close after the blank.
    if (blank(c)) return true;
    switch (c) {
      case '[': return open(c, 'a', State::kValueOrClose);
      case '{': return open(c, 'k', State::kKeyOrClose);
      case '"': state_ = State::kString; return true;
      case '-': state_ = State::kMinus; return true;
      case '0': state_ = State::kZero; return true;
      case 't': word_ = "true"; break;
      case 'f': word_ = "false"; break;
      case 'n': word_ = "null"; break;
      default:
        if (digit(c)) {
          state_ = State::kInteger;
          return true;
        }
        return fail(c, "looking for beginning of value");
    }
    // The first letter has just been matched by the switch, so kWord goes on from the second.
    letter_ = 1;
    state_ = State::kWord;
    return true;
  }

  // Handles the byte after a value or key. Numbers have no closing byte of their own, so the
  // number states hand over the byte that ended them, and it must still be judged here: in "[1]"
  // the ']' both ends the number and closes the array.
  bool after(unsigned char c) {
    state_ = State::kAfter;  // also when a number ends here
    if (levels_.empty()) {
      done_ = true;
      state_ = State::kTop;
      // Runs the same byte again under kTop, which accepts only blanks. It cannot come back here,
      // as kTop does not call after().
      return step(c);
    }
    if (blank(c)) return true;
    // A reference, so the assignments below flip the entry on the stack between key and value.
    char& level = levels_.back();
    if (level == 'k') {
      if (c != ':') return fail(c, "after object key");
      level = 'v';
      state_ = State::kValue;
      return true;
    }
    if (level == 'v') {
      if (c == ',') {
        level = 'k';
        // Not kKeyOrClose: after a comma a key must follow, so {"a":1,} is refused at the brace.
        // Arrays likewise go to kValue, which refuses "[1,]".
        state_ = State::kKey;
        return true;
      }
      if (c == '}') return close();
      return fail(c, "after object key:value pair");
    }
    if (c == ',') {
      state_ = State::kValue;
      return true;
    }
    if (c == ']') return close();
    return fail(c, "after array element");
  }

  // Returns false only with error_ set by fail(), apart from the last line, which no listed state
  // reaches.
  bool step(unsigned char c) {
    switch (state_) {
      case State::kValue: return value(c);
      case State::kValueOrClose:
        if (c == ']') return close();
        return value(c);
      case State::kKeyOrClose:
        if (c == '}') return close();
        [[fallthrough]];
      case State::kKey:
        if (blank(c)) return true;
        if (c != '"') return fail(c, "looking for beginning of object key string");
        state_ = State::kString;
        return true;
      case State::kAfter: return after(c);
      case State::kTop:
        if (!blank(c)) return fail(c, "after top-level value");
        return true;
      // Bytes from 0x80 up pass unexamined: broken UTF-8 is no syntax error here, and text_at
      // replaces it later.
      case State::kString:
        if (c == '"') state_ = State::kAfter;
        else if (c == '\\') state_ = State::kEscape;
        else if (c < 0x20) return fail(c, "in string literal");
        return true;
      case State::kEscape:
        if (c == 'u') {
          hex_digits_ = 0;
          state_ = State::kHex;
          return true;
        }
        if (std::string_view("\"\\/bfnrt").find(static_cast<char>(c)) == std::string_view::npos) {
          return fail(c, "in string escape code");
        }
        state_ = State::kString;
        return true;
      case State::kHex:
        // Setting bit 0x20 folds 'A' to 'F' onto the lower-case letters.
        if (!digit(c) && !((c | 0x20) >= 'a' && (c | 0x20) <= 'f')) {
          return fail(c, "in \\u hexadecimal character escape");
        }
        if (++hex_digits_ == 4) state_ = State::kString;
        return true;
      case State::kMinus:
        if (c == '0') state_ = State::kZero;
        else if (digit(c)) state_ = State::kInteger;
        else return fail(c, "in numeric literal");
        return true;
      case State::kInteger:
        if (digit(c)) return true;
        [[fallthrough]];
      // No digit is taken after a leading zero, so "01" fails on the '1' with "after top-level
      // value".
      case State::kZero:
        if (c == '.') state_ = State::kPoint;
        else if (c == 'e' || c == 'E') state_ = State::kExponentMark;
        else return after(c);
        return true;
      case State::kPoint:
        if (!digit(c)) return fail(c, "after decimal point in numeric literal");
        state_ = State::kFraction;
        return true;
      case State::kFraction:
        if (digit(c)) return true;
        if (c == 'e' || c == 'E') {
          state_ = State::kExponentMark;
          return true;
        }
        return after(c);
      case State::kExponentMark:
        if (c == '+' || c == '-') {
          state_ = State::kExponentSign;
          return true;
        }
        // The sign is optional but a digit is not: "1e5" and "1e+5" pass, "1e" does not.
        [[fallthrough]];
      case State::kExponentSign:
        if (!digit(c)) return fail(c, "in exponent of numeric literal");
        state_ = State::kExponent;
        return true;
      case State::kExponent:
        if (digit(c)) return true;
        return after(c);
      case State::kWord:
        // letter_ stays below the word's length, since matching the last letter leaves this state.
        // "trux" gives "invalid character 'x' in literal true (expecting 'e')".
        if (c != static_cast<unsigned char>(word_[letter_])) {
          return fail(c, "in literal " + std::string(word_) + " (expecting '" + word_[letter_] + "')");
        }
        if (++letter_ == word_.size()) state_ = State::kAfter;
        return true;
    }
    return false;
  }

  State state_ = State::kValue;
  std::vector<char> levels_;  // 'a' array, 'k' object before a key's colon, 'v' after it
  bool done_ = false;
  std::string error_;
  std::string_view word_;
  std::size_t letter_ = 0;
  int hex_digits_ = 0;
};

// Expects a value up to 0x10FFFF that is no surrogate and does not check it; text_at replaces such
// values first. 0xFFFD becomes EF BF BD.
inline void put_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 63));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 63));
    out += static_cast<char>(0x80 | (cp & 63));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 63));
    out += static_cast<char>(0x80 | ((cp >> 6) & 63));
    out += static_cast<char>(0x80 | (cp & 63));
  }
}

// Decodes the string of a checked body whose opening quote is at `at`;
// leaves `at` after the closing quote. Multi-byte sequences are decoded by
// value and refused when overlong, a surrogate or past U+10FFFF.
inline std::string text_at(std::string_view body, std::size_t& at) {
  // Reads as 0 past the end, so looking ahead for a second escape or a continuation byte needs no
  // bounds check.
  const auto byte = [&](std::size_t i) -> unsigned {
    return i < body.size() ? static_cast<unsigned char>(body[i]) : 0;
  };
  const auto unit_at = [&](std::size_t i) -> long {
    if (byte(i) != '\\' || byte(i + 1) != 'u' || i + 6 > body.size()) return -1;
    return std::stol(std::string(body.substr(i + 2, 4)), nullptr, 16);
  };
  std::string out;
  ++at;
  // Only the closing quote leaves this loop, hence the need for a checked body.
  for (;;) {
    const unsigned c = byte(at);
    if (c == '"') {
      ++at;
      return out;
    }
    if (c == '\\') {
      const unsigned e = byte(at + 1);
      if (e == 'u') {
        long unit = unit_at(at);
        at += 6;
        if (unit >= 0xD800 && unit <= 0xDFFF) {
          const long low = unit_at(at);
          if (unit <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
            unit = 0x10000 + (unit - 0xD800) * 0x400 + (low - 0xDC00);
            at += 6;
          } else {
            unit = 0xFFFD;
          }
        }
        put_code_point(out, static_cast<std::uint32_t>(unit));
        continue;
      }
      // Paired by position. The lookup succeeds because the scanner admits only these letters and
      // 'u' after a backslash.
      const std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
      out += to[from.find(static_cast<char>(e))];
      at += 2;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++at;
      continue;
    }
    std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    std::uint32_t cp = length == 4 ? (c & 7) : length == 3 ? (c & 15) : (c & 31);
    bool valid = length != 0 && c < 0xF8;
    for (std::size_t i = 1; valid && i < length; ++i) {
      const unsigned next = byte(at + i);
      valid = (next & 0xC0) == 0x80;
      cp = (cp << 6) | (next & 63);
    }
    // The smallest code point that needs this length; anything below is overlong. C0 AF decodes to
    // 0x2F, under 0x80, and is refused.
    const std::uint32_t least = length == 4 ? 0x10000 : length == 3 ? 0x800 : 0x80;
    if (valid && (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
    if (valid) {
      out.append(body.substr(at, length));
      at += length;
    } else {
      put_code_point(out, 0xFFFD);
      // Moves on by one byte only, so the rest of a broken sequence is judged anew: E2 82 before
      // the closing quote gives two U+FFFD, and the quote still ends the string.
      ++at;
    }
  }
}

// The texts of a checked body whose value is an array of strings and nulls,
// or nothing when it holds anything else.
inline std::optional<std::vector<std::string>> texts(std::string_view body) {
  std::size_t at = body.find_first_not_of(" \t\r\n");
  // A top-level null also gives nothing here, although feed_mismatch accepts it.
  if (body[at] != '[') return std::nullopt;
  std::vector<std::string> out;
  ++at;
  for (;;) {
    at = body.find_first_not_of(" \t\r\n", at);
    const char c = body[at];
    if (c == ']') return out;
    // Commas can simply be skipped, as the syntax check has already settled where they stand.
    if (c == ',') {
      ++at;
      continue;
    }
    if (c == 'n') {
      // A null entry counts as an empty text, keeping the positions in line with the array.
      out.emplace_back();
      at += 4;
    } else if (c == '"') {
      out.push_back(text_at(body, at));
    } else {
      return std::nullopt;
    }
  }
}

// The kind word of the value that starts with `c`.
inline std::string kind_word(char c) {
  // Null has no word of its own and would come out as "number"; feed_mismatch deals with it before
  // calling.
  switch (c) {
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case '[': return "array";
    case '{': return "object";
    default: return "number";
  }
}

// The mismatch that decoding a checked body into the domain feed reports,
// or nothing when it fits: the top-level kind, else the first element that
// is neither a string nor null.
inline std::optional<std::string> feed_mismatch(std::string_view body) {
  std::size_t at = body.find_first_not_of(" \t\r\n");
  if (body[at] == 'n') return std::nullopt;
  if (body[at] != '[') return "cannot decode " + kind_word(body[at]) + " into the domain feed (a list of texts)";
  ++at;
  for (;;) {
    at = body.find_first_not_of(" \t\r\n", at);
    const char c = body[at];
    if (c == ']') return std::nullopt;
    if (c == ',') {
      ++at;
      continue;
    }
    // The decoded text is dropped; the call serves to move `at` past the string, whose content may
    // include brackets and commas.
    if (c == 'n') at += 4;
    else if (c == '"') text_at(body, at);
    else return "cannot decode " + kind_word(c) + " into a domain feed entry (a text)";
  }
}

}  // namespace dbupdate::feed::reference
