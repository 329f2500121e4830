// SPDX-License-Identifier: Apache-2.0
#include "store/sql/database.h"

#include <utility>

namespace dbupdate::store::sql {

namespace {

// Two tries with an idle or new connection, then one on a brand-new one.
constexpr int kTriesWithIdleConnections = 2;

// What the job sees of a failure: a bad connection that outlasted every
// attempt is the SQL layer's own failure; any other is the client's text.
base::Error user_error(mysql::ConnectionError failure) {
  if (failure.bad_connection) return base::Error{std::string(kBadConnection)};
  return std::move(failure.error);
}

}  // namespace

// Every connection of the handle shares one TLS context: the roots and keys
// are read on the first TLS handshake and kept for the run.
Database::Database(mysql::ConnectionParams params)
    : Database(std::move(params), [this] {
        if (!tls_context_) tls_context_ = mysql::make_tls_context(params_);
        return mysql::Connection::open(params_, tls_context_);
      }) {}

Database::Database(mysql::ConnectionParams params, Connector connector)
    : params_(std::move(params)), connector_(std::move(connector)) {}

Database::~Database() { close(); }

mysql::ConnectionResult<std::unique_ptr<mysql::Connection>> Database::take(Source source) {
  if (closed_) return mysql::failure(mysql::client_error(mysql::ErrorKind::database_closed));
  if (source == Source::idle_or_new && !idle_.empty()) {
    std::unique_ptr<mysql::Connection> connection = std::move(idle_.back());
    idle_.pop_back();
    connection->mark_reused();
    return connection;
  }
  return connector_();
}

void Database::put_back(std::unique_ptr<mysql::Connection> connection, bool bad) {
  if (bad || connection->is_closed() || closed_ || idle_.size() >= kMaxIdleConnections) {
    connection->quit();
    return;
  }
  idle_.push_back(std::move(connection));
}

template <typename T>
mysql::ConnectionResult<T> Database::attempt(Source source, const Run<T>& run) {
  auto connection = take(source);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto result = run(**connection);
  put_back(std::move(*connection), !result && result.error().bad_connection);
  return result;
}

template <typename Attempt>
auto Database::repeat_while_bad(const Attempt& try_once) {
  auto result = try_once(Source::idle_or_new);
  for (int i = 1; i < kTriesWithIdleConnections && !result && result.error().bad_connection; ++i) {
    result = try_once(Source::idle_or_new);
  }
  if (!result && result.error().bad_connection) result = try_once(Source::always_new);
  return result;
}

template <typename T>
std::expected<T, base::Error> Database::with_repetition(const Run<T>& run) {
  auto result = repeat_while_bad([&](Source source) { return attempt(source, run); });
  if (!result) return std::unexpected(user_error(std::move(result.error())));
  return std::move(*result);
}

std::expected<void, base::Error> Database::ping() {
  // Only the taking of the connection is repeated; the ping goes out once.
  auto connection = repeat_while_bad([this](Source source) { return take(source); });
  if (!connection) return std::unexpected(user_error(std::move(connection.error())));
  auto pinged = (*connection)->ping();
  put_back(std::move(*connection), !pinged && pinged.error().bad_connection);
  if (!pinged) return std::unexpected(user_error(std::move(pinged.error())));
  return {};
}

std::expected<std::uint64_t, base::Error> Database::execute(std::string_view statement) {
  return with_repetition(Run<std::uint64_t>([statement](mysql::Connection& c) { return c.execute(statement); }));
}

std::expected<std::uint64_t, base::Error> Database::execute(std::string_view statement, std::string_view parameter) {
  return with_repetition(Run<std::uint64_t>(
      [statement, parameter](mysql::Connection& c) { return c.execute_prepared(statement, parameter); }));
}

std::expected<mysql::Rows, base::Error> Database::select(std::string_view query) {
  return with_repetition(Run<mysql::Rows>([query](mysql::Connection& c) { return c.select(query); }));
}

void Database::close() {
  if (closed_) return;
  closed_ = true;
  for (auto& connection : idle_) connection->quit();
  idle_.clear();
}

}  // namespace dbupdate::store::sql
