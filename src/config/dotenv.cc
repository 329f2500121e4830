#include "config/dotenv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "base/utf8.h"

extern char** environ;

namespace dbupdate::config {

namespace {

constexpr std::size_t kMaxLineBytes = 65'535;

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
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
    std::string_view segment = line.substr(start, hash == std::string_view::npos ? std::string_view::npos : hash - start);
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

using ParsedValues = std::unordered_map<std::string, std::string>;

// Expands $NAME, ${NAME}, ${NAME and $NAME} against the entries parsed so far.
// A backslash before the "$" leaves the reference as literal text. A "(" right
// after the "$" also leaves the whole occurrence literal: "$(NAME)" is kept as
// written, so shell-style command text passes through untouched.
std::string expand_references(std::string_view text, const ParsedValues& parsed) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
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

    if (escaped) {
      out.append(occurrence.substr(1));
    } else if (parenthesis || name.empty()) {
      out.append(occurrence);
    } else if (auto found = parsed.find(std::string(name)); found != parsed.end()) {
      out.append(found->second);
    }
  }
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

std::string parse_value(std::string_view raw, const ParsedValues& parsed) {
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

}  // namespace

std::expected<DotenvEntries, Error> parse_dotenv(std::string_view content) {
  // Cut everything into lines first: an over-long line anywhere fails the
  // load before any line is interpreted.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t feed = content.find('\n', start);
    std::size_t end = feed == std::string_view::npos ? content.size() : feed;
    std::string_view line = content.substr(start, end - start);
    if (line.size() > kMaxLineBytes) return std::unexpected(Error{"line too long"});
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }

  DotenvEntries entries;
  ParsedValues parsed;
  std::unordered_map<std::string, std::size_t> position;
  for (std::size_t number = 0; number < lines.size(); ++number) {
    std::string_view line = lines[number];
    if (is_ignored_line(line)) continue;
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
      return std::unexpected(Error{"line " + std::to_string(number + 1) + ": no separator"});
    }

    std::string name(parse_name(text.substr(0, separator)));
    std::string value = parse_value(text.substr(separator + 1), parsed);
    parsed[name] = value;
    if (auto found = position.find(name); found != position.end()) {
      entries[found->second].second = std::move(value);
    } else {
      position.emplace(name, entries.size());
      entries.emplace_back(std::move(name), std::move(value));
    }
  }
  return entries;
}

void apply_dotenv(const DotenvEntries& entries) {
  std::unordered_set<std::string> present;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text = *entry;
    present.emplace(text.substr(0, text.find('=')));
  }
  for (const auto& [name, value] : entries) {
    if (present.contains(name)) continue;
    if (name.empty() || name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      continue;
    }
    (void)::setenv(name.c_str(), value.c_str(), 1);  // a refused name is skipped
  }
}

std::expected<void, Error> load_dotenv(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error{std::string("open: ") + std::strerror(errno)});
  std::string content;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      return std::unexpected(Error{std::string("read: ") + std::strerror(saved)});
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto entries = parse_dotenv(content);
  if (!entries) return std::unexpected(entries.error());
  apply_dotenv(*entries);
  return {};
}

}  // namespace dbupdate::config
