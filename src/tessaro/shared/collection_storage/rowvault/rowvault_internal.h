#pragma once
// Private parts of rowvault, shared with its tests.

#include "tessaro/shared/collection_storage/rowvault/rowvault.h"

#include <filesystem>
#include <utility>

namespace tessaro::rowvault::detail {

inline constexpr std::string_view SCHEMA_MODULE_NAME = "collector_storage";

inline constexpr std::string_view VERSION_INSERT =
    "INSERT INTO collection_schema_versions (module_name, schema_version) VALUES (%s, %s) "
    "ON DUPLICATE KEY UPDATE schema_version = schema_version";
inline constexpr std::string_view VERSION_SELECT =
    "SELECT schema_version FROM collection_schema_versions WHERE module_name = %s";

inline constexpr std::string_view UPSERT_RUN =
    "INSERT INTO collection_runs (data_environment, source_system, source_job_id, producer_service, "
    "scenario, "
    "site, ingestion_mode, collection_status, request_params, parser_version, source_row_count, started_at, "
    "completed_at) VALUES (%s, %s, %s, %s, %s, %s, %s, 'succeeded', %s, %s, %s, %s, %s) "
    "ON DUPLICATE KEY UPDATE id = LAST_INSERT_ID(id), producer_service = VALUES(producer_service), "
    "scenario = VALUES(scenario), site = VALUES(site), ingestion_mode = VALUES(ingestion_mode), "
    "collection_status = 'succeeded', request_params = VALUES(request_params), "
    "parser_version = VALUES(parser_version), source_row_count = VALUES(source_row_count), "
    "started_at = VALUES(started_at), completed_at = VALUES(completed_at), persistence_completed_at = NULL";
inline constexpr std::string_view DELETE_ARTIFACTS = "DELETE FROM collection_artifacts WHERE run_id = %s";
inline constexpr std::string_view DELETE_DATASETS = "DELETE FROM collection_datasets WHERE run_id = %s";
inline constexpr std::string_view INSERT_ARTIFACT =
    "INSERT INTO collection_artifacts (run_id, artifact_type, filename, storage_uri, mime_type, size_bytes, "
    "sha256) VALUES (%s, %s, %s, %s, %s, %s, %s)";
inline constexpr std::string_view INSERT_DATASET =
    "INSERT INTO collection_datasets (run_id, dataset_code, dataset_name, source_sheet, columns_json, "
    "row_count) "
    "VALUES (%s, %s, %s, %s, %s, %s)";
inline constexpr std::string_view INSERT_RECORD =
    "INSERT INTO collection_records (dataset_id, source_row_number, business_key, record_hash, payload) "
    "VALUES (%s, %s, %s, %s, %s)";
inline constexpr std::string_view UPDATE_DATASET_COUNT =
    "UPDATE collection_datasets SET row_count = %s WHERE id = %s";
inline constexpr std::string_view UPDATE_RUN_COMPLETION =
    "UPDATE collection_runs SET source_row_count = %s, persistence_completed_at = UTC_TIMESTAMP(6) WHERE id "
    "= %s";

// The repository's own connection: MariaDB Connector/C over TCP with the settings,
// utf8mb4, 60-second read and write time-outs, autocommit off, and TLS with certificate
// and host-name verification exactly when `ssl_ca` is a non-empty text. The client
// library is loaded here the first time; MySqlClientMissingError when it is not installed.
std::unique_ptr<Connection> _connect(const MySqlSettings& settings);
// The client options `_connect` uses.
mysql::ConnectOptions _connect_options(const MySqlSettings& settings);

// The version a fetched version row holds: its "schema_version" by name, or its first
// value by position; nullopt for no row, an empty row or a null value. A text is read as
// an integer; a value that does not convert raises ValueError or TypeError.
std::optional<std::int64_t> _schema_version(const std::optional<FetchedRow>& row);
std::string _version_mismatch_message(const std::optional<std::int64_t>& stored);

// Canonical JSON: sorted keys, no blanks, non-ASCII as it is; NaN and infinities refused.
std::string _json_dump(const Json& payload);
// A naive UTC date-time from an ISO 8601 text; nullopt for none or the empty text.
std::optional<mysql::DateTime> _mysql_datetime(const std::optional<std::string>& value);
// "file://" and the percent-encoded bytes of an absolute path; ValueError for a relative one.
std::string _file_uri(const std::filesystem::path& path);

// Closes the connection on a path that is already failing; the first error is the one to keep.
inline void _close_quietly(Connection& connection) noexcept {
  try {
    connection.close();
  } catch (...) {
  }
}

std::int64_t _upsert_run(Cursor& cursor, const ParsedCollection& document);
void _insert_artifacts(Cursor& cursor, std::int64_t run_id, const ParsedCollection& document);
std::int64_t _insert_datasets(Cursor& cursor, std::int64_t run_id, const ParsedCollection& document,
                              std::int64_t batch_size);

// Runs `body` on a cursor of `connection` in its one transaction: commits when the body
// returns, rolls back when it raises (the error, or a failing rollback's error, goes on),
// and closes the cursor and then the connection in every case.
template <class Body>
void _in_transaction(Connection& connection, Body&& body) {
  std::unique_ptr<Cursor> cursor;
  try {
    cursor = connection.cursor();
    body(*cursor);
    cursor->close();
    cursor.reset();
    connection.commit();
  } catch (...) {
    if (cursor) {
      try {
        cursor->close();
      } catch (...) {
      }
    }
    try {
      connection.rollback();
    } catch (...) {
      _close_quietly(connection);
      throw;
    }
    _close_quietly(connection);
    throw;
  }
  connection.close();
}

// Hands the values of `values`, read once in order, to `sink` in lists of `size` (the last
// one may be shorter). Only one list is held at a time.
template <class Range, class Sink>
void _batches(Range&& values, std::size_t size, Sink&& sink) {
  std::vector<Params> batch;
  batch.reserve(size);
  for (auto&& value : values) {
    batch.push_back(std::forward<decltype(value)>(value));
    if (batch.size() >= size) {
      sink(std::span<const Params>(batch));
      batch.clear();
    }
  }
  if (!batch.empty()) sink(std::span<const Params>(batch));
}

}  // namespace tessaro::rowvault::detail
