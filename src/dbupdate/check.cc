// SPDX-License-Identifier: Apache-2.0
#include "dbupdate/check.h"

#include <memory>
#include <string>
#include <utility>

#include "config/settings.h"
#include "console/stream_kind.h"
#include "dbupdate/command_line.h"
#include "store/table_questions.h"

namespace dbupdate {

namespace {

constexpr std::string_view kDotenv = "settings file .env";
constexpr std::string_view kConnection = "database connection";
constexpr std::string_view kTable = "table phish";
constexpr std::string_view kRights = "rights on phish";
constexpr std::string_view kSizeRequest = "feed size request /v2/dbsize";
constexpr std::string_view kFeedSize = "feed size";
constexpr std::string_view kFeedRequest = "domain feed request /v2/all";

// The lines of the check, and whether one of them was a failure.
class Report {
 public:
  Report(console::Sinks& sinks, const PrintLine& print) : sinks_(sinks), print_(print) {}

  void ok(std::string_view what, std::string_view found = {}) {
    line(CheckLevel::ok, what, found.empty() ? std::string("ok") : "ok (" + std::string(found) + ")");
  }
  void warning(std::string_view what, std::string_view why) {
    line(CheckLevel::warning, what, "warning: " + std::string(why));
  }
  void failure(std::string_view what, std::string_view error) {
    failed_ = true;
    line(CheckLevel::failure, what, error);
  }
  void finding(std::string_view what, const store::Finding& finding) {
    switch (finding.level) {
      case store::Finding::Level::ok: ok(what); break;
      case store::Finding::Level::warning: warning(what, finding.text); break;
      case store::Finding::Level::failure: failure(what, finding.text); break;
    }
  }
  // A run prints the status and goes on whatever it is; so does the check,
  // with a warning for one that is not a success.
  void status(std::string_view what, long status, std::string_view found) {
    const std::string code = "status " + std::to_string(status);
    if (status >= 200 && status <= 299) {
      ok(what, found.empty() ? code : code + ", " + std::string(found));
    } else {
      warning(what, code + " is not a success; a run prints it and goes on");
    }
  }

  int exit_status() const { return failed_ ? 1 : 0; }

 private:
  void line(CheckLevel level, std::string_view what, std::string_view outcome) {
    std::string text(what);
    text += ": ";
    text += outcome;
    text += '\n';
    if (auto written = print_(text, level); !written) sinks_.fatal_stop(written.error().text);
  }

  console::Sinks& sinks_;
  const PrintLine& print_;
  bool failed_ = false;
};

void check_tables(store::DomainStore& store, Report& report) {
  auto table = store.describe_table();
  if (!table) {
    report.failure(kTable, table.error().text);
    return;
  }
  report.finding(kTable, store::judge_table(*table));
  // Without a database there is no phish to hold rights on.
  if (!table->database) return;
  auto rights = store.read_rights();
  if (!rights) {
    report.failure(kRights, rights.error().text);
    return;
  }
  report.finding(kRights, store::judge_rights(*table, *rights));
}

void check_database(const RunParts& parts, Report& report) {
  const config::ConnectionSettings settings = parts.read_settings();
  auto store = parts.open_store(config::connection_target(settings));
  if (!store) {
    report.failure(kConnection, store.error().text);
    return;
  }
  if (auto connected = (*store)->check_connection(); !connected) {
    report.failure(kConnection, connected.error().text);
  } else {
    report.ok(kConnection);
    check_tables(**store, report);
  }
  (*store)->close();
}

void check_feed(const RunParts& parts, Report& report) {
  auto size_response = parts.request_feed(feed::kFeedSizePath);
  if (!size_response) {
    // The other request would go the same way, through the same proxy and
    // TLS, and wait as long again.
    report.failure(kSizeRequest, size_response.error().text);
    return;
  }
  report.status(kSizeRequest, (*size_response)->status_code(), {});
  auto size = feed::read_feed_size(**size_response);
  (*size_response)->close_body();
  if (size) {
    report.ok(kFeedSize, std::to_string(*size));
  } else {
    report.failure(kFeedSize, size.error().text);
  }

  auto feed_response = parts.request_feed(feed::kDomainFeedPath);
  if (!feed_response) {
    report.failure(kFeedRequest, feed_response.error().text);
    return;
  }
  report.status(kFeedRequest, (*feed_response)->status_code(), "body not read");
  // The list itself is left unread: its connection goes with it.
  (*feed_response)->close_body();
}

}  // namespace

std::expected<void, base::Error> print_check_line(std::string_view line, CheckLevel level) {
  if (level == CheckLevel::ok || console::standard_streams().output != console::StreamKind::journal) {
    return write_to_standard_output(line);
  }
  const std::string_view prefix = level == CheckLevel::failure ? console::kJournalErrorPrefix
                                                               : console::kJournalWarningPrefix;
  return write_to_standard_output(std::string(prefix) + std::string(line));
}

int check(const RunParts& parts, const PrintLine& print) {
  Report report(parts.sinks, print);
  if (!parts.load_dotenv()) {
    // Nothing else can be tried: the settings, the proxy and the roots may
    // all come from the file.
    report.failure(kDotenv, "Error loading .env file");
    return report.exit_status();
  }
  report.ok(kDotenv);
  check_database(parts, report);
  check_feed(parts, report);
  return report.exit_status();
}

}  // namespace dbupdate
