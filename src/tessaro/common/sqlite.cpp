#include "tessaro/common/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <system_error>

namespace tessaro::sqlite {

namespace {

[[noreturn]] void raise_error(const std::string& message, int extended_code) {
  const int code = extended_code & 0xff;
  switch (code) {
    case SQLITE_CONSTRAINT:
      throw IntegrityError(message, code, extended_code);
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_MISUSE:
    case SQLITE_INTERNAL:
      throw DatabaseError(message, code, extended_code);
    default:
      throw OperationalError(message, code, extended_code);
  }
}

std::string_view type_name(const Value& value) {
  switch (value.index()) {
    case 0:
      return "null";
    case 1:
      return "integer";
    case 2:
      return "real";
    default:
      return "text";
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Row

const Value& Row::at(std::size_t index) const {
  if (index >= values_.size()) {
    throw IndexError("column index out of range");
  }
  return values_[index];
}

const Value& Row::operator[](std::string_view column) const {
  const auto& names = *names_;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == column) {
      return values_[i];
    }
  }
  throw LookupError("no such column: " + std::string(column));
}

bool Row::is_null(std::string_view column) const {
  return std::holds_alternative<std::nullptr_t>((*this)[column]);
}

std::optional<std::string> Row::text(std::string_view column) const {
  const Value& value = (*this)[column];
  if (std::holds_alternative<std::nullptr_t>(value)) {
    return std::nullopt;
  }
  if (const auto* text = std::get_if<std::string>(&value)) {
    return *text;
  }
  throw TypeError("column " + std::string(column) + " holds " + std::string(type_name(value)) + ", not text");
}

std::int64_t Row::integer(std::string_view column) const {
  const Value& value = (*this)[column];
  if (const auto* number = std::get_if<std::int64_t>(&value)) {
    return *number;
  }
  throw TypeError("column " + std::string(column) + " holds " + std::string(type_name(value)) +
                  ", not integer");
}

// ---------------------------------------------------------------------------------------
// Statement

Statement::Statement(Connection* connection, sqlite3_stmt* statement, bool cached)
    : connection_(connection), statement_(statement), cached_(cached) {}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_),
      statement_(std::exchange(other.statement_, nullptr)),
      cached_(other.cached_),
      names_(std::move(other.names_)) {}

Statement::~Statement() {
  if (statement_ == nullptr) {
    return;
  }
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  if (cached_) {
    connection_->give_back(statement_);
  } else {
    sqlite3_finalize(statement_);
  }
}

Statement& Statement::bind(int index, std::nullptr_t) {
  const int rc = sqlite3_bind_null(statement_, index);
  if (rc != SQLITE_OK) connection_->raise_last_error(rc);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(statement_, index, value);
  if (rc != SQLITE_OK) connection_->raise_last_error(rc);
  return *this;
}

Statement& Statement::bind(int index, double value) {
  const int rc = sqlite3_bind_double(statement_, index, value);
  if (rc != SQLITE_OK) connection_->raise_last_error(rc);
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  const int rc =
      sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) connection_->raise_last_error(rc);
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind(index, nullptr);
}

Statement& Statement::bind(int index, const Value& value) {
  return std::visit([&](const auto& v) -> Statement& { return bind(index, v); }, value);
}

bool Statement::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  connection_->raise_last_error(rc);
}

Row Statement::row() const {
  const int count = sqlite3_column_count(statement_);
  if (!names_) {
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const char* name = sqlite3_column_name(statement_, i);
      names->emplace_back(name != nullptr ? name : "");
    }
    names_ = std::move(names);
  }
  std::vector<Value> values;
  values.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    switch (sqlite3_column_type(statement_, i)) {
      case SQLITE_INTEGER:
        values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(statement_, i)));
        break;
      case SQLITE_FLOAT:
        values.emplace_back(sqlite3_column_double(statement_, i));
        break;
      case SQLITE_NULL:
        values.emplace_back(nullptr);
        break;
      default: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, i));
        const int size = sqlite3_column_bytes(statement_, i);
        values.emplace_back(std::string(text != nullptr ? text : "", static_cast<std::size_t>(size)));
        break;
      }
    }
  }
  return Row(names_, std::move(values));
}

void Statement::run() {
  while (step()) {
  }
}

std::optional<Row> Statement::fetch_one() {
  if (!step()) return std::nullopt;
  Row result = row();
  sqlite3_reset(statement_);
  return result;
}

std::vector<Row> Statement::fetch_all() {
  std::vector<Row> rows;
  while (step()) rows.push_back(row());
  return rows;
}

// ---------------------------------------------------------------------------------------
// The busy wait
//
// Between the commit of a process and its next transaction the write lock is free for some
// microseconds only, so a waiter may keep missing it to processes that write back to back.
// SQLite's own wait gives up five seconds after its first try, however busy the others keep
// the file; this one measures the wait from the last commit it has seen on the file, so that a
// waiter is not failed while the others go on, and a lock that is really held still fails
// after busy_timeout.
//
// Every try costs several lock calls and takes a read lock on the write-ahead log for a
// moment. Waiters that try every few microseconds hold such locks nearly all the time: the
// checkpoints stay partial, the log never starts over, and every commit runs another
// checkpoint with its syncs. And on a machine with fewer cores than processes, a waiter that
// wakes takes a core from the process that holds the lock. So the pauses start at about one
// transaction and grow to some twenty, each of random length so that waiters do not fall into
// step with the writers.

struct Connection::BusyWait {
  using Clock = std::chrono::steady_clock;

  BusyWait(const std::filesystem::path& database, std::chrono::milliseconds timeout)
      : files{database.string(), database.string() + "-wal"},
        timeout(timeout),
        random(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(this) ^
                                          static_cast<std::uintptr_t>(::getpid()))) {}

  // What a commit changes: the write-ahead log (or, without one, the file itself) gets new
  // bytes and a new modification time.
  struct Stamp {
    std::array<std::int64_t, 6> values{};
    bool operator==(const Stamp&) const = default;
  };

  Stamp stamp() const {
    Stamp result;
    for (std::size_t i = 0; i < files.size(); ++i) {
      struct stat info {};
      if (::stat(files[i].c_str(), &info) != 0) continue;
      result.values[3 * i] = static_cast<std::int64_t>(info.st_size);
      result.values[3 * i + 1] = static_cast<std::int64_t>(info.st_mtim.tv_sec);
      result.values[3 * i + 2] = static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    }
    return result;
  }

  // SQLite's busy callback: nonzero to try again, zero to give up with SQLITE_BUSY. It runs
  // while the connection waits and may not use the connection.
  static int call(void* context, int attempt) noexcept {
    auto& wait = *static_cast<BusyWait*>(context);
    const auto now = Clock::now();
    if (attempt == 0) {
      wait.started = wait.last_progress = wait.last_look = now;
      wait.seen = wait.stamp();
    } else if (now - wait.last_look >= LOOK_EVERY) {
      wait.last_look = now;
      if (const Stamp current = wait.stamp(); !(current == wait.seen)) {
        wait.seen = current;
        wait.last_progress = now;
      }
    }
    const auto deadline =
        std::min(wait.last_progress + wait.timeout, wait.started + wait.timeout * LONGEST_WAIT_FACTOR);
    if (now >= deadline) return 0;
    const std::int64_t step = std::min<std::int64_t>(FIRST_STEP_US << std::min(attempt, 16), LONGEST_STEP_US);
    std::uniform_int_distribution<std::int64_t> jitter(step / 2, step + step / 2);
    // The last pause ends at the deadline, so that a held lock fails when its time is up.
    const std::int64_t left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count() + 1;
    const std::int64_t us = std::min(jitter(wait.random), left);
    const timespec pause{static_cast<time_t>(us / 1'000'000), static_cast<long>(us % 1'000'000 * 1000)};
    ::nanosleep(&pause, nullptr);
    return 1;
  }

  static constexpr std::int64_t FIRST_STEP_US = 1000;
  static constexpr std::int64_t LONGEST_STEP_US = 20'000;
  static constexpr auto LOOK_EVERY = std::chrono::milliseconds(5);
  static constexpr int LONGEST_WAIT_FACTOR = 12;

  std::array<std::string, 2> files;
  std::chrono::milliseconds timeout;
  std::minstd_rand random;
  Clock::time_point started;
  Clock::time_point last_progress;
  Clock::time_point last_look;
  Stamp seen;
};

// ---------------------------------------------------------------------------------------
// Connection

std::unique_ptr<Connection> Connection::open(const std::filesystem::path& path,
                                             const ConnectOptions& options) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    raise_error(message, extended);
  }
  std::unique_ptr<Connection> connection(new Connection(db));
  sqlite3_extended_result_codes(db, 1);
  connection->busy_wait_ = std::make_unique<BusyWait>(path, options.busy_timeout);
  sqlite3_busy_handler(db, &BusyWait::call, connection->busy_wait_.get());
  return connection;
}

Connection::Connection(sqlite3* db) : db_(db) {}

Connection::~Connection() {
  if (db_ == nullptr) return;
  if (!sqlite3_get_autocommit(db_)) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  for (auto& cached : statements_) {
    sqlite3_finalize(cached.statement);
  }
  sqlite3_close_v2(db_);
}

void Connection::raise_last_error(int result) const {
  const int extended = sqlite3_extended_errcode(db_);
  const std::string message = sqlite3_errmsg(db_);
  raise_error(message, (extended & 0xff) == (result & 0xff) ? extended : result);
}

namespace {

sqlite3_stmt* prepare_statement(const Connection& connection, std::string_view sql, unsigned flags) {
  sqlite3_stmt* statement = nullptr;
  const int rc = sqlite3_prepare_v3(connection.handle(), sql.data(), static_cast<int>(sql.size()), flags,
                                    &statement, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    connection.raise_last_error(rc);
  }
  if (statement == nullptr) {
    throw ValueError("empty SQL statement");
  }
  return statement;
}

}  // namespace

Statement Connection::prepare(std::string_view sql) {
  const std::size_t hash = std::hash<std::string_view>{}(sql);
  for (auto& cached : statements_) {
    if (!cached.in_use && cached.hash == hash && cached.sql == sql) {
      cached.in_use = true;
      return Statement(this, cached.statement, true);
    }
  }
  // Statements are few and fixed; the cap only guards against a caller building SQL.
  constexpr std::size_t kMaxCachedStatements = 64;
  if (statements_.size() >= kMaxCachedStatements) {
    return prepare_uncached(sql);
  }
  sqlite3_stmt* statement = prepare_statement(*this, sql, SQLITE_PREPARE_PERSISTENT);
  statements_.push_back({std::string(sql), hash, statement, true});
  return Statement(this, statement, true);
}

Statement Connection::prepare_uncached(std::string_view sql) {
  return Statement(this, prepare_statement(*this, sql, 0), false);
}

void Connection::give_back(sqlite3_stmt* statement) noexcept {
  for (auto& cached : statements_) {
    if (cached.statement == statement) {
      cached.in_use = false;
      return;
    }
  }
}

void Connection::exec(std::string_view sql) {
  const std::string text(sql);
  char* error = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    const std::string message = error != nullptr ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    const int extended = sqlite3_extended_errcode(db_);
    raise_error(message, (extended & 0xff) == (rc & 0xff) ? extended : rc);
  }
}

std::int64_t Connection::changes() const noexcept { return sqlite3_changes64(db_); }

bool Connection::in_transaction() const noexcept { return sqlite3_get_autocommit(db_) == 0; }

void Connection::rollback() {
  if (in_transaction()) {
    exec("ROLLBACK");
  }
}

int Connection::variable_limit() const noexcept {
  return sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
}

// ---------------------------------------------------------------------------------------
// The connection block and the per-thread cache

namespace {

struct CacheEntry {
  std::string key;
  dev_t device;
  ino_t inode;
  std::unique_ptr<Connection> connection;
};

struct ConnectionCache {
  pid_t pid = ::getpid();
  std::vector<CacheEntry> entries;

  // A child process must not touch its parent's SQLite handles: closing them could release
  // the parent's locks. They are dropped without being closed.
  void forget_if_forked() {
    const pid_t current = ::getpid();
    if (current != pid) {
      for (auto& entry : entries) {
        (void)entry.connection.release();
      }
      entries.clear();
      pid = current;
    }
  }
};

ConnectionCache& cache() {
  thread_local ConnectionCache instance;
  instance.forget_if_forked();
  return instance;
}

constexpr std::size_t kMaxCachedConnections = 4;

bool identify(const std::string& key, dev_t& device, ino_t& inode) {
  struct stat info {};
  if (::stat(key.c_str(), &info) != 0) return false;
  device = info.st_dev;
  inode = info.st_ino;
  return true;
}

}  // namespace

namespace detail {

Lease::~Lease() {
  // Reached with a connection only when `release`/`abandon` did not run; the connection's
  // own destructor rolls back, it never commits.
}

Lease acquire(const std::filesystem::path& path, const ConnectOptions& options) {
  Lease lease;
  lease.reuse = options.reuse;
  lease.key = path.string();
  if (options.reuse) {
    auto& entries = cache().entries;
    // The most recently used connection first: its page cache already holds what this
    // thread's own last call wrote.
    for (auto it = entries.end(); it != entries.begin();) {
      --it;
      if (it->key != lease.key) continue;
      dev_t device = 0;
      ino_t inode = 0;
      // The file may have been replaced or removed since: such a connection would serve
      // another database than the one at `path`.
      if (identify(lease.key, device, inode) && device == it->device && inode == it->inode) {
        lease.connection = std::move(it->connection);
        lease.device = device;
        lease.inode = inode;
        entries.erase(it);
        return lease;
      }
      entries.erase(it);
      break;
    }
  }
  lease.connection = Connection::open(path, options);
  if (options.reuse && !identify(lease.key, lease.device, lease.inode)) {
    lease.reuse = false;
  }
  return lease;
}

void finish(Connection& connection) {
  if (!connection.in_transaction()) return;
  try {
    connection.commit();
  } catch (...) {
    try {
      connection.rollback();
    } catch (...) {
      // The commit's error is the one the caller must see.
    }
    throw;
  }
}

void release(Lease& lease) noexcept {
  if (!lease.connection) return;
  if (lease.reuse && !lease.connection->in_transaction()) {
    bool active = false;
    sqlite3* db = lease.connection->handle();
    for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s)) {
      if (sqlite3_stmt_busy(s) != 0) active = true;
    }
    if (!active) {
      try {
        auto& entries = cache().entries;
        if (entries.size() < kMaxCachedConnections) {
          entries.push_back({lease.key, lease.device, lease.inode, std::move(lease.connection)});
          return;
        }
      } catch (...) {
        // Out of memory for the cache entry: the connection is closed below instead.
      }
    }
  }
  lease.connection.reset();
}

void abandon(Lease& lease) noexcept {
  if (!lease.connection) return;
  try {
    lease.connection->rollback();
  } catch (...) {
  }
  lease.connection.reset();
}

}  // namespace detail

void create_file_if_missing(const std::filesystem::path& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (errno == EEXIST) return;
  throw OsError(std::string("cannot create ") + path.string() + ": " + std::strerror(errno));
}

void create_directories(const std::filesystem::path& directory, mode_t mode) {
  if (directory.empty()) return;
  std::filesystem::path current;
  for (const auto& part : directory) {
    current /= part;
    if (::mkdir(current.c_str(), mode) == 0 || errno == EEXIST) {
      continue;
    }
    throw OsError(std::string("cannot create directory ") + current.string() + ": " + std::strerror(errno));
  }
  if (!std::filesystem::is_directory(directory)) {
    throw OsError("not a directory: " + directory.string());
  }
}

void clear_connection_cache() noexcept { cache().entries.clear(); }

}  // namespace tessaro::sqlite
