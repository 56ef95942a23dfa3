#pragma once
// SQLite for the whole system: a connection per call, the busy wait, a block that commits
// when the caller's work ends normally and rolls back when it raises, and rows copied out of
// the statement so that nothing points into a connection after it is closed.
//
// Threads: with_connection and the free functions may be called from several threads at
// once (each call has a connection of its own; the reuse cache is per thread). A Connection
// and its Statements belong to one thread at a time. SQLite's failures raise DatabaseError
// or one of its kinds below, with SQLite's message.

#include "tessaro/common/errors.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tessaro::sqlite {

// Any failure reported by SQLite. The message is SQLite's own text.
class DatabaseError : public Error {
 public:
  DatabaseError(const std::string& message, int code, int extended_code)
      : Error(message), code_(code), extended_code_(extended_code) {}
  // SQLite's primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...).
  [[nodiscard]] int code() const noexcept { return code_; }
  [[nodiscard]] int extended_code() const noexcept { return extended_code_; }
  [[nodiscard]] std::string_view kind() const noexcept override { return "DatabaseError"; }

 private:
  int code_;
  int extended_code_;
};

// A constraint refused the change (unique index, NOT NULL, primary key).
class IntegrityError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
  [[nodiscard]] std::string_view kind() const noexcept override { return "IntegrityError"; }
};

// The database could not do what was asked: busy after the wait, locked, I/O, bad SQL.
class OperationalError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
  [[nodiscard]] std::string_view kind() const noexcept override { return "OperationalError"; }
};

// One value of a result row or a bound parameter.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// One result row, owned: it stays valid after its statement and connection are gone.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  [[nodiscard]] std::size_t size() const noexcept { return values_.size(); }
  [[nodiscard]] const Value& at(std::size_t index) const;
  // The value of the named column; LookupError when the row has no such column.
  [[nodiscard]] const Value& operator[](std::string_view column) const;
  [[nodiscard]] bool is_null(std::string_view column) const;
  // A text column; null gives nullopt. Numbers are refused with TypeError.
  [[nodiscard]] std::optional<std::string> text(std::string_view column) const;
  // An integer column; TypeError for anything else, null included.
  [[nodiscard]] std::int64_t integer(std::string_view column) const;

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

class Connection;

// A prepared statement borrowed from its connection for one use. Destroying it resets the
// statement, so no read stays open on the connection.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::optional<std::string>& value);
  Statement& bind(int index, const Value& value);

  template <class... Params>
  Statement& bind_all(const Params&... params) {
    int index = 0;
    (bind(++index, params), ...);
    return *this;
  }

  // Advances; true when a row is ready to be read.
  bool step();
  [[nodiscard]] Row row() const;
  // Steps to the end and discards any rows.
  void run();
  std::optional<Row> fetch_one();
  std::vector<Row> fetch_all();

 private:
  friend class Connection;
  Statement(Connection* connection, sqlite3_stmt* statement, bool cached);

  Connection* connection_;
  sqlite3_stmt* statement_;
  bool cached_;
  mutable std::shared_ptr<const std::vector<std::string>> names_;
};

struct ConnectOptions {
  // How long a call waits for a lock that nobody releases: SQLITE_BUSY ("database is locked")
  // once the file has seen no commit for this long. While other connections keep committing,
  // the wait goes on, up to twelve times this in all, so that a caller is not failed only for
  // losing the race for the lock to busier processes.
  std::chrono::milliseconds busy_timeout{5000};
  // Keep the connection open after the call, in a small cache private to the calling thread
  // and process, for the next call on the same file. Every call still runs its own
  // transaction: a connection goes back to the cache only with no transaction open and no
  // statement active, and never after an error. A process that forks does not use its
  // parent's cached connections.
  bool reuse = false;
};

class Connection {
 public:
  // Opens (and creates, when missing) the database file and installs the busy wait of
  // `options` (see ConnectOptions::busy_timeout).
  static std::unique_ptr<Connection> open(const std::filesystem::path& path,
                                          const ConnectOptions& options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A prepared statement for `sql`, from this connection's statement cache.
  Statement prepare(std::string_view sql);
  // A prepared statement that is finalised after its use (for SQL built per call).
  Statement prepare_uncached(std::string_view sql);

  // Runs one statement with its parameters and returns the number of rows it changed.
  template <class... Params>
  std::int64_t run(std::string_view sql, const Params&... params) {
    auto statement = prepare(sql);
    statement.bind_all(params...);
    statement.run();
    return changes();
  }
  template <class... Params>
  std::optional<Row> query_one(std::string_view sql, const Params&... params) {
    auto statement = prepare(sql);
    statement.bind_all(params...);
    return statement.fetch_one();
  }
  template <class... Params>
  std::vector<Row> query_all(std::string_view sql, const Params&... params) {
    auto statement = prepare(sql);
    statement.bind_all(params...);
    return statement.fetch_all();
  }

  // Runs one or more statements without parameters, discarding rows.
  void exec(std::string_view sql);

  [[nodiscard]] std::int64_t changes() const noexcept;
  [[nodiscard]] bool in_transaction() const noexcept;
  void begin_immediate() { exec("BEGIN IMMEDIATE"); }
  void commit() { exec("COMMIT"); }
  // Rolls back the open transaction; does nothing when none is open.
  void rollback();
  // The most parameters one statement of this connection may bind.
  [[nodiscard]] int variable_limit() const noexcept;
  [[nodiscard]] sqlite3* handle() const noexcept { return db_; }

  // Raises the error that fits SQLite's last result on this connection.
  [[noreturn]] void raise_last_error(int result) const;

 private:
  explicit Connection(sqlite3* db);
  friend class Statement;
  void give_back(sqlite3_stmt* statement) noexcept;

  struct CachedStatement {
    std::string sql;
    std::size_t hash;
    sqlite3_stmt* statement;
    bool in_use;
  };
  struct BusyWait;
  sqlite3* db_;
  std::vector<CachedStatement> statements_;
  std::unique_ptr<BusyWait> busy_wait_;
};

namespace detail {

struct Lease {
  std::unique_ptr<Connection> connection;
  std::string key;
  dev_t device = 0;
  ino_t inode = 0;
  bool reuse = false;

  Lease() = default;
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) noexcept = default;
  ~Lease();
};

Lease acquire(const std::filesystem::path& path, const ConnectOptions& options);
// Commits an open transaction; when the commit fails, rolls back and raises its error.
void finish(Connection& connection);
// Gives a connection whose call ended normally back to the cache, or closes it.
void release(Lease& lease) noexcept;
// Rolls back whatever is open and closes the connection; used when the call raised.
void abandon(Lease& lease) noexcept;

}  // namespace detail

// Opens a connection, hands it to `body`, and when `body` returns commits an open
// transaction (rolling back and raising when that commit fails); when `body` raises, rolls
// back an open transaction and lets the error through unchanged. The connection is closed
// (or, with `reuse`, cached with nothing open) in every case. Nothing commits in a
// destructor.
template <class Body>
auto with_connection(const std::filesystem::path& path, const ConnectOptions& options, Body&& body)
    -> std::invoke_result_t<Body&, Connection&> {
  using Result = std::invoke_result_t<Body&, Connection&>;
  detail::Lease lease = detail::acquire(path, options);
  try {
    if constexpr (std::is_void_v<Result>) {
      body(*lease.connection);
      detail::finish(*lease.connection);
      detail::release(lease);
    } else {
      Result result = body(*lease.connection);
      detail::finish(*lease.connection);
      detail::release(lease);
      return result;
    }
  } catch (...) {
    detail::abandon(lease);
    throw;
  }
}

template <class Body>
auto with_connection(const std::filesystem::path& path, Body&& body) {
  return with_connection(path, ConnectOptions{}, std::forward<Body>(body));
}

// Creates `path` as an empty file with `mode` when it does not exist (so that SQLite, and
// the journal files it makes beside it, take that mode). Existing files are left alone.
void create_file_if_missing(const std::filesystem::path& path, mode_t mode);

// Creates `directory` and its missing ancestors, each new one with `mode`.
void create_directories(const std::filesystem::path& directory, mode_t mode);

// Closes the connections cached for the calling thread.
void clear_connection_cache() noexcept;

}  // namespace tessaro::sqlite
