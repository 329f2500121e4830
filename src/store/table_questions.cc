// SPDX-License-Identifier: Apache-2.0
#include "store/table_questions.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "base/outside_text.h"
#include "store/sql/database.h"

namespace dbupdate::store {

namespace {

constexpr std::string_view kSession = "SELECT CURRENT_USER(), DATABASE()";
constexpr std::string_view kPhishColumns =
    "SELECT COLUMN_NAME, EXTRA, PRIVILEGES FROM information_schema.COLUMNS "
    "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'phish'";
// MariaDB gives one row of NULL when no role is enabled.
constexpr std::string_view kEnabledRoles =
    "SELECT ROLE_NAME FROM information_schema.ENABLED_ROLES WHERE ROLE_NAME IS NOT NULL";
// A schema grant's name may hold the wildcards _ and %, which LIKE reads as
// the server's grant matching does; every right of a matching schema grant
// is asked for, as the server takes only the most specific one. The
// comparisons of information_schema ignore the letter case, where the
// server's own of database and table names keep it unless its
// lower_case_table_names folds the names.
constexpr std::string_view kGrants =
    "SELECT GRANTEE, PRIVILEGE_TYPE, NULL FROM information_schema.USER_PRIVILEGES "
    "WHERE PRIVILEGE_TYPE IN ('DELETE', 'ALTER', 'INSERT') "
    "UNION ALL SELECT GRANTEE, PRIVILEGE_TYPE, TABLE_SCHEMA FROM information_schema.SCHEMA_PRIVILEGES "
    "WHERE DATABASE() LIKE TABLE_SCHEMA "
    "AND (@@lower_case_table_names <> 0 OR CAST(DATABASE() AS BINARY) LIKE CAST(TABLE_SCHEMA AS BINARY)) "
    "UNION ALL SELECT GRANTEE, PRIVILEGE_TYPE, NULL FROM information_schema.TABLE_PRIVILEGES "
    "WHERE PRIVILEGE_TYPE IN ('DELETE', 'ALTER', 'INSERT') AND TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'phish' "
    "AND (@@lower_case_table_names <> 0 OR (CAST(TABLE_SCHEMA AS BINARY) = CAST(DATABASE() AS BINARY) "
    "AND CAST(TABLE_NAME AS BINARY) = 'phish'))";

// The columns the run's statements name, and the rights they need, in the
// order the run uses them.
constexpr std::array<std::string_view, 3> kNamedColumns = {"Domain", "Reporter", "Evidence"};
constexpr std::array<std::string_view, 3> kNeededRights = {"DELETE", "ALTER", "INSERT"};

base::Error unexpected_answer(std::string_view query) {
  return base::Error{"the server's answer to \"" + std::string(query) + "\" has not the columns asked for"};
}

// Field `i` of `row`, empty for NULL.
std::string field(const mysql::TextRow& row, std::size_t i) { return row[i].value_or(std::string()); }

// "'user'@'host'", as information_schema writes a grantee, from "user@host".
std::string grantee_of(std::string_view account) {
  const std::size_t at = account.rfind('@');
  if (at == std::string_view::npos) return "'" + std::string(account) + "'@''";
  return "'" + std::string(account.substr(0, at)) + "'@'" + std::string(account.substr(at + 1)) + "'";
}

// How specific the database name of a grant is, as the server ranks the
// grants of a grantee that match a database to take the first: a name
// without wildcards above all, else the position of its first % or of its
// last _ before that (a \ makes the next character a letter), at most 127.
int specificity(std::string_view schema) {
  std::size_t wildcard = 0;
  for (std::size_t i = 0; i < schema.size(); ++i) {
    if (schema[i] == '\\' && i + 1 < schema.size()) {
      ++i;
    } else if (schema[i] == '_' || schema[i] == '%') {
      wildcard = i + 1;
      if (schema[i] == '%') break;
    }
  }
  return wildcard == 0 ? 128 : static_cast<int>(std::min<std::size_t>(wildcard, 127));
}

bool is_role_grantee(std::string_view grantee, std::string_view role) {
  const std::string prefix = "'" + std::string(role) + "'@";
  return grantee.starts_with(prefix);
}

// Whether `list` ("select,insert,update") names `privilege`.
bool lists(std::string_view list, std::string_view privilege) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (base::ascii_equal_ignoring_case(list.substr(0, comma), privilege)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

const PhishColumn* find_column(const TableFacts& table, std::string_view name) {
  for (const PhishColumn& column : table.columns) {
    if (base::ascii_equal_ignoring_case(column.name, name)) return &column;
  }
  return nullptr;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

std::expected<TableFacts, base::Error> describe_phish(sql::Database& database) {
  auto session = database.select(kSession);
  if (!session) return std::unexpected(std::move(session.error()));
  if (session->size() != 1 || (*session)[0].size() != 2) return std::unexpected(unexpected_answer(kSession));
  TableFacts table{field((*session)[0], 0), (*session)[0][1], {}};
  auto columns = database.select(kPhishColumns);
  if (!columns) return std::unexpected(std::move(columns.error()));
  for (const mysql::TextRow& row : *columns) {
    if (row.size() != 3) return std::unexpected(unexpected_answer(kPhishColumns));
    table.columns.push_back(PhishColumn{field(row, 0), lists(field(row, 1), "auto_increment"), field(row, 2)});
  }
  return table;
}

std::expected<std::vector<std::string>, base::Error> enabled_roles(sql::Database& database) {
  auto rows = database.select(kEnabledRoles);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::string> roles;
  for (const mysql::TextRow& row : *rows) {
    if (row.size() != 1) return std::unexpected(unexpected_answer(kEnabledRoles));
    roles.push_back(field(row, 0));
  }
  return roles;
}

std::expected<std::vector<Grant>, base::Error> grants_on_phish(sql::Database& database) {
  auto rows = database.select(kGrants);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<Grant> grants;
  for (const mysql::TextRow& row : *rows) {
    if (row.size() != 3) return std::unexpected(unexpected_answer(kGrants));
    grants.push_back(Grant{field(row, 0), field(row, 1), row[2]});
  }
  return grants;
}

Finding judge_table(const TableFacts& table) {
  if (!table.database) return Finding{Finding::Level::failure, "no database selected: DATABASE is empty"};
  if (table.columns.empty()) {
    return Finding{
        Finding::Level::failure,
        "no table phish in database '" + base::escape_outside_text(*table.database) + "' that the account may see"};
  }
  std::vector<std::string> missing;
  for (std::string_view name : kNamedColumns) {
    if (find_column(table, name) == nullptr) missing.push_back("the column " + std::string(name));
  }
  bool numbered = false;
  for (const PhishColumn& column : table.columns) numbered = numbered || column.auto_increment;
  if (!numbered) missing.emplace_back("an auto-increment key");
  if (missing.empty()) return {};
  return Finding{Finding::Level::failure, "table phish lacks " + joined(missing)};
}

Finding judge_rights(const TableFacts& table, const RightsFacts& rights) {
  const std::string account = grantee_of(table.account);
  const auto counts = [&](const std::string& grantee) {
    if (grantee == account) return true;
    for (const std::string& role : rights.roles) {
      if (is_role_grantee(grantee, role)) return true;
    }
    return false;
  };
  const auto grants_of = [&](const std::string& grantee, const std::optional<std::string>& schema,
                             std::string_view privilege) {
    for (const Grant& grant : rights.grants) {
      if (grant.grantee == grantee && grant.schema == schema &&
          base::ascii_equal_ignoring_case(grant.privilege, privilege))
        return true;
    }
    return false;
  };
  // Held by `grantee` on all databases or on phish, or by every one of its
  // most specific database grants.
  const auto held_by = [&](const std::string& grantee, std::string_view privilege) {
    if (grants_of(grantee, std::nullopt, privilege)) return true;
    int best = -1;
    for (const Grant& grant : rights.grants) {
      if (grant.grantee == grantee && grant.schema) best = std::max(best, specificity(*grant.schema));
    }
    if (best < 0) return false;
    for (const Grant& grant : rights.grants) {
      if (grant.grantee == grantee && grant.schema && specificity(*grant.schema) == best &&
          !grants_of(grantee, grant.schema, privilege))
        return false;
    }
    return true;
  };
  const auto held = [&](std::string_view privilege) {
    for (const Grant& grant : rights.grants) {
      if (counts(grant.grantee) && held_by(grant.grantee, privilege)) return true;
    }
    return false;
  };
  // A right on the columns alone is enough for the inserts, which name no
  // other column; the server lists the account's rights on each column
  // whichever grant or role they come from.
  const auto may_insert_into_columns = [&] {
    for (std::string_view name : kNamedColumns) {
      const PhishColumn* column = find_column(table, name);
      if (column == nullptr || !lists(column->privileges, "insert")) return false;
    }
    return true;
  };
  std::vector<std::string> missing;
  for (std::string_view privilege : kNeededRights) {
    if (held(privilege)) continue;
    if (privilege == "INSERT" && may_insert_into_columns()) continue;
    missing.emplace_back(privilege);
  }
  if (missing.empty()) return {};
  const std::string what = (missing.size() == 1 ? "the right " : "the rights ") + joined(missing);
  const std::string shown_account = base::escape_outside_text(account);
  if (rights.roles.empty()) {
    return Finding{Finding::Level::failure, "the account " + shown_account + " lacks " + what + " on phish"};
  }
  std::vector<std::string> roles;
  for (const std::string& role : rights.roles) roles.push_back(base::escape_outside_text(role));
  return Finding{Finding::Level::warning, "information_schema shows " + shown_account + " without " + what +
                                              " on phish; " + (roles.size() == 1 ? "its role " : "its roles ") +
                                              joined(roles) + " may grant " + (missing.size() == 1 ? "it" : "them") +
                                              ", but the server does not show an account the rights of its roles"};
}

}  // namespace dbupdate::store
