// SPDX-License-Identifier: Apache-2.0
#pragma once

// The domain store: everything the job does with its MySQL database and the
// table `phish`. It is all the run sequence sees of the database; the SQL
// layer and the wire client sit beneath it.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "store/table_questions.h"

namespace dbupdate::trust {
class RunRoots;
}

namespace dbupdate::store {

// The outcome of one successful statement.
class StatementResult {
 public:
  explicit StatementResult(std::uint64_t affected_rows) : affected_rows_(affected_rows) {}

  // The affected-rows value of the server's OK reply, unsigned as the
  // server sends it. Cannot fail with this client; the run sequence still
  // treats a failure as fatal.
  std::expected<std::uint64_t, base::Error> rows_affected() const { return affected_rows_; }

 private:
  std::uint64_t affected_rows_;
};

using StatementOutcome = std::expected<StatementResult, base::Error>;

class DomainStore {
 public:
  // Reads the connection target ("user:pass@tcp(host:port)/database") and
  // creates the handle without contacting the server; its TLS connections
  // share the trusted roots the run parsed in `shared_roots` (which must
  // outlive the handle; none: parsed for the handle alone). Fails only when
  // the target cannot be read.
  static std::expected<std::unique_ptr<DomainStore>, base::Error> open(std::string_view connection_target,
                                                                       trust::RunRoots* shared_roots = nullptr);

  virtual ~DomainStore() = default;

  // Opens the first connection (connect and log in) and pings the server.
  virtual std::expected<void, base::Error> check_connection() = 0;

  // "DELETE FROM phish;"
  virtual StatementOutcome delete_all_rows() = 0;
  // "ALTER TABLE phish AUTO_INCREMENT = 0;"
  virtual StatementOutcome restart_numbering() = 0;
  // The two seed inserts, both sent before either outcome is looked at.
  virtual std::pair<StatementOutcome, StatementOutcome> insert_seed_rows() = 0;
  // "INSERT INTO phish (Domain) VALUES (?)" with `domain` bound unchanged.
  virtual StatementOutcome insert_domain(std::string_view domain) = 0;

  // The questions of a check, asked in place of the statements above
  // (table_questions.h): SELECTs only, nothing written or locked.
  virtual std::expected<TableFacts, base::Error> describe_table() = 0;
  virtual std::expected<RightsFacts, base::Error> read_rights() = 0;

  // Sends COM_QUIT on the idle connection and closes it. Safe to call twice.
  virtual void close() = 0;
};

}  // namespace dbupdate::store
