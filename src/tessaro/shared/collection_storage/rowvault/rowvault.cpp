/*
 * Implements the Cursor and Connection interfaces over a MySQL client connection, plus the
 * connection options, schema-version reading, and the repository's schema creation and checking.
 * Each execute buffers all returned rows in a deque, which fetchone then hands out front to back.
 * Statements written with "%s" placeholders are rewritten to "?" just before they run. The
 * repository opens every connection through connect_factory_, which defaults to _connect with a
 * copy of the settings.
 */
#include "tessaro/common/value.h"
#include "tessaro/shared/collection_storage/rowvault/rowvault_internal.h"

#include <nlohmann/json.hpp>

#include <deque>

namespace tessaro::rowvault {
namespace detail {
namespace {

// The client library takes "?" placeholders: "%s" becomes "?", "%%" becomes "%".
std::string placeholders(std::string_view statement) {
  // For "a LIKE '5%%' AND b = %s" this gives "a LIKE '5%' AND b = ?"; a '%' followed by any other
  // character, or at the end, is copied unchanged.
  std::string out;
  out.reserve(statement.size());
  for (std::size_t i = 0; i < statement.size(); ++i) {
    if (statement[i] == '%' && i + 1 < statement.size() &&
        (statement[i + 1] == 's' || statement[i + 1] == '%')) {
      out += statement[i + 1] == 's' ? '?' : '%';
      ++i;
    } else {
      out += statement[i];
    }
  }
  return out;
}

class MySqlCursor final : public Cursor {
 public:
  explicit MySqlCursor(mysql::Connection& connection) : connection_(connection) {}

  void execute(std::string_view statement, const Params& params) override {
    // Cleared first, so that a statement which throws leaves no rows from the previous one to
    // fetch.
    rows_.clear();
    auto rows = connection_.execute(placeholders(statement), params);
    rows_.assign(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    lastrowid_ = static_cast<std::int64_t>(connection_.last_insert_id());
  }

  void executemany(std::string_view statement, std::span<const Params> rows) override {
    // executemany yields no rows, so a fetchone after it returns nullopt.
    rows_.clear();
    connection_.execute_many(placeholders(statement), rows);
    lastrowid_ = static_cast<std::int64_t>(connection_.last_insert_id());
  }

  std::optional<FetchedRow> fetchone() override {
    if (rows_.empty()) return std::nullopt;
    FetchedRow row(std::move(rows_.front()));
    rows_.pop_front();
    return row;
  }

  [[nodiscard]] std::optional<std::int64_t> lastrowid() const override { return lastrowid_; }
  void close() override { rows_.clear(); }

 private:
  // Borrowed from the MySqlConnection that created the cursor, which owns it.
  mysql::Connection& connection_;
  std::deque<mysql::Row> rows_;
  std::optional<std::int64_t> lastrowid_;
};

class MySqlConnection final : public Connection {
 public:
  explicit MySqlConnection(std::unique_ptr<mysql::Connection> connection)
      : connection_(std::move(connection)) {}

  std::unique_ptr<Cursor> cursor() override {
    // After close() every call except close throws RuntimeError; closing again just resets an
    // empty pointer.
    if (!connection_) throw RuntimeError("connection is closed");
    return std::make_unique<MySqlCursor>(*connection_);
  }
  void commit() override {
    if (!connection_) throw RuntimeError("connection is closed");
    connection_->commit();
  }
  void rollback() override {
    if (!connection_) throw RuntimeError("connection is closed");
    connection_->rollback();
  }
  void close() override { connection_.reset(); }

 private:
  std::unique_ptr<mysql::Connection> connection_;
};

}  // namespace

mysql::ConnectOptions _connect_options(const MySqlSettings& settings) {
  // With autocommit off, statements take effect only on commit; the read and write timeouts are
  // fixed at 60 seconds.
  mysql::ConnectOptions options{
      .host = settings.host,
      .port = settings.port,
      .user = settings.user,
      .password = settings.password,
      .database = settings.database,
      .charset = "utf8mb4",
      .connect_timeout_seconds = settings.connect_timeout_seconds,
      .read_timeout_seconds = 60,
      .write_timeout_seconds = 60,
      .autocommit = false,
  };
  // An empty CA path counts as none.
  if (settings.ssl_ca && !settings.ssl_ca->empty()) options.ssl_ca = settings.ssl_ca;
  return options;
}

std::unique_ptr<Connection> _connect(const MySqlSettings& settings) {
  try {
    // A client library that cannot be loaded becomes MySqlClientMissingError, with the loader's
    // error nested as the cause.
    mysql::load_client_library();
  } catch (const mysql::ClientLibraryError&) {
    throw MySqlClientMissingError(
        "缺少 " + std::string(mysql::CLIENT_LIBRARY_PACKAGE) + " 依赖，无法连接采集数据 MySQL",
        std::current_exception());
  }
  return std::make_unique<MySqlConnection>(mysql::Connection::open(_connect_options(settings)));
}

// Reads the "schema_version" column of a named row or the first column of a positional row. A
// missing row, column or NULL gives nullopt; an integer is returned as is; a double or text goes
// through to_integer; any other type throws TypeError.
std::optional<std::int64_t> _schema_version(const std::optional<FetchedRow>& row) {
  if (!row) return std::nullopt;
  const Value* value = nullptr;
  if (const auto* named = std::get_if<mysql::Row>(&*row)) {
    value = named->find("schema_version");
  } else {
    const auto& positional = std::get<PositionalRow>(*row);
    if (!positional.empty()) value = &positional.front();
  }
  if (!value) return std::nullopt;
  return std::visit(
      [](const auto& v) -> std::optional<std::int64_t> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return v;
        } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::string>) {
          return to_integer(Json(v), "schema_version");
        } else {
          throw TypeError("schema_version must be a number or a text holding an integer");
        }
      },
      *value);
}

// A missing version prints as "None".
std::string _version_mismatch_message(const std::optional<std::int64_t>& stored) {
  return "采集数据 MySQL Schema 版本不匹配：需要 " + std::to_string(SCHEMA_VERSION) + "，实际 " +
         (stored ? std::to_string(*stored) : std::string("None"));
}

}  // namespace detail

// batch_size is clamped to at least 1, so 0 or -5 becomes 1.
MySqlCollectionRepository::MySqlCollectionRepository(MySqlCollectionRepositoryOptions options)
    : settings_(std::move(options.settings)),
      batch_size_(std::max<std::int64_t>(options.batch_size, 1)),
      connect_factory_(std::move(options.connect_factory)) {
  if (!connect_factory_) {
    connect_factory_ = [settings = settings_] { return detail::_connect(settings); };
  }
}

// Runs every schema statement, writes this module's version, then reads it back in the same
// transaction; a value that differs from SCHEMA_VERSION throws CollectionSchemaError.
void MySqlCollectionRepository::create_schema() const {
  auto connection = connect_factory_();
  detail::_in_transaction(*connection, [](Cursor& cursor) {
    for (const auto statement : SCHEMA_STATEMENTS) cursor.execute(statement);
    cursor.execute(detail::VERSION_INSERT,
                   {std::string(detail::SCHEMA_MODULE_NAME), static_cast<std::int64_t>(SCHEMA_VERSION)});
    cursor.execute(detail::VERSION_SELECT, {std::string(detail::SCHEMA_MODULE_NAME)});
    const auto stored = detail::_schema_version(cursor.fetchone());
    if (stored != SCHEMA_VERSION) throw CollectionSchemaError(detail::_version_mismatch_message(stored));
  });
}

// Reads the version outside any transaction. Any std::exception during the read is rethrown as
// CollectionSchemaError, with the cause nested, after a quiet close. The version is compared only
// after the connection is closed, so a mismatch is reported with nothing left open.
void MySqlCollectionRepository::check_schema() const {
  auto connection = connect_factory_();
  std::optional<std::int64_t> stored;
  try {
    auto cursor = connection->cursor();
    cursor->execute(detail::VERSION_SELECT, {std::string(detail::SCHEMA_MODULE_NAME)});
    auto row = cursor->fetchone();
    cursor->close();
    stored = detail::_schema_version(row);
  } catch (const std::exception&) {
    detail::_close_quietly(*connection);
    throw CollectionSchemaError("采集数据 MySQL Schema 尚未初始化或不可读", std::current_exception());
  }
  connection->close();
  if (stored != SCHEMA_VERSION) throw CollectionSchemaError(detail::_version_mismatch_message(stored));
}

}  // namespace tessaro::rowvault
