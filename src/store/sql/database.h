// SPDX-License-Identifier: Apache-2.0
#pragma once

// The SQL layer: a small pool of connections behind the database handle,
// and the repetition of a statement whose connection proved broken before
// the statement could take effect. Everything is called from one thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/mysql/connection.h"
#include "store/mysql/connection_target.h"

namespace dbupdate::store::sql {

// What a statement ends with when every attempt met a bad connection.
inline constexpr std::string_view kBadConnection = "bad connection";

// Idle connections kept for reuse.
inline constexpr std::size_t kMaxIdleConnections = 2;

class Database {
 public:
  // Makes a new, logged-in connection. The real one dials the server; tests
  // may count or script the attempts.
  using Connector = std::function<mysql::ConnectionResult<std::unique_ptr<mysql::Connection>>()>;

  // No connection is made here.
  explicit Database(mysql::ConnectionParams params);
  Database(mysql::ConnectionParams params, Connector connector);
  ~Database();

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Takes a connection (with the repetition below) and pings once on it.
  std::expected<void, base::Error> ping();

  // Runs a statement without parameters as one text command.
  std::expected<std::uint64_t, base::Error> execute(std::string_view statement);

  // Runs a statement with one text parameter, prepared on the server.
  std::expected<std::uint64_t, base::Error> execute(std::string_view statement, std::string_view parameter);

  // Runs a query without parameters as one text command and gives the
  // text rows of its answer; for questions that change nothing.
  std::expected<mysql::Rows, base::Error> select(std::string_view query);

  // COM_QUIT on every idle connection; later calls fail.
  void close();

 private:
  enum class Source { idle_or_new, always_new };
  template <typename T>
  using Run = std::function<mysql::ConnectionResult<T>(mysql::Connection&)>;

  mysql::ConnectionResult<std::unique_ptr<mysql::Connection>> take(Source source);
  void put_back(std::unique_ptr<mysql::Connection> connection, bool bad);
  template <typename T>
  mysql::ConnectionResult<T> attempt(Source source, const Run<T>& run);
  // `try_once(source)` up to twice with an idle or new connection, then
  // once on a brand-new one, for as long as it ends in a bad connection.
  template <typename Attempt>
  auto repeat_while_bad(const Attempt& try_once);
  template <typename T>
  std::expected<T, base::Error> with_repetition(const Run<T>& run);

  mysql::ConnectionParams params_;
  std::shared_ptr<mysql::TlsContext> tls_context_;
  Connector connector_;
  // Most recently returned last.
  std::vector<std::unique_ptr<mysql::Connection>> idle_;
  bool closed_ = false;
};

}  // namespace dbupdate::store::sql
