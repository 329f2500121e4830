// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the server shows the job's account of the table `phish` and of its own
// rights on it, and whether that is enough for the run's statements. These
// are the questions that a check asks in place of the run's statements: each
// is one SELECT, nothing is written and no table is locked.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace dbupdate::store {

namespace sql {
class Database;
}

struct PhishColumn {
  std::string name;
  bool auto_increment = false;
  // The account's own rights on the column as the server lists them, such
  // as "select,insert", whatever grant (or role) they come from.
  std::string privileges;
};

// The table as the account sees it.
struct TableFacts {
  std::string account;                  // CURRENT_USER(): user@host
  std::optional<std::string> database;  // DATABASE(); none when no database is selected
  std::vector<PhishColumn> columns;     // none when there is no table phish the account may see
};

// One right as information_schema lists it.
struct Grant {
  std::string grantee;    // 'user'@'host', or 'role'@'' and 'role'@'%' for a role
  std::string privilege;  // DELETE, ALTER or INSERT; on a database, any right
  // The name of the database grant it is part of, wildcards and all; none
  // for a right on all databases or on phish.
  std::optional<std::string> schema = std::nullopt;
};

// The rights that may let the account's statements through.
struct RightsFacts {
  std::vector<std::string> roles;  // the roles enabled at login, nested ones included
  // Every DELETE, ALTER and INSERT right that the account is shown, of
  // itself or of others, on all databases or on phish, and every right of
  // each database grant whose name matches the database.
  std::vector<Grant> grants;
};

// The questions, each one SELECT through the SQL layer; each fails with the
// SQL layer's text.
//
// SELECT CURRENT_USER(), DATABASE(), then the columns of phish from
// information_schema.COLUMNS.
std::expected<TableFacts, base::Error> describe_phish(sql::Database& database);
// The enabled roles from information_schema.ENABLED_ROLES.
std::expected<std::vector<std::string>, base::Error> enabled_roles(sql::Database& database);
// The DELETE, ALTER and INSERT rights from information_schema's
// USER_PRIVILEGES and TABLE_PRIVILEGES, and every right of SCHEMA_PRIVILEGES
// whose schema name matches the database as the server matches it (with its
// wildcards; in the letter case of the name unless the server's
// lower_case_table_names folds it, which information_schema's own
// comparisons ignore, as for the table's name).
std::expected<std::vector<Grant>, base::Error> grants_on_phish(sql::Database& database);

// What a look at the facts found.
struct Finding {
  enum class Level { ok, warning, failure };
  Level level = Level::ok;
  std::string text;  // empty when ok
};

// Whether the run's statements find their table: a database is selected,
// phish exists with an auto-increment column and the columns Domain,
// Reporter and Evidence (named without regard to case, as the server does).
// Failures: "no database selected: DATABASE is empty", "no table phish in
// database 'NAME' that the account may see", "table phish lacks the column
// Reporter, an auto-increment key" (each missing part named).
Finding judge_table(const TableFacts& table);

// Whether the account may run DELETE, ALTER and INSERT on phish: each is held
// when a grant of it to the account itself (CURRENT_USER()) or to one of its
// enabled roles is shown; INSERT also when the account may insert into all
// three columns. Of a grantee's database grants that match, the server takes
// the most specific one alone (a name without wildcards, else the one whose
// first % or last _ before it comes latest), and so does this; when two are
// as specific, a right counts only if both hold it. Failure: "the account 'u'@'h' lacks the right DELETE on
// phish" (every missing right named, in the run's order). With enabled roles
// a missing right is a warning instead, since information_schema does not
// show an account the rights of its roles.
Finding judge_rights(const TableFacts& table, const RightsFacts& rights);

}  // namespace dbupdate::store
