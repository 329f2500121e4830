// SPDX-License-Identifier: Apache-2.0
// The file half of the metrics step (run-metrics, which runs as root after
// each run of dbupdate.service): the one program there that touches the
// metrics directory, so that no name on the way to it is looked up twice
// (see private_directory.h).
//
//   metrics-file last-success DIR NAME
//       prints the last-success time that DIR/NAME holds, 0 when there is
//       no DIR/NAME
//   metrics-file replace DIR NAME
//       makes standard input (at most 8192 bytes) the new DIR/NAME
//
// Exit status: 0 done; 1 refused or failed, nothing written (said why);
// 2 usage; 3 DIR does not exist or is not a directory (said so: nobody
// collects the metrics); 4 (last-success) DIR/NAME does not tell the time
// (said why: it is not a file of this writer).

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/regular_file.h"
#include "metrics/private_directory.h"

namespace {

using dbupdate::base::FileDescriptor;
using dbupdate::metrics::DirectoryNotOpened;

// What run-metrics writes is under 1.5 KiB.
constexpr std::size_t kFileLimit = 8192;
constexpr std::string_view kLastSuccess = "dbupdate_last_success_timestamp_seconds ";

enum Status { kDone = 0, kFailed = 1, kUsage = 2, kNoDirectory = 3, kNotKnown = 4 };

// The journal takes standard error; nothing is left to tell a failure to.
void say(const std::string& text) {
  const std::string line = "run-metrics: " + text + "\n";
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

// The value of the last line of `text` that is the last-success metric with
// digits after it, when it is a time as run-metrics writes one: no leading
// zero, at most 18 digits (the script's arithmetic is 64-bit).
std::optional<std::string_view> last_success_in(std::string_view text) {
  std::optional<std::string_view> last;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.starts_with(kLastSuccess)) continue;
    const std::string_view value = line.substr(kLastSuccess.size());
    if (!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos) last = value;
  }
  if (last && (last->size() > 18 || (last->size() > 1 && last->front() == '0'))) return std::nullopt;
  return last;
}

struct Opened {
  FileDescriptor directory;
  int status;
};

// The metrics directory, or the status to end with, having said why.
Opened open_metrics_directory(const std::string& path, const std::string& name) {
  auto directory = dbupdate::metrics::open_private_directory(path);
  if (!directory) {
    switch (directory.error().cause) {
      case DirectoryNotOpened::Cause::missing:
        say(path + " is not a directory: no metrics written");
        return {FileDescriptor(-1), kNoDirectory};
      case DirectoryNotOpened::Cause::refused:
        say(directory.error().text +
            ": no metrics written (a step that runs as root writes through no path "
            "that another user can change)");
        return {FileDescriptor(-1), kFailed};
      case DirectoryNotOpened::Cause::system:
        say(directory.error().text + ": no metrics written");
        return {FileDescriptor(-1), kFailed};
    }
  }
  struct stat facts{};
  if (::fstatat(directory->get(), name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(facts.st_mode)) {
    say(path + "/" + name + " is a directory: no metrics written");
    return {FileDescriptor(-1), kFailed};
  }
  return {std::move(*directory), kDone};
}

int print_last_success(const std::string& path, const std::string& name) {
  Opened opened = open_metrics_directory(path, name);
  if (opened.status != kDone) return opened.status;
  const std::string shown = path + "/" + name;
  const auto content = dbupdate::base::read_regular_file(name.c_str(), kFileLimit, opened.directory.get(),
                                                         dbupdate::base::FinalLink::refuse);
  std::string time = "0";
  if (!content) {
    using Cause = dbupdate::base::FileNotRead::Cause;
    const auto& why = content.error();
    if (why.cause == Cause::system && why.error == ENOENT && std::string_view(why.step) == "open") {
      // No old file: there never was a success.
    } else if (why.cause == Cause::not_regular || (why.cause == Cause::system && why.error == ELOOP)) {
      say(shown + " is not a regular file: the last-success time is not known");
      return kNotKnown;
    } else if (why.cause == Cause::too_large) {
      say(shown + " is larger than " + std::to_string(kFileLimit) +
          " bytes, not a file of this writer: the last-success time is not known");
      return kNotKnown;
    } else {
      say("cannot read " + shown + ": " + std::strerror(why.error) + ": the last-success time is not known");
      return kNotKnown;
    }
  } else {
    const auto kept = last_success_in(*content);
    if (!kept) {
      say(shown + " holds no last-success time: it is not known");
      return kNotKnown;
    }
    time = *kept;
  }
  time += "\n";
  if (::write(STDOUT_FILENO, time.data(), time.size()) != static_cast<ssize_t>(time.size())) {
    say(std::string("cannot write to standard output: ") + std::strerror(errno));
    return kFailed;
  }
  return kDone;
}

int replace(const std::string& path, const std::string& name) {
  // All of standard input first: the writer never meets a closed pipe.
  std::string content;
  char buffer[4096];
  while (content.size() <= kFileLimit) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      say(std::string("cannot read standard input: ") + std::strerror(errno) + ": no metrics written");
      return kFailed;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  if (content.size() > kFileLimit) {
    say("the new " + name + " would be larger than " + std::to_string(kFileLimit) + " bytes: no metrics written");
    return kFailed;
  }
  Opened opened = open_metrics_directory(path, name);
  if (opened.status != kDone) return opened.status;
  if (auto written = dbupdate::metrics::replace_file(opened.directory.get(), name, content); !written) {
    say("in " + path + ", " + written.error().text + ": no metrics written");
    return kFailed;
  }
  return kDone;
}

// One name: no "/", not "." or "..", not hidden (the temporary files are).
bool is_plain_name(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || !is_plain_name(argv[3])) {
    say("usage: metrics-file last-success|replace DIR NAME");
    return kUsage;
  }
  const std::string_view operation = argv[1];
  if (operation == "last-success") return print_last_success(argv[2], argv[3]);
  if (operation == "replace") return replace(argv[2], argv[3]);
  say("usage: metrics-file last-success|replace DIR NAME");
  return kUsage;
}
