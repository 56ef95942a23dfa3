#pragma once
// The MySQL repository of shared collection storage: stores one parsed collection document
// per source job in one transaction and owns the storage schema version. Holds only its
// configuration; every operation opens its own connection and closes it before returning.

#include "tessaro/common/errors.h"
#include "tessaro/common/mysql.h"
#include "tessaro/shared/collection_storage/config.h"
#include "tessaro/shared/collection_storage/models.h"
#include "tessaro/shared/collection_storage/schema.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessaro::rowvault {

using host::MySqlSettings;
using host::ParsedCollection;
using host::SCHEMA_STATEMENTS;
using host::SCHEMA_VERSION;

// The collection tables are missing, unreadable or of another version. `cause()` is the
// error it replaced, or null.
class CollectionSchemaError : public RuntimeError {
 public:
  explicit CollectionSchemaError(const std::string& message, std::exception_ptr cause = nullptr)
      : RuntimeError(message), cause_(std::move(cause)) {}
  [[nodiscard]] const std::exception_ptr& cause() const noexcept { return cause_; }
  [[nodiscard]] std::string_view kind() const noexcept override { return "CollectionSchemaError"; }

 private:
  std::exception_ptr cause_;
};

// The MySQL client library is not installed: a runtime error whose `cause()` is the
// loader's failure.
class MySqlClientMissingError : public RuntimeError {
 public:
  MySqlClientMissingError(const std::string& message, std::exception_ptr cause)
      : RuntimeError(message), cause_(std::move(cause)) {}
  [[nodiscard]] const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

using Value = mysql::Value;
using Params = mysql::Params;
// A fetched row: by column name (the default connection), or by position (a custom one).
using PositionalRow = std::vector<Value>;
using FetchedRow = std::variant<mysql::Row, PositionalRow>;

// What the repository needs of a cursor. Statements use "%s" placeholders, bound in order.
class Cursor {
 public:
  virtual ~Cursor() = default;
  virtual void execute(std::string_view statement, const Params& params = {}) = 0;
  // Runs the statement once per parameter row.
  virtual void executemany(std::string_view statement, std::span<const Params> rows) = 0;
  // The next row of the last query, or nullopt.
  virtual std::optional<FetchedRow> fetchone() = 0;
  // The id the last insert produced or reported.
  [[nodiscard]] virtual std::optional<std::int64_t> lastrowid() const = 0;
  virtual void close() = 0;
};

// What the repository needs of a connection: cursors and the end of the transaction.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual std::unique_ptr<Cursor> cursor() = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
  virtual void close() = 0;
};

using ConnectFactory = std::function<std::unique_ptr<Connection>()>;

struct MySqlCollectionRepositoryOptions {
  MySqlSettings settings = {};
  std::int64_t batch_size = 500;
  // Opens a connection; empty for the repository's own MySQL connection.
  ConnectFactory connect_factory = nullptr;
};

class MySqlCollectionRepository {
 public:
  explicit MySqlCollectionRepository(MySqlCollectionRepositoryOptions options);

  [[nodiscard]] const MySqlSettings& settings() const noexcept { return settings_; }
  [[nodiscard]] std::int64_t batch_size() const noexcept { return batch_size_; }

  // Creates the collection tables and the version row, then checks the version.
  // CollectionSchemaError when the stored version differs; every other failure as raised.
  void create_schema() const;
  // Returns when the stored version is SCHEMA_VERSION; CollectionSchemaError otherwise.
  void check_schema() const;
  // Replaces everything stored for the document's source job in one transaction.
  void persist(const ParsedCollection& document) const;

 private:
  MySqlSettings settings_;
  std::int64_t batch_size_;
  ConnectFactory connect_factory_;
};

}  // namespace tessaro::rowvault
