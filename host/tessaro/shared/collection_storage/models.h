#pragma once
// Stands in for the host's tessaro.shared.collection_storage.models (collection submissions,
// parsed collection documents and back-fill batches).

#include "tessaro/common/json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaro::host {

// The storage data environment a submission belongs to ("prod", "staging", "dev", ...): a
// lower-case letter followed by at most 31 lower-case letters, digits, "_" or "-".
using DataEnvironment = std::string;

// Refuses a data environment that is not of the form above with ValueError.
void validate_data_environment(std::string_view value);

// The fields of a submission, named as the host builds them by keyword.
struct CollectionSubmissionFields {
  std::string source_system;
  std::string source_job_id;
  std::string producer_service;
  std::string scenario;
  std::string site;
  DataEnvironment data_environment;
  std::string ingestion_mode;
  std::string result_path;
  std::optional<std::string> started_at = std::nullopt;
  std::optional<std::string> completed_at = std::nullopt;

  bool operator==(const CollectionSubmissionFields&) const = default;
};

// One finished collection job handed to the storage outbox. Built only through validation,
// so every submission that exists holds valid fields:
// - source_system: an ASCII letter followed by ASCII letters, digits or "_", at most 64
//   bytes;
// - source_job_id, producer_service, scenario: non-empty, at most 191, 64 and 128 code
//   points, no control characters;
// - site: at most 32 code points (empty allowed), no control characters;
// - data_environment: as `validate_data_environment`;
// - ingestion_mode: "live" or "backfill";
// - result_path: non-empty, no NUL;
// - started_at, completed_at: absent or an ISO 8601 date-time ("Z" allowed), read back as
//   the text given.
// Every text must be valid UTF-8. A field that breaks a rule raises ValueError naming it
// ("invalid collection submission field: source_job_id").
class CollectionSubmission {
 public:
  explicit CollectionSubmission(CollectionSubmissionFields fields);

  [[nodiscard]] const std::string& source_system() const noexcept { return f_.source_system; }
  [[nodiscard]] const std::string& source_job_id() const noexcept { return f_.source_job_id; }
  [[nodiscard]] const std::string& producer_service() const noexcept { return f_.producer_service; }
  [[nodiscard]] const std::string& scenario() const noexcept { return f_.scenario; }
  [[nodiscard]] const std::string& site() const noexcept { return f_.site; }
  [[nodiscard]] const DataEnvironment& data_environment() const noexcept { return f_.data_environment; }
  [[nodiscard]] const std::string& ingestion_mode() const noexcept { return f_.ingestion_mode; }
  [[nodiscard]] const std::string& result_path() const noexcept { return f_.result_path; }
  [[nodiscard]] const std::optional<std::string>& started_at() const noexcept { return f_.started_at; }
  [[nodiscard]] const std::optional<std::string>& completed_at() const noexcept { return f_.completed_at; }
  [[nodiscard]] const CollectionSubmissionFields& fields() const noexcept { return f_; }

  bool operator==(const CollectionSubmission&) const = default;

 private:
  CollectionSubmissionFields f_;
};

// One stored file of a collection job.
struct CollectionArtifact {
  std::string artifact_type = {};  // "result" or "export"
  std::string filename = {};
  std::filesystem::path path = {};  // absolute
  std::string mime_type = {};
  std::int64_t size_bytes = 0;
  std::string sha256 = {};  // lower-case hexadecimal

  bool operator==(const CollectionArtifact&) const = default;
};

// One row of a dataset.
struct CollectionRecord {
  std::int64_t row_number = 0;  // 1-based position in the source
  std::string business_key = {};
  std::string record_hash = {};   // SHA-256 of the canonical payload, lower-case hexadecimal
  Json payload = Json::object();  // the row as a record keyed by column key

  bool operator==(const CollectionRecord&) const = default;
};

// One table of a collection job.
struct CollectionDataset {
  std::string dataset_code;
  std::string dataset_name;
  std::string source_sheet;
  std::vector<std::pair<std::string, std::string>> columns = {};  // (name, key)
  std::vector<CollectionRecord> records = {};

  bool operator==(const CollectionDataset&) const = default;
};

// The collection document of one job, as a source's parser builds it.
struct ParsedCollection {
  CollectionSubmission submission;
  std::string parser_version = {};
  Json request_params = Json::object();
  std::vector<CollectionArtifact> artifacts = {};
  std::vector<CollectionDataset> datasets = {};

  bool operator==(const ParsedCollection&) const = default;
};

// What one back-fill pass returns: the submissions to hand to the outbox, in the order they
// were built, and the cursor for the next pass.
struct ReconciliationBatch {
  ReconciliationBatch(std::vector<CollectionSubmission> submissions_, std::int64_t next_cursor_)
      : submissions(std::move(submissions_)), next_cursor(next_cursor_) {}

  std::vector<CollectionSubmission> submissions;
  std::int64_t next_cursor;

  bool operator==(const ReconciliationBatch&) const = default;
};

}  // namespace tessaro::host
