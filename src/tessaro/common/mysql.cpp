/*
 * Loads the MariaDB Connector/C client library at run time and wraps it in connections, prepared
 * statements and rows. The first call to `client_api` opens the library with dlopen and fills a
 * table of function pointers, and each Connection and Statement calls through the table it was
 * given. A Connection opens one TCP session and caches its prepared statements by their exact SQL
 * text. `Statement::run` binds each Value to a MYSQL_BIND, executes, buffers the whole result and
 * turns each fetched row into a Row; all rows of one result share one list of column names.
 * `execute_many` splits rows into chunks that fit the placeholder and packet limits, sending each
 * chunk as a server-side parameter array when the server offers one, or else as one multi-row
 * INSERT.
 */
#include "tessaro/common/mysql.h"

#include <dlfcn.h>
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <forward_list>
#include <mutex>

// This block compiles against <mysql.h> but does not link the client library: it calls
// each function below through the table that the loader fills from the library it opens.
static_assert(MARIADB_PACKAGE_VERSION_ID / 10000 == 3,
              "the headers are not those of Connector/C 3, whose library is libmariadb.so.3");

// clang-format off
#define TESSARO_MYSQL_CLIENT_FUNCTIONS(X) \
  X(mysql_server_init)                    \
  X(mysql_init)                           \
  X(mysql_options)                        \
  X(mysql_real_connect)                   \
  X(mysql_autocommit)                     \
  X(mysql_commit)                         \
  X(mysql_rollback)                       \
  X(mysql_close)                          \
  X(mysql_error)                          \
  X(mysql_errno)                          \
  X(mysql_sqlstate)                       \
  X(mysql_get_ssl_cipher)                 \
  X(mariadb_get_infov)                    \
  X(mysql_fetch_fields)                   \
  X(mysql_free_result)                    \
  X(mysql_stmt_init)                      \
  X(mysql_stmt_prepare)                   \
  X(mysql_stmt_param_count)               \
  X(mysql_stmt_attr_set)                  \
  X(mysql_stmt_bind_param)                \
  X(mysql_stmt_execute)                   \
  X(mysql_stmt_affected_rows)             \
  X(mysql_stmt_insert_id)                 \
  X(mysql_stmt_field_count)               \
  X(mysql_stmt_result_metadata)           \
  X(mysql_stmt_store_result)              \
  X(mysql_stmt_bind_result)               \
  X(mysql_stmt_fetch)                     \
  X(mysql_stmt_fetch_column)              \
  X(mysql_stmt_free_result)               \
  X(mysql_stmt_error)                     \
  X(mysql_stmt_errno)                     \
  X(mysql_stmt_sqlstate)                  \
  X(mysql_stmt_close)
// clang-format on

namespace tessaro::mysql {

namespace detail {
// The client library's functions that this block calls, as the loader found them.
struct ClientApi {
// Each field has the exact pointer type that the header declares for the function of that name, so
// calls through the table are type-checked against <mysql.h> although the client library is never
// linked.
#define TESSARO_MYSQL_CLIENT_FIELD(name) decltype(&::name) name = nullptr;
  TESSARO_MYSQL_CLIENT_FUNCTIONS(TESSARO_MYSQL_CLIENT_FIELD)
#undef TESSARO_MYSQL_CLIENT_FIELD
};
}  // namespace detail

namespace {

using detail::ClientApi;

// What the loader holds. Every table it filled stays for the life of the process, as does
// the library: open connections keep calling through theirs.
struct ClientLoader {
  // Guards `file` and `tables` and lets only one thread load at a time.
  std::mutex mutex;
  // The library file that the next load opens.
  std::string file{CLIENT_LIBRARY};
  // A forward_list, so adding a table never moves the earlier ones and every reference already
  // handed out stays valid.
  std::forward_list<ClientApi> tables;
  // The table in use, or null before the first load and after `set_client_library`.
  std::atomic<const ClientApi*> loaded{nullptr};
};

// A function-local static, built on first use, so the loader exists before any caller reaches it.
ClientLoader& client_loader() {
  static ClientLoader loader;
  return loader;
}

// dlerror reports the most recent loader failure and may return null, hence the fallback text.
std::string loader_error() {
  const char* message = ::dlerror();
  return message ? std::string(message) : std::string("unknown dynamic loader error");
}

const ClientApi& client_api() {
  ClientLoader& loader = client_loader();
  // Fast path without the lock. This acquire load pairs with the release store below, so a thread
  // that sees the pointer also sees every field of the table filled.
  if (const ClientApi* api = loader.loaded.load(std::memory_order_acquire)) return *api;
  const std::lock_guard lock(loader.mutex);
  // Checked again under the lock: another thread may have finished loading while this one waited.
  // The mutex already orders this load, so relaxed is enough.
  if (const ClientApi* api = loader.loaded.load(std::memory_order_relaxed)) return *api;

  // RTLD_NOW resolves the library's own dependencies at open time, so a broken install fails here
  // and not at some later call. RTLD_LOCAL keeps its symbols out of the global namespace.
  void* library = ::dlopen(loader.file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) throw ClientLibraryError(loader_error());
  ClientApi api;
  try {
// Each listed function must be found. The first one that is missing throws and names itself.
#define TESSARO_MYSQL_CLIENT_RESOLVE(name)                                         \
  if (void* symbol = ::dlsym(library, #name)) {                                    \
    api.name = reinterpret_cast<decltype(api.name)>(symbol);                       \
  } else {                                                                         \
    throw ClientLibraryError(loader.file + " lacks " #name ": " + loader_error()); \
  }
    // The table is filled in full before anything is published, so no reader can see a partly
    // filled table.
    TESSARO_MYSQL_CLIENT_FUNCTIONS(TESSARO_MYSQL_CLIENT_RESOLVE)
#undef TESSARO_MYSQL_CLIENT_RESOLVE
    if (api.mysql_server_init(0, nullptr, nullptr) != 0) {
      // mysql_server_init sets up the library's global state once, before any handle is made. A
      // nonzero return means the library cannot be used.
      throw ClientLibraryError(loader.file + " could not be initialised");
    }
  } catch (...) {
    ::dlclose(library);
    // The library is closed only on failure. On success it stays open for the life of the process,
    // because the table's pointers lead into it.
    throw;
  }
  // The local table is copied into a list node that never moves. Only that copy's address is
  // published.
  const ClientApi& kept = loader.tables.emplace_front(api);
  loader.loaded.store(&kept, std::memory_order_release);
  return kept;
}

using namespace std::chrono;

// The most placeholders one prepared statement may hold.
constexpr std::size_t MAX_PLACEHOLDERS = 65535;
// Room kept in a packet for the command header, the type list and the null bitmap slack.
constexpr std::uint64_t PACKET_HEADROOM = 4096;

// Flooring to whole days makes the time of day non-negative even before the epoch: one microsecond
// before 1970 gives 1969-12-31, then 23:59:59 with second_part 999999.
MYSQL_TIME to_mysql_time(const DateTime& value) {
  const auto day_point = floor<days>(value.value);
  const year_month_day date{day_point};
  const hh_mm_ss<microseconds> time{value.value - day_point};
  MYSQL_TIME out{};
  // The year goes through int first because chrono's year converts only to int.
  out.year = static_cast<unsigned>(static_cast<int>(date.year()));
  out.month = static_cast<unsigned>(date.month());
  out.day = static_cast<unsigned>(date.day());
  out.hour = static_cast<unsigned>(time.hours().count());
  out.minute = static_cast<unsigned>(time.minutes().count());
  out.second = static_cast<unsigned>(time.seconds().count());
  out.second_part = static_cast<unsigned long>(time.subseconds().count());
  out.time_type = MYSQL_TIMESTAMP_DATETIME;
  return out;
}

// Adds hours, minutes, seconds and second_part (read as microseconds) to the date's midnight, the
// inverse of `to_mysql_time`.
DateTime from_mysql_time(const MYSQL_TIME& t) {
  const year_month_day date{year{static_cast<int>(t.year)}, month{t.month}, day{t.day}};
  return DateTime{Microseconds{sys_days{date}} + hours{t.hour} + minutes{t.minute} + seconds{t.second} +
                  microseconds{t.second_part}};
}

// Bytes that a value takes in an execute packet, with its type and length prefix.
std::uint64_t packet_bytes(const Value& value) {
  // Two bytes per value for its entry in the type list. A string counts the longest length prefix,
  // 9 bytes, so "abc" counts 2 + 9 + 3 = 14. Numbers and DateTimes count a flat 12.
  return 2 + std::visit(
                 [](const auto& v) -> std::uint64_t {
                   using T = std::decay_t<decltype(v)>;
                   if constexpr (std::is_same_v<T, std::string>) {
                     return 9 + v.size();
                   } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
                     return 1;
                   } else {
                     return 12;
                   }
                 },
                 value);
}

// Upper-cases only the text, so `word` must be given in upper case. Returns false when the word
// would run past the end of the text.
bool iequal_at(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  }
  return true;
}

// The cast to unsigned char keeps bytes above 0x7F out of isalnum's undefined range.
bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// For "INSERT ... VALUES (group)" with nothing after the group: the text before "VALUES"
// and the group. Quoted texts inside the group are skipped.
std::optional<std::pair<std::string_view, std::string_view>> split_insert(std::string_view sql) {
  std::size_t start = 0;
  while (start < sql.size() && std::isspace(static_cast<unsigned char>(sql[start]))) ++start;
  // Only a statement whose first word, after leading blanks, is INSERT in any letter case is
  // split.
  if (!iequal_at(sql, start, "INSERT")) return std::nullopt;
  // Scans backward from the end, so the last standalone VALUES is the one tried. The `at-- >
  // start` form visits each index from size − 1 down to start.
  for (std::size_t at = sql.size(); at-- > start;) {
    // Skips VALUES when it is part of a longer word, such as "MYVALUES" or "VALUES_1".
    if (!iequal_at(sql, at, "VALUES") || (at > 0 && is_word_char(sql[at - 1])) ||
        (at + 6 < sql.size() && is_word_char(sql[at + 6]))) {
      continue;
    }
    std::size_t open = at + 6;
    while (open < sql.size() && std::isspace(static_cast<unsigned char>(sql[open]))) ++open;
    // Blanks may come between VALUES and the group, but the next character must be '('. Otherwise
    // the statement is not split at all.
    if (open >= sql.size() || sql[open] != '(') return std::nullopt;
    int depth = 0;
    char quote = 0;
    std::size_t close = open;
    for (; close < sql.size(); ++close) {
      const char c = sql[close];
      if (quote) {
        // Inside quotes a backslash escapes the next character, so an escaped quote does not end
        // the quoted text.
        if (c == '\\') {
          ++close;
        } else if (c == quote) {
          quote = 0;
        }
      } else if (c == '\'' || c == '"' || c == '`') {
        quote = c;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        break;
      }
    }
    // Reached when the group never closes, for example because of an unbalanced quote.
    if (close >= sql.size()) return std::nullopt;
    // Only blanks and semicolons may follow the group. An ON DUPLICATE KEY clause or a second
    // group stops the split.
    for (std::size_t rest = close + 1; rest < sql.size(); ++rest) {
      if (!std::isspace(static_cast<unsigned char>(sql[rest])) && sql[rest] != ';') return std::nullopt;
    }
    // Example: "INSERT INTO t (a,b) VALUES (?,?);" gives "INSERT INTO t (a,b) " and "(?,?)". The
    // first part keeps its trailing blank.
    return std::make_pair(sql.substr(0, at), sql.substr(open, close + 1 - open));
  }
  return std::nullopt;
}

enum class Read { integer, unsigned_integer, real, datetime, text, null };

// Every integer type, YEAR included, is read as 64 bits, and UNSIGNED_FLAG picks the unsigned
// form. DATE is read as a datetime. Every type not listed, such as DECIMAL, TIME, text or blobs,
// is read as text.
Read read_kind(const MYSQL_FIELD& field) {
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return (field.flags & UNSIGNED_FLAG) ? Read::unsigned_integer : Read::integer;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return Read::real;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_DATE:
      return Read::datetime;
    case MYSQL_TYPE_NULL:
      return Read::null;
    default:
      return Read::text;
  }
}

}  // namespace

// Loads now, so a missing or incomplete library raises ClientLibraryError here rather than at the
// first connection.
void load_client_library() { (void)client_api(); }

// Returns the previous file name. Clearing `loaded` makes the next `client_api` call open the new
// file. Tables already filled stay in the list, so connections that are open keep working through
// theirs.
std::string detail::set_client_library(std::string file) {
  ClientLoader& loader = client_loader();
  const std::lock_guard lock(loader.mutex);
  std::swap(file, loader.file);
  loader.loaded.store(nullptr, std::memory_order_release);
  return file;
}

const Value& Row::at(std::size_t index) const {
  // Checked access: an index past the last column raises IndexError.
  if (index >= values_.size()) throw IndexError("row index out of range");
  return values_[index];
}

// A linear search of the names shared by the rows of one result. With duplicate column names the
// first one wins. Returns null instead of throwing.
const Value* Row::find(std::string_view column) const noexcept {
  for (std::size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == column) return &values_[i];
  }
  return nullptr;
}

const Value& Row::operator[](std::string_view column) const {
  const Value* value = find(column);
  if (!value) throw KeyError(std::string(column));
  return *value;
}

Statement::Statement(Connection& connection, MYSQL_STMT* stmt)
    : connection_(connection),
      api_(connection.api_),
      stmt_(stmt),
      param_count_(static_cast<unsigned>(api_.mysql_stmt_param_count(stmt))) {
  // With this attribute, `mysql_stmt_store_result` records each column's longest value in
  // `max_length`, which `run` uses to size its text buffers.
  my_bool update_max_length = 1;
  api_.mysql_stmt_attr_set(stmt_, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max_length);
}

// Closing the handle also releases the statement on the server.
Statement::~Statement() { api_.mysql_stmt_close(stmt_); }

void Statement::raise() const {
  throw MySqlError(api_.mysql_stmt_error(stmt_), api_.mysql_stmt_errno(stmt_),
                   api_.mysql_stmt_sqlstate(stmt_));
}

std::uint64_t Statement::affected_rows() const noexcept { return api_.mysql_stmt_affected_rows(stmt_); }
std::uint64_t Statement::insert_id() const noexcept { return api_.mysql_stmt_insert_id(stmt_); }

// Turns the values into pointers, so that `run` can serve both this path and `execute_many`, which
// gathers pointers from several rows.
std::vector<Row> Statement::execute(std::span<const Value> params) {
  std::vector<const Value*> pointers;
  pointers.reserve(params.size());
  for (const auto& p : params) pointers.push_back(&p);
  return run(pointers);
}

std::vector<Row> Statement::run(std::span<const Value* const> params) {
  if (params.size() != param_count_) {
    throw ValueError("statement takes " + std::to_string(param_count_) + " parameters, " +
                     std::to_string(params.size()) + " given");
  }
  const std::size_t n = params.size();
  // Every scratch vector is sized before any address is taken, so the pointers placed in the binds
  // stay valid through binding and execution.
  std::vector<MYSQL_BIND> binds(n);
  std::vector<long long> integers(n);
  std::vector<double> reals(n);
  std::vector<MYSQL_TIME> times(n);
  std::vector<unsigned long> lengths(n);
  for (std::size_t i = 0; i < n; ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            b.buffer_type = MYSQL_TYPE_NULL;
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            integers[i] = v;
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &integers[i];
          } else if constexpr (std::is_same_v<T, double>) {
            reals[i] = v;
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &reals[i];
          } else if constexpr (std::is_same_v<T, std::string>) {
            b.buffer_type = MYSQL_TYPE_STRING;
            // Strings are bound in place, without copying, so the caller's values must live until
            // `run` returns.
            b.buffer = const_cast<char*>(v.data());
            b.buffer_length = v.size();
            lengths[i] = v.size();
            b.length = &lengths[i];
          } else {
            times[i] = to_mysql_time(v);
            b.buffer_type = MYSQL_TYPE_DATETIME;
            b.buffer = &times[i];
          }
        },
        *params[i]);
  }
  // Binding is skipped when the statement has no placeholders.
  if (n > 0 && api_.mysql_stmt_bind_param(stmt_, binds.data())) raise();
  if (api_.mysql_stmt_execute(stmt_)) raise();
  // Both values are stored on the connection after every execution, queries included.
  connection_.last_insert_id_ = api_.mysql_stmt_insert_id(stmt_);
  connection_.affected_rows_ = api_.mysql_stmt_affected_rows(stmt_);

  std::vector<Row> rows;
  const unsigned columns = api_.mysql_stmt_field_count(stmt_);
  // A statement that returns no result set gives an empty vector.
  if (columns == 0) return rows;
  MYSQL_RES* meta = api_.mysql_stmt_result_metadata(stmt_);
  if (!meta) raise();
  // Frees the metadata and the buffered result on every way out, including a raise during a fetch.
  struct Release {
    const ClientApi& api;
    MYSQL_STMT* stmt;
    MYSQL_RES* meta;
    ~Release() {
      api.mysql_free_result(meta);
      api.mysql_stmt_free_result(stmt);
    }
  } release{api_, stmt_, meta};
  // Buffers the whole result on the client side. This also fills `max_length`, which the buffer
  // sizes below depend on.
  if (api_.mysql_stmt_store_result(stmt_)) raise();

  const MYSQL_FIELD* fields = api_.mysql_fetch_fields(meta);
  // Shared by every Row of this result, so the names are stored only once.
  auto names = std::make_shared<std::vector<std::string>>();
  std::vector<Read> kinds(columns);
  std::vector<MYSQL_BIND> out(columns);
  std::vector<long long> out_integers(columns);
  std::vector<double> out_reals(columns);
  std::vector<MYSQL_TIME> out_times(columns);
  std::vector<std::string> out_texts(columns);
  std::vector<unsigned long> out_lengths(columns);
  std::vector<my_bool> out_null(columns);
  for (unsigned c = 0; c < columns; ++c) {
    names->emplace_back(fields[c].name, fields[c].name_length);
    kinds[c] = read_kind(fields[c]);
    MYSQL_BIND& b = out[c];
    std::memset(&b, 0, sizeof b);
    b.is_null = &out_null[c];
    b.length = &out_lengths[c];
    switch (kinds[c]) {
      case Read::integer:
      case Read::unsigned_integer:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &out_integers[c];
        // Both integer kinds bind as LONGLONG. `is_unsigned` tells the library how to read the 64
        // bits.
        b.is_unsigned = kinds[c] == Read::unsigned_integer;
        break;
      case Read::real:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &out_reals[c];
        break;
      case Read::datetime:
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &out_times[c];
        break;
      case Read::null:
      case Read::text:
        // Sized to the longest value seen, and at least 1 byte, so a column that is empty or null
        // in every row still gets a real buffer.
        out_texts[c].resize(std::max<unsigned long>(fields[c].max_length, 1));
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = out_texts[c].data();
        b.buffer_length = out_texts[c].size();
        break;
    }
  }
  // Bound once. Each fetch then overwrites the same buffers, so every value is copied out before
  // the next fetch.
  if (api_.mysql_stmt_bind_result(stmt_, out.data())) raise();
  for (;;) {
    const int status = api_.mysql_stmt_fetch(stmt_);
    // MYSQL_DATA_TRUNCATED is not an error here. Truncated columns are found through their lengths
    // below.
    if (status == MYSQL_NO_DATA) break;
    if (status == 1) raise();
    std::vector<Value> values(columns);
    for (unsigned c = 0; c < columns; ++c) {
      // A null column keeps its default-constructed Value.
      if (out_null[c]) continue;
      switch (kinds[c]) {
        case Read::integer:
        case Read::unsigned_integer:
          values[c] = static_cast<std::int64_t>(out_integers[c]);
          break;
        case Read::real:
          values[c] = out_reals[c];
          break;
        case Read::datetime:
          values[c] = from_mysql_time(out_times[c]);
          break;
        case Read::null:
        case Read::text:
          // `out_lengths` holds the full length even when the buffer was too small. The column is
          // then fetched again from offset 0 into a buffer of exactly that size.
          if (out_lengths[c] > out_texts[c].size()) {
            // A value longer than the column's reported maximum: read it whole.
            std::string whole(out_lengths[c], '\0');
            MYSQL_BIND column{};
            column.buffer_type = MYSQL_TYPE_STRING;
            column.buffer = whole.data();
            column.buffer_length = whole.size();
            if (api_.mysql_stmt_fetch_column(stmt_, &column, c, 0)) raise();
            values[c] = std::move(whole);
          } else {
            values[c] = std::string(out_texts[c].data(), out_lengths[c]);
          }
          break;
      }
    }
    rows.emplace_back(names, std::move(values));
  }
  return rows;
}

// Returns false without sending anything when there are no rows, the server lacks bulk execution,
// a row has the wrong number of values, or a column mixes kinds other than null. The caller then
// uses another route.
bool Statement::run_bulk(std::span<const Params> rows) {
  if (rows.empty() || !connection_.supports_bulk()) return false;
  const std::size_t n = param_count_;
  const std::size_t k = rows.size();
  // One kind per column; nulls go by indicator.
  std::vector<std::size_t> kinds(n, std::variant_npos);
  for (const auto& row : rows) {
    if (row.size() != n) return false;
    for (std::size_t j = 0; j < n; ++j) {
      if (std::holds_alternative<std::nullptr_t>(row[j])) continue;
      if (kinds[j] == std::variant_npos) {
        kinds[j] = row[j].index();
      } else if (kinds[j] != row[j].index()) {
        return false;
      }
    }
  }
  std::vector<MYSQL_BIND> binds(n);
  // One indicator per column per row. Nulls are marked here and never read from the value buffers.
  std::vector<std::vector<char>> indicators(n, std::vector<char>(k, STMT_INDICATOR_NONE));
  std::vector<std::vector<long long>> integers(n);
  std::vector<std::vector<double>> reals(n);
  std::vector<std::vector<MYSQL_TIME>> times(n);
  std::vector<std::vector<char*>> texts(n);
  std::vector<std::vector<unsigned long>> lengths(n);
  for (std::size_t j = 0; j < n; ++j) {
    MYSQL_BIND& b = binds[j];
    std::memset(&b, 0, sizeof b);
    b.u.indicator = indicators[j].data();
    for (std::size_t r = 0; r < k; ++r) {
      if (std::holds_alternative<std::nullptr_t>(rows[r][j])) indicators[j][r] = STMT_INDICATOR_NULL;
    }
    switch (kinds[j]) {
      // The case labels are variant indexes, matched by the `get_if` types: 1 int64, 2 double, 3
      // string, 4 DateTime.
      case 1:
        integers[j].resize(k);
        for (std::size_t r = 0; r < k; ++r) {
          if (const auto* v = std::get_if<std::int64_t>(&rows[r][j])) integers[j][r] = *v;
        }
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = integers[j].data();
        break;
      case 2:
        reals[j].resize(k);
        for (std::size_t r = 0; r < k; ++r) {
          if (const auto* v = std::get_if<double>(&rows[r][j])) reals[j][r] = *v;
        }
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = reals[j].data();
        break;
      case 3:
        texts[j].resize(k);
        lengths[j].resize(k);
        for (std::size_t r = 0; r < k; ++r) {
          if (const auto* v = std::get_if<std::string>(&rows[r][j])) {
            // For strings, the bound buffer is an array of pointers into the rows' own strings,
            // plus an array of their lengths. No string data is copied.
            texts[j][r] = const_cast<char*>(v->data());
            lengths[j][r] = v->size();
          }
        }
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = texts[j].data();
        b.length = lengths[j].data();
        break;
      case 4:
        times[j].resize(k);
        for (std::size_t r = 0; r < k; ++r) {
          if (const auto* v = std::get_if<DateTime>(&rows[r][j])) times[j][r] = to_mysql_time(*v);
        }
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = times[j].data();
        break;
      default:  // a column of nulls only
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
    }
  }
  // With an array size of k, a single execute sends all k rows, column by column, from the arrays
  // bound above.
  unsigned int array_size = static_cast<unsigned int>(k);
  if (api_.mysql_stmt_attr_set(stmt_, STMT_ATTR_ARRAY_SIZE, &array_size)) raise();
  // Sets the array size back to 0 on every way out, so later single-row runs of this cached
  // statement bind one row again.
  struct Reset {
    const ClientApi& api;
    MYSQL_STMT* stmt;
    ~Reset() {
      unsigned int none = 0;
      api.mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &none);
    }
  } reset{api_, stmt_};
  if (api_.mysql_stmt_bind_param(stmt_, binds.data())) raise();
  if (api_.mysql_stmt_execute(stmt_)) raise();
  connection_.last_insert_id_ = api_.mysql_stmt_insert_id(stmt_);
  connection_.affected_rows_ = api_.mysql_stmt_affected_rows(stmt_);
  return true;
}

std::unique_ptr<Connection> Connection::open(const ConnectOptions& options) {
  const ClientApi& api = client_api();
  MYSQL* handle = api.mysql_init(nullptr);
  // mysql_init with null allocates a new handle. It returns null only when that allocation fails.
  if (!handle) throw MySqlError("MySQL client out of memory", 2008, "HY000");
  // Owning the handle from here on means that any raise below closes it through the destructor.
  std::unique_ptr<Connection> connection(new Connection(handle, api));

  // Options must be set before `mysql_real_connect`, which is the call that applies them.
  api.mysql_options(handle, MYSQL_SET_CHARSET_NAME, options.charset.c_str());
  unsigned int connect_timeout = options.connect_timeout_seconds;
  unsigned int read_timeout = options.read_timeout_seconds;
  unsigned int write_timeout = options.write_timeout_seconds;
  api.mysql_options(handle, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  api.mysql_options(handle, MYSQL_OPT_READ_TIMEOUT, &read_timeout);
  api.mysql_options(handle, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
  // Host and port name a TCP endpoint even for "localhost", which the library would
  // otherwise take as its Unix socket.
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  api.mysql_options(handle, MYSQL_OPT_PROTOCOL, &protocol);
  unsigned int local_infile = options.allow_local_infile ? 1 : 0;
  api.mysql_options(handle, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  // TLS is required, and the server certificate verified, only when a non-empty CA file is given.
  // Without one, verification is explicitly turned off.
  const bool tls = options.ssl_ca && !options.ssl_ca->empty();
  my_bool verify = tls ? 1 : 0;
  if (tls) {
    my_bool enforce = 1;
    api.mysql_options(handle, MYSQL_OPT_SSL_CA, options.ssl_ca->c_str());
    api.mysql_options(handle, MYSQL_OPT_SSL_ENFORCE, &enforce);
  }
  api.mysql_options(handle, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);

  // An empty database name connects without a default schema. There is no socket path and no
  // client flags.
  if (!api.mysql_real_connect(handle, options.host.c_str(), options.user.c_str(), options.password.c_str(),
                              options.database.empty() ? nullptr : options.database.c_str(), options.port,
                              nullptr, 0)) {
    connection->raise();
  }
  // Autocommit is set explicitly either way, rather than left to the server's default.
  if (api.mysql_autocommit(handle, options.autocommit ? 1 : 0)) connection->raise();
  return connection;
}

Connection::~Connection() {
  // Statements are closed first, while the connection handle they belong to is still open.
  statements_.clear();
  api_.mysql_close(mysql_);
}

void Connection::raise() const {
  throw MySqlError(api_.mysql_error(mysql_), api_.mysql_errno(mysql_), api_.mysql_sqlstate(mysql_));
}

Statement& Connection::prepare(std::string_view sql) {
  std::string key(sql);
  // The cache key is the exact SQL text, so texts that differ only in spacing are prepared
  // separately.
  if (auto found = statements_.find(key); found != statements_.end()) return *found->second;
  MYSQL_STMT* stmt = api_.mysql_stmt_init(mysql_);
  if (!stmt) raise();
  // If preparing fails, this unique_ptr closes the handle and nothing is cached.
  std::unique_ptr<Statement> statement(new Statement(*this, stmt));
  if (api_.mysql_stmt_prepare(stmt, sql.data(), sql.size())) statement->raise();
  // Read again: the constructor counted before the statement was prepared.
  statement->param_count_ = static_cast<unsigned>(api_.mysql_stmt_param_count(stmt));
  return *statements_.emplace(std::move(key), std::move(statement)).first->second;
}

std::vector<Row> Connection::execute(std::string_view sql, std::span<const Value> params) {
  return prepare(sql).execute(params);
}

std::optional<Row> Connection::query_one(std::string_view sql, std::initializer_list<Value> params) {
  // Runs the whole query and keeps only its first row.
  auto rows = execute(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::uint64_t Connection::execute_many(std::string_view sql, std::span<const Params> rows) {
  std::uint64_t changed = 0;
  // Empty input, or any statement other than a single-group INSERT, runs one execution per row and
  // sums the affected rows.
  const auto insert = rows.empty() ? std::nullopt : split_insert(sql);
  if (!insert) {
    Statement& statement = prepare(sql);
    for (const auto& row : rows) {
      statement.execute(row);
      changed += statement.affected_rows();
    }
    return changed;
  }
  // The first row's width stands for every row. With 3 values per row, one chunk holds at most
  // 65535 / 3 = 21845 rows.
  const std::size_t per_row = std::max<std::size_t>(rows.front().size(), 1);
  const std::size_t max_rows = std::max<std::size_t>(MAX_PLACEHOLDERS / per_row, 1);
  const std::uint64_t limit = max_allowed_packet();
  // With a 64 MiB limit the budget is 64 MiB − 4096. At 8192 bytes or less it is half the limit.
  const std::uint64_t budget = limit > 2 * PACKET_HEADROOM ? limit - PACKET_HEADROOM : limit / 2;

  // Parameter arrays where the server takes them: one execution of the one-row insert per
  // chunk, which the server runs faster than a multi-row statement of the same rows.
  Statement& single = prepare(sql);
  const bool bulk = supports_bulk();
  std::vector<const Value*> params;
  std::string text;
  std::size_t begin = 0;
  while (begin < rows.size()) {
    std::size_t end = begin;
    std::uint64_t bytes = 0;
    while (end < rows.size() && end - begin < max_rows) {
      std::uint64_t row_bytes = 0;
      for (const auto& value : rows[end]) row_bytes += packet_bytes(value);
      // The first row of a chunk is always taken, even when it alone passes the budget, so every
      // pass makes progress.
      if (end > begin && bytes + row_bytes > budget) break;
      bytes += row_bytes;
      ++end;
    }
    const auto chunk = rows.subspan(begin, end - begin);
    begin = end;
    if (bulk && single.run_bulk(chunk)) {
      changed += single.affected_rows();
      continue;
    }
    // Builds, for example, "INSERT INTO t (a,b) VALUES (?,?),(?,?)" for a chunk of two rows.
    text.assign(insert->first);
    text += "VALUES ";
    params.clear();
    for (std::size_t r = 0; r < chunk.size(); ++r) {
      if (r > 0) text += ',';
      text += insert->second;
      for (const auto& value : chunk[r]) params.push_back(&value);
    }
    // Prepared through the cache, so later chunks of the same size reuse this statement.
    Statement& statement = prepare(text);
    statement.run(params);
    changed += statement.affected_rows();
  }
  return changed;
}

void Connection::commit() {
  if (api_.mysql_commit(mysql_)) raise();
}

void Connection::rollback() {
  if (api_.mysql_rollback(mysql_)) raise();
}

std::optional<std::string> Connection::tls_cipher() const {
  const char* cipher = api_.mysql_get_ssl_cipher(mysql_);
  // Null or empty means the session runs without TLS.
  if (!cipher || !*cipher) return std::nullopt;
  return std::string(cipher);
}

bool Connection::supports_bulk() const {
  unsigned long extended = 0;
  unsigned long basic = 0;
  if (api_.mariadb_get_infov(mysql_, MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &extended) ||
      api_.mariadb_get_infov(mysql_, MARIADB_CONNECTION_SERVER_CAPABILITIES, &basic)) {
    return false;
  }
  // Extended capabilities are reported in 32 bits, so the bulk flag is shifted down before it is
  // tested. A MariaDB server does not set CLIENT_MYSQL. Failing to read either word counts as no
  // bulk support.
  return !(basic & CLIENT_MYSQL) && (extended & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32));
}

std::uint64_t Connection::max_allowed_packet() {
  // Queried once per connection and kept. This query also overwrites the stored insert id and
  // affected rows.
  if (!max_allowed_packet_) {
    const auto row = query_one("SELECT @@max_allowed_packet");
    const auto* value = row ? std::get_if<std::int64_t>(&row->at(0)) : nullptr;
    // Falls back to 1 MiB when the query gives no row, a value that is not an integer, or a value
    // that is not positive.
    max_allowed_packet_ = value && *value > 0 ? static_cast<std::uint64_t>(*value) : 1024u * 1024u;
  }
  return *max_allowed_packet_;
}

}  // namespace tessaro::mysql
