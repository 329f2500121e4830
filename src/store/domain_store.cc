// SPDX-License-Identifier: Apache-2.0
#include "store/domain_store.h"

#include <utility>

#include "store/mysql/connection_target.h"
#include "store/seed_rows.h"
#include "store/sql/database.h"

namespace dbupdate::store {

namespace {

constexpr std::string_view kDeleteAllRows = "DELETE FROM phish;";
constexpr std::string_view kRestartNumbering = "ALTER TABLE phish AUTO_INCREMENT = 0;";
// No closing semicolon: it is prepared on the server, not sent as text.
constexpr std::string_view kInsertDomain = "INSERT INTO phish (Domain) VALUES (?)";

StatementOutcome outcome(std::expected<std::uint64_t, base::Error> count) {
  if (!count) return std::unexpected(std::move(count.error()));
  return StatementResult(*count);
}

class MysqlDomainStore final : public DomainStore {
 public:
  explicit MysqlDomainStore(mysql::ConnectionParams params) : database_(std::move(params)) {}

  std::expected<void, base::Error> check_connection() override { return database_.ping(); }
  StatementOutcome delete_all_rows() override { return outcome(database_.execute(kDeleteAllRows)); }
  StatementOutcome restart_numbering() override { return outcome(database_.execute(kRestartNumbering)); }
  std::pair<StatementOutcome, StatementOutcome> insert_seed_rows() override {
    StatementOutcome first = outcome(database_.execute(kFirstSeedRow));
    StatementOutcome second = outcome(database_.execute(kSecondSeedRow));
    return {std::move(first), std::move(second)};
  }
  StatementOutcome insert_domain(std::string_view domain) override {
    return outcome(database_.execute(kInsertDomain, domain));
  }
  std::expected<TableFacts, base::Error> describe_table() override { return describe_phish(database_); }
  std::expected<RightsFacts, base::Error> read_rights() override {
    auto roles = enabled_roles(database_);
    if (!roles) return std::unexpected(std::move(roles.error()));
    auto grants = grants_on_phish(database_);
    if (!grants) return std::unexpected(std::move(grants.error()));
    return RightsFacts{std::move(*roles), std::move(*grants)};
  }
  void close() override { database_.close(); }

 private:
  sql::Database database_;
};

}  // namespace

std::expected<std::unique_ptr<DomainStore>, base::Error> DomainStore::open(std::string_view connection_target,
                                                                           trust::RunRoots* shared_roots) {
  auto params = mysql::read_connection_target(connection_target);
  if (!params) return std::unexpected(std::move(params.error()));
  params->shared_roots = shared_roots;
  return std::make_unique<MysqlDomainStore>(std::move(*params));
}

}  // namespace dbupdate::store
