/*
 * Writes one parsed collection to MySQL inside a single transaction taken from the repository's
 * connection factory. The run row is upserted first because its generated id keys every later row;
 * the run's old artifacts and datasets are then deleted, so persisting the same run again replaces
 * its children. Artifacts go in one executemany; each dataset is inserted, then its records in
 * batches, then its counted rows written back. The run's total record count is stored last, after
 * all datasets are written.
 */
#include "tessaro/shared/collection_storage/rowvault/rowvault_internal.h"

#include <nlohmann/json.hpp>

#include <ranges>

namespace tessaro::rowvault {
namespace detail {
namespace {

// Run and dataset ids come back through the last insert id; none or 0 reads as 0.
std::int64_t generated_id(const Cursor& cursor) { return cursor.lastrowid().value_or(0); }

// An absent datetime becomes a SQL NULL parameter.
Value text_or_null(const std::optional<mysql::DateTime>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

// Sorted, compact JSON, so equal payloads are stored as identical text.
std::string _json_dump(const Json& payload) { return write_json(payload, JsonForm::sorted_compact); }

// Every 'Z' is replaced by "+00:00" before parsing and the result is converted to UTC; an absent
// or empty value gives nullopt, which is stored as NULL.
std::optional<mysql::DateTime> _mysql_datetime(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  std::string text = *value;
  for (std::size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at)) {
    text.replace(at, 1, "+00:00");
  }
  return mysql::DateTime{parse_iso_datetime(text).utc()};
}

std::string _file_uri(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (!path.is_absolute()) throw ValueError("relative path can't be expressed as a file URI");
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  uri.reserve(uri.size() + bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      uri += ch;
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 0xF];
    }
  }
  return uri;
}

// The run is written with a record count of 0; UPDATE_RUN_COMPLETION sets the real total once all
// datasets are in. An id of 0 or below, including none returned, throws.
std::int64_t _upsert_run(Cursor& cursor, const ParsedCollection& document) {
  const auto& s = document.submission;
  cursor.execute(UPSERT_RUN,
                 {s.data_environment(), s.source_system(), s.source_job_id(), s.producer_service(),
                  s.scenario(), s.site(), s.ingestion_mode(), _json_dump(document.request_params),
                  document.parser_version, std::int64_t{0}, text_or_null(_mysql_datetime(s.started_at())),
                  text_or_null(_mysql_datetime(s.completed_at()))});
  const std::int64_t run_id = generated_id(cursor);
  if (run_id <= 0) throw RuntimeError("MySQL 未返回 collection_runs ID");
  return run_id;
}

void _insert_artifacts(Cursor& cursor, std::int64_t run_id, const ParsedCollection& document) {
  std::vector<Params> rows;
  rows.reserve(document.artifacts.size());
  for (const auto& a : document.artifacts) {
    rows.push_back(
        {run_id, a.artifact_type, a.filename, _file_uri(a.path), a.mime_type, a.size_bytes, a.sha256});
  }
  // An empty artifact list skips the executemany call.
  if (!rows.empty()) cursor.executemany(INSERT_ARTIFACT, rows);
}

std::int64_t _insert_datasets(Cursor& cursor, std::int64_t run_id, const ParsedCollection& document,
                              std::int64_t batch_size) {
  std::int64_t total = 0;
  for (const auto& dataset : document.datasets) {
    Json columns = Json::array();
    for (const auto& [name, key] : dataset.columns) columns.push_back(Json{{"name", name}, {"key", key}});
    cursor.execute(INSERT_DATASET, {run_id, dataset.dataset_code, dataset.dataset_name, dataset.source_sheet,
                                    _json_dump(columns), std::int64_t{0}});
    const std::int64_t dataset_id = generated_id(cursor);
    if (dataset_id <= 0) throw RuntimeError("MySQL 未返回 collection_datasets ID");

    // The view builds each record's parameters only as _batches walks it, so a whole dataset's
    // parameter list is not built in advance.
    auto tuples =
        dataset.records | std::views::transform([dataset_id](const host::CollectionRecord& r) {
          return Params{dataset_id, r.row_number, r.business_key, r.record_hash, _json_dump(r.payload)};
        });
    std::int64_t count = 0;
    // batch_size is at least 1, because the constructor clamps it; count sums the size of every
    // batch handed to executemany.
    _batches(tuples, static_cast<std::size_t>(batch_size), [&](std::span<const Params> batch) {
      cursor.executemany(INSERT_RECORD, batch);
      count += static_cast<std::int64_t>(batch.size());
    });
    // Written after the inserts, so the stored count is the number of rows actually sent.
    cursor.execute(UPDATE_DATASET_COUNT, {count, dataset_id});
    total += count;
  }
  return total;
}

}  // namespace detail

void MySqlCollectionRepository::persist(const ParsedCollection& document) const {
  auto connection = connect_factory_();
  detail::_in_transaction(*connection, [&](Cursor& cursor) {
    const std::int64_t run_id = detail::_upsert_run(cursor, document);
    cursor.execute(detail::DELETE_ARTIFACTS, {run_id});
    cursor.execute(detail::DELETE_DATASETS, {run_id});
    detail::_insert_artifacts(cursor, run_id, document);
    const std::int64_t total = detail::_insert_datasets(cursor, run_id, document, batch_size_);
    cursor.execute(detail::UPDATE_RUN_COMPLETION, {total, run_id});
  });
}

}  // namespace tessaro::rowvault
