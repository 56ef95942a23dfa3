#pragma once
// MySQL and MariaDB through MariaDB Connector/C: a connection with its options, prepared
// statements with bound parameters only, rows read by column name and explicit
// transactions. Nothing commits or rolls back in a destructor; destructors only release.

#include "tessaro/common/datetime.h"
#include "tessaro/common/errors.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

struct st_mysql;
struct st_mysql_stmt;

namespace tessaro::mysql {

// The client library is loaded the first time a connection is opened, not when the program
// starts, so that a program that never opens a connection runs without it. It is opened by
// its soname, on the dynamic loader's search path, as a program linked to it would find it
// wherever the program is run from.
inline constexpr std::string_view CLIENT_LIBRARY = "libmariadb.so.3";
// The Debian package that installs CLIENT_LIBRARY.
inline constexpr std::string_view CLIENT_LIBRARY_PACKAGE = "libmariadb3";

// The client library could not be loaded; the message is the dynamic loader's.
class ClientLibraryError : public OsError {
 public:
  using OsError::OsError;
  [[nodiscard]] std::string_view kind() const noexcept override { return "ClientLibraryError"; }
};

// Loads the client library unless it is loaded already; safe to call from several threads.
// ClientLibraryError when it cannot be loaded. A failure is not remembered: the next call
// tries again.
void load_client_library();

namespace detail {
struct ClientApi;

// For tests: the loader opens `file` from the next load on, as if nothing were loaded yet.
// Connections already open keep the library they were opened with. Returns the file the
// loader opened before.
std::string set_client_library(std::string file);
}  // namespace detail

// An error that the client library or the server reported, with its own message.
class MySqlError : public Error {
 public:
  MySqlError(const std::string& message, unsigned error_number, std::string sqlstate)
      : Error(message), error_number_(error_number), sqlstate_(std::move(sqlstate)) {}
  // The client's or server's error number (2003 can't connect, 1045 access denied, ...).
  [[nodiscard]] unsigned error_number() const noexcept { return error_number_; }
  [[nodiscard]] const std::string& sqlstate() const noexcept { return sqlstate_; }
  [[nodiscard]] std::string_view kind() const noexcept override { return "MySqlError"; }

 private:
  unsigned error_number_;
  std::string sqlstate_;
};

// A date-time without zone, at microsecond precision.
struct DateTime {
  Microseconds value;
  bool operator==(const DateTime&) const = default;
};

// One bound parameter or one fetched value. Unsigned columns are read as int64; DECIMAL
// and every other type without a better form as text.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, DateTime>;
using Params = std::vector<Value>;

// One result row, owned.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}
  [[nodiscard]] std::size_t size() const noexcept { return values_.size(); }
  [[nodiscard]] const std::vector<std::string>& names() const noexcept { return *names_; }
  [[nodiscard]] const std::vector<Value>& values() const noexcept { return values_; }
  [[nodiscard]] const Value& at(std::size_t index) const;
  // The value of the named column, or nullptr when the row has no such column.
  [[nodiscard]] const Value* find(std::string_view column) const noexcept;
  // The value of the named column; KeyError when the row has no such column.
  [[nodiscard]] const Value& operator[](std::string_view column) const;

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

struct ConnectOptions {
  std::string host = {};
  unsigned port = 3306;
  std::string user = {};
  std::string password = {};
  std::string database = {};
  std::string charset = "utf8mb4";
  unsigned connect_timeout_seconds = 10;
  unsigned read_timeout_seconds = 60;
  unsigned write_timeout_seconds = 60;
  bool autocommit = false;
  // With a CA file the connection must use TLS and verifies the server's certificate and
  // host name; without one, verification is off, whatever the library's default.
  std::optional<std::string> ssl_ca = std::nullopt;
  // LOAD DATA LOCAL lets the server ask for any client file; off unless a caller needs it.
  bool allow_local_infile = false;
};

class Connection;

// A prepared statement of one connection.
class Statement {
 public:
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Runs the statement once with `params` (one per "?"). A statement that returns rows has
  // them all read into memory and returned; others return an empty list.
  std::vector<Row> execute(std::span<const Value> params);
  [[nodiscard]] std::uint64_t affected_rows() const noexcept;
  [[nodiscard]] std::uint64_t insert_id() const noexcept;
  [[nodiscard]] unsigned param_count() const noexcept { return param_count_; }

 private:
  friend class Connection;
  Statement(Connection& connection, st_mysql_stmt* stmt);
  std::vector<Row> run(std::span<const Value* const> params);
  // Runs the statement once per row with the server's bulk execution (parameter arrays);
  // false, with nothing sent, when the server lacks it or a column mixes kinds of values.
  bool run_bulk(std::span<const Params> rows);
  [[noreturn]] void raise() const;

  Connection& connection_;
  const detail::ClientApi& api_;
  st_mysql_stmt* stmt_;
  unsigned param_count_;
};

class Connection {
 public:
  // Opens a TCP connection with the options. MySqlError when the server cannot be
  // reached, refuses the login, the handshake times out or TLS verification fails.
  static std::unique_ptr<Connection> open(const ConnectOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A prepared statement for `sql` ("?" placeholders), kept for reuse on this connection.
  Statement& prepare(std::string_view sql);

  // Runs one statement; returns its rows (empty for statements without a result).
  std::vector<Row> execute(std::string_view sql, std::span<const Value> params = {});
  std::vector<Row> execute(std::string_view sql, std::initializer_list<Value> params) {
    return execute(sql, std::span<const Value>(params.begin(), params.size()));
  }
  std::optional<Row> query_one(std::string_view sql, std::initializer_list<Value> params = {});

  // Runs one statement for every parameter row. An "INSERT ... VALUES (...)" goes in chunks
  // of as many rows as fit in the server's max_allowed_packet, each by bulk execution where
  // the server offers it (MariaDB) and as one multi-row insert otherwise; anything else runs
  // once per row. Returns the rows changed.
  std::uint64_t execute_many(std::string_view sql, std::span<const Params> rows);

  // The id the last insert produced or reported (LAST_INSERT_ID(expr) included), 0 when none.
  [[nodiscard]] std::uint64_t last_insert_id() const noexcept { return last_insert_id_; }
  [[nodiscard]] std::uint64_t affected_rows() const noexcept { return affected_rows_; }

  void commit();
  void rollback();

  // The TLS cipher in use, or nullopt for a clear connection.
  [[nodiscard]] std::optional<std::string> tls_cipher() const;
  // True when the server takes parameter arrays in one execution (MariaDB 10.2 and later).
  [[nodiscard]] bool supports_bulk() const;
  // The server's max_allowed_packet, read once per connection.
  std::uint64_t max_allowed_packet();
  [[nodiscard]] st_mysql* handle() const noexcept { return mysql_; }

  [[noreturn]] void raise() const;

 private:
  Connection(st_mysql* mysql, const detail::ClientApi& api) : mysql_(mysql), api_(api) {}
  friend class Statement;

  st_mysql* mysql_;
  // The client library's functions, as loaded when the connection was opened.
  const detail::ClientApi& api_;
  std::unordered_map<std::string, std::unique_ptr<Statement>> statements_;
  std::optional<std::uint64_t> max_allowed_packet_;
  std::uint64_t last_insert_id_ = 0;
  std::uint64_t affected_rows_ = 0;
};

}  // namespace tessaro::mysql
