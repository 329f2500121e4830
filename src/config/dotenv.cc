// SPDX-License-Identifier: Apache-2.0
#include "config/dotenv.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/regular_file.h"
#include "base/utf8.h"

extern char** environ;

namespace dbupdate::config {

namespace {

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A line is skipped when, stripped of Unicode white space, it is empty or
// starts with "#". Only the leading side decides that.
bool is_ignored_line(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size()) {
    // An invalid byte counts as one character that is not white space.
    const base::Utf8Char c = base::decode_utf8(line.substr(at));
    if (c.length == 0 || !is_unicode_white_space(c.code_point)) return line[at] == '#';
    at += c.length;
  }
  return true;
}

bool is_toggling(std::string_view segment) {
  std::size_t doubles = 0;
  std::size_t singles = 0;
  for (char c : segment) {
    if (c == '"') ++doubles;
    if (c == '\'') ++singles;
  }
  return doubles == 1 || singles == 1;
}

// Drops "#" comments. A segment with a lone quote opens a quote and the next
// such segment closes it, so a "#" inside a quoted value survives, and so does
// the text after a stray apostrophe.
std::string remove_comment(std::string_view line) {
  if (line.find('#') == std::string_view::npos) return std::string(line);
  std::vector<std::string_view> retained;
  bool open_quote = false;
  std::size_t start = 0;
  while (true) {
    std::size_t hash = line.find('#', start);
    std::string_view segment = line.substr(start,
                                           hash == std::string_view::npos ? std::string_view::npos : hash - start);
    bool appended = false;
    if (is_toggling(segment)) {
      if (open_quote) {
        retained.push_back(segment);
        appended = true;
        open_quote = false;
      } else {
        open_quote = true;
      }
    }
    if (!appended && (retained.empty() || open_quote)) retained.push_back(segment);
    if (hash == std::string_view::npos) break;
    start = hash + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < retained.size(); ++i) {
    if (i > 0) out.push_back('#');
    out.append(retained[i]);
  }
  return out;
}

bool is_name_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::string_view parse_name(std::string_view part) {
  while (!part.empty() && is_name_blank(part.front())) part.remove_prefix(1);
  if (part.starts_with("export") && part.size() > 6 && is_name_blank(part[6])) {
    part.remove_prefix(6);
    while (!part.empty() && is_name_blank(part.front())) part.remove_prefix(1);
  }
  while (!part.empty() && is_name_blank(part.back())) part.remove_suffix(1);
  return part;
}

bool is_reference_name_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// The entries parsed so far, with an index from each name to its position
// in the list, so that each value is held once; names are looked up as
// string_view, without a copy.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
using EntryIndex = std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>>;

struct Parsed {
  DotenvEntries entries;
  EntryIndex index;

  std::string_view value_of(std::string_view name) const {
    const auto found = index.find(name);
    return found == index.end() ? std::string_view() : std::string_view(entries[found->second].second);
  }
};

// Expands $NAME, ${NAME}, ${NAME and $NAME} against the entries parsed so far.
// A backslash before the "$" leaves the reference as literal text. A "(" right
// after the "$" also leaves the whole occurrence literal: "$(NAME)" is kept as
// written, so shell-style command text passes through untouched. Fails, before
// it holds more, once the value would pass kDotenvValueLimit.
std::expected<std::string, Error> expand_references(std::string_view text, const Parsed& parsed) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const auto append = [&out](std::string_view piece) {
    if (out.size() + piece.size() > kDotenvValueLimit) return false;
    out.append(piece);
    return true;
  };
  while (i < text.size()) {
    bool escaped = text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '$';
    if (!escaped && text[i] != '$') {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t start = i;
    if (escaped) ++i;
    ++i;  // the "$"
    bool parenthesis = i < text.size() && text[i] == '(';
    if (parenthesis) ++i;
    if (i < text.size() && text[i] == '{') ++i;
    std::size_t name_start = i;
    while (i < text.size() && is_reference_name_char(text[i])) ++i;
    std::string_view name = text.substr(name_start, i - name_start);
    if (i < text.size() && text[i] == '}') ++i;
    std::string_view occurrence = text.substr(start, i - start);

    bool kept = true;
    if (escaped) {
      kept = append(occurrence.substr(1));
    } else if (parenthesis || name.empty()) {
      kept = append(occurrence);
    } else {
      kept = append(parsed.value_of(name));
    }
    if (!kept) return std::unexpected(Error{"value longer than the limit after expansion"});
  }
  if (out.size() > kDotenvValueLimit) return std::unexpected(Error{"value longer than the limit after expansion"});
  return out;
}

// One scan over backslash pairs, never overlapping; `replace` gives the text
// for a pair or nullopt to keep it.
template <typename Replace>
std::string rewrite_backslash_pairs(std::string_view text, Replace replace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      out.append(replace(text[i + 1]));
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::expected<std::string, Error> parse_value(std::string_view raw, const Parsed& parsed) {
  while (!raw.empty() && raw.front() == ' ') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == ' ') raw.remove_suffix(1);

  if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
    return std::string(raw.substr(1, raw.size() - 2));
  }
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    std::string_view inner = raw.substr(1, raw.size() - 2);
    std::string controls = rewrite_backslash_pairs(inner, [](char c) -> std::string {
      if (c == 'n') return "\n";
      if (c == 'r') return "\r";
      return std::string{'\\', c};
    });
    std::string unescaped = rewrite_backslash_pairs(controls, [](char c) -> std::string {
      if (c == '$') return "\\$";
      return std::string{c};
    });
    return expand_references(unescaped, parsed);
  }
  return expand_references(raw, parsed);
}

// Each line of `content` in turn, without its line feed and without a
// carriage return right before it or at the very end.
template <typename Visit>
auto for_each_line(std::string_view content, Visit visit) -> decltype(visit(content, std::size_t{})) {
  std::size_t start = 0;
  std::size_t number = 0;
  while (start < content.size()) {
    const std::size_t feed = content.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? content.size() : feed;
    std::string_view line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto visited = visit(line, ++number); !visited) return visited;
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  return {};
}

// True when some line, a carriage return counting, holds more than
// kDotenvLineLimit bytes before its line feed.
bool has_over_long_line(std::string_view content) {
  std::size_t length = 0;
  for (char c : content) {
    length = c == '\n' ? 0 : length + 1;
    if (length > kDotenvLineLimit) return true;
  }
  return false;
}

}  // namespace

std::expected<DotenvEntries, Error> parse_dotenv(std::string_view content) {
  // An over-long line anywhere fails the load before any line is interpreted.
  if (has_over_long_line(content)) return std::unexpected(Error{"line too long"});

  Parsed parsed;
  std::size_t expanded_total = 0;
  auto parse_line = [&](std::string_view line, std::size_t number) -> std::expected<void, Error> {
    if (is_ignored_line(line)) return {};
    std::string uncommented = remove_comment(line);
    std::string_view text = uncommented;

    std::size_t equals = text.find('=');
    std::size_t colon = text.find(':');
    std::size_t separator = std::string_view::npos;
    if (colon != std::string_view::npos && (equals == std::string_view::npos || colon < equals)) {
      separator = colon;
    } else {
      separator = equals;
    }
    if (separator == std::string_view::npos) {
      return std::unexpected(Error{"line " + std::to_string(number) + ": no separator"});
    }

    std::string name(parse_name(text.substr(0, separator)));
    auto value = parse_value(text.substr(separator + 1), parsed);
    if (!value) return std::unexpected(value.error());
    expanded_total += value->size();
    if (expanded_total > kDotenvValuesLimit) return std::unexpected(Error{"values longer than the limit"});
    if (auto found = parsed.index.find(name); found != parsed.index.end()) {
      parsed.entries[found->second].second = std::move(*value);
    } else {
      parsed.index.emplace(name, parsed.entries.size());
      parsed.entries.emplace_back(std::move(name), std::move(*value));
    }
    return {};
  };
  if (auto parsed_all = for_each_line(content, parse_line); !parsed_all) return std::unexpected(parsed_all.error());
  return std::move(parsed.entries);
}

void apply_dotenv(const DotenvEntries& entries) {
  // setenv scans and regrows the whole environment for each variable, which
  // for the many short settings a large file can hold costs time that grows
  // with the square of their number. So the new environment table is built
  // once: the variables present, then the file's new ones. Like setenv's
  // copies, the "NAME=value" texts live as long as the process; the table
  // itself is replaced at the next call. Both are left to the end of the
  // process on purpose: libraries read the environment in their own exit
  // handlers, after static destructors would have freed them.
  static auto& added_texts = *new std::vector<std::unique_ptr<char[]>>;
  static auto& table = *new std::vector<char*>;

  std::vector<char*> grown;
  std::unordered_set<std::string_view> present;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    present.emplace(text.substr(0, text.find('=')));
    grown.push_back(*entry);
  }
  const std::size_t before = grown.size();
  for (const auto& [name, value] : entries) {
    if (present.contains(name)) continue;
    // What setenv would refuse is skipped. A parsed name never holds "=".
    if (name.empty() || name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) continue;
    auto text = std::make_unique<char[]>(name.size() + value.size() + 2);
    std::memcpy(text.get(), name.data(), name.size());
    text[name.size()] = '=';
    std::memcpy(text.get() + name.size() + 1, value.data(), value.size());
    text[name.size() + 1 + value.size()] = '\0';
    grown.push_back(text.get());
    added_texts.push_back(std::move(text));
  }
  if (grown.size() == before) return;
  grown.push_back(nullptr);
  environ = grown.data();
  table.swap(grown);
}

namespace {

// The whole content of the regular file at `path`, within the file limit;
// the line limit is the parser's.
std::expected<std::string, Error> read_settings_file(const char* path) {
  auto content = base::read_regular_file(path, kDotenvFileLimit);
  if (content) return std::move(*content);
  const base::FileNotRead& why = content.error();
  switch (why.cause) {
    case base::FileNotRead::Cause::system:
      return std::unexpected(Error{std::string(why.step) + ": " + std::strerror(why.error)});
    case base::FileNotRead::Cause::not_regular: return std::unexpected(Error{"not a regular file"});
    case base::FileNotRead::Cause::too_large: break;
  }
  return std::unexpected(Error{"file larger than the limit"});
}

}  // namespace

std::expected<void, Error> load_dotenv(const char* path) {
  auto content = read_settings_file(path);
  if (!content) return std::unexpected(content.error());
  auto entries = parse_dotenv(*content);
  if (!entries) return std::unexpected(entries.error());
  apply_dotenv(*entries);
  return {};
}

}  // namespace dbupdate::config
