// SPDX-License-Identifier: Apache-2.0
// What a check makes of the table and the rights that the server shows: a
// table of facts and the finding each must give.

#include "store/table_questions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dbupdate::store {
namespace {

using Level = Finding::Level;

std::vector<PhishColumn> schema_columns(std::string privileges = "select,insert,update,references") {
  return {{"id", true, privileges},
          {"Domain", false, privileges},
          {"Reporter", false, privileges},
          {"Evidence", false, privileges}};
}

TableFacts table_of(std::vector<PhishColumn> columns, std::optional<std::string> database = "phishdb") {
  return TableFacts{"job@%", std::move(database), std::move(columns)};
}

std::string shown(const Finding& finding) {
  switch (finding.level) {
    case Level::ok: return "ok";
    case Level::warning: return "warning: " + finding.text;
    case Level::failure: return finding.text;
  }
  return "?";
}

TEST(JudgeTable, NamesEachMissingPart) {
  struct Case {
    std::string name;
    TableFacts table;
    std::string finding;
  };
  std::vector<PhishColumn> lower = schema_columns();
  lower[1].name = "domain";
  const std::vector<Case> cases = {
      {"the schema's table", table_of(schema_columns()), "ok"},
      {"column names in another case", table_of(lower), "ok"},
      {"no database", table_of({}, std::nullopt), "no database selected: DATABASE is empty"},
      {"no table", table_of({}, "ph\x1b[2J"), "no table phish in database 'ph\\x1b[2J' that the account may see"},
      {"no key and no Reporter", table_of({{"id", false, ""}, {"Domain", false, ""}, {"Evidence", false, ""}}),
       "table phish lacks the column Reporter, an auto-increment key"},
      {"only a key", table_of({{"n", true, ""}}),
       "table phish lacks the column Domain, the column Reporter, the column Evidence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(judge_table(c.table)), c.finding);
  }
}

TEST(JudgeRights, FindsEachRightOfTheAccountOrItsRoles) {
  struct Case {
    std::string name;
    std::vector<PhishColumn> columns;
    RightsFacts rights;
    std::string finding;
  };
  const std::vector<Grant> all = {{"'job'@'%'", "DELETE"}, {"'job'@'%'", "ALTER"}, {"'job'@'%'", "INSERT"}};
  const auto without = [&](std::string_view privilege) {
    std::vector<Grant> grants;
    for (const Grant& g : all) {
      if (g.privilege != privilege) grants.push_back(g);
    }
    return grants;
  };
  const std::string no_insert = "select,update";
  const std::vector<Case> cases = {
      {"all three", schema_columns(no_insert), {{}, all}, "ok"},
      {"no DELETE",
       schema_columns(no_insert),
       {{}, without("DELETE")},
       "the account 'job'@'%' lacks the right DELETE on phish"},
      {"no ALTER",
       schema_columns(no_insert),
       {{}, without("ALTER")},
       "the account 'job'@'%' lacks the right ALTER on phish"},
      {"no INSERT",
       schema_columns(no_insert),
       {{}, without("INSERT")},
       "the account 'job'@'%' lacks the right INSERT on phish"},
      {"none, in the run's order",
       schema_columns(no_insert),
       {{}, {}},
       "the account 'job'@'%' lacks the rights DELETE, ALTER, INSERT on phish"},
      {"another account's rights do not count",
       schema_columns(no_insert),
       {{}, {{"'job'@'localhost'", "DELETE"}, {"'other'@'%'", "ALTER"}, {"'job'@'%'", "INSERT"}}},
       "the account 'job'@'%' lacks the rights DELETE, ALTER on phish"},
      {"INSERT on the three columns alone", schema_columns("select,insert"), {{}, without("INSERT")}, "ok"},
      {"INSERT on two of the three columns",
       {{"id", true, ""}, {"Domain", false, "insert"}, {"Reporter", false, "insert"}, {"Evidence", false, "select"}},
       {{}, without("INSERT")},
       "the account 'job'@'%' lacks the right INSERT on phish"},
      {"rights of an enabled role, as MariaDB and MySQL name it",
       schema_columns(no_insert),
       {{"loader", "nested"}, {{"'loader'@''", "DELETE"}, {"'nested'@'%'", "ALTER"}, {"'job'@'%'", "INSERT"}}},
       "ok"},
      {"a role whose rights the server does not show",
       schema_columns(no_insert),
       {{"loader"}, without("DELETE")},
       "warning: information_schema shows 'job'@'%' without the right DELETE on phish; its role loader may grant "
       "it, but the server does not show an account the rights of its roles"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(judge_rights(table_of(c.columns), c.rights)), c.finding);
  }
}

// Of the database grants whose names match, the server takes the rights of
// the most specific one alone: a name without wildcards, else the one whose
// first % (or last _ before it) comes latest. As MariaDB 10.11 decides it.
TEST(JudgeRights, TakesOnlyTheMostSpecificMatchingDatabaseGrant) {
  struct Case {
    std::string name;
    RightsFacts rights;
    std::string finding;
  };
  const auto on = [](std::string schema, std::vector<std::string> privileges, std::string grantee = "'job'@'%'") {
    std::vector<Grant> grants;
    for (std::string& privilege : privileges) grants.push_back({grantee, std::move(privilege), schema});
    return grants;
  };
  const auto both = [](std::vector<Grant> a, const std::vector<Grant>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return RightsFacts{{}, a};
  };
  const std::vector<std::string> three = {"DELETE", "ALTER", "INSERT"};
  const std::string none = "the account 'job'@'%' lacks the rights DELETE, ALTER, INSERT on phish";
  RightsFacts of_role = both(on("phishdb", {"SELECT"}), on("phish%", three, "'loader'@''"));
  of_role.roles = {"loader"};
  const std::vector<Case> cases = {
      {"the database's own grant without them, a wildcard one with them",
       both(on("phishdb", {"SELECT"}), on("phish%", three)), none},
      {"the database's own grant with them, a wildcard one without",
       both(on("phishdb", three), on("phish%", {"SELECT"})), "ok"},
      {"the later wildcard wins", both(on("p%", three), on("phish%", {"SELECT"})), none},
      {"the later wildcard wins, either way", both(on("p%", {"SELECT"}), on("phish%", three)), "ok"},
      {"an _ is scanned past, a % ends the name", both(on("phish%", three), on("phishd_", {"SELECT"})), none},
      {"an escaped wildcard is a letter", both(on("phish_d%", {"SELECT"}), on("phish\\_db", three)), "ok"},
      {"the grants of an enabled role count on their own", of_role, "ok"},
      {"a table grant adds to the database grant",
       both(on("phishdb", {"DELETE", "ALTER"}), {{"'job'@'%'", "INSERT", std::nullopt}}), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(judge_rights(table_of(schema_columns("select")), c.rights)), c.finding);
  }
}

}  // namespace
}  // namespace dbupdate::store
