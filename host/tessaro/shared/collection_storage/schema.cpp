/*
 * Holds the DDL for the collection tables as five MySQL statements, exposed through the header's
 * array. Each statement uses CREATE TABLE IF NOT EXISTS, so running the whole list again leaves
 * existing tables as they are. Order matters: collection_runs must exist before
 * collection_artifacts and collection_datasets reference it, and collection_datasets before
 * collection_records does, so callers execute the statements first to last.
 */
#include "tessaro/shared/collection_storage/schema.h"

namespace tessaro::host {

// The unique key on (data_environment, source_system, source_job_id) allows at most one run per
// job, and under the binary collation two job ids that differ only in case stay distinct. Records
// cascade from datasets and datasets from runs, so deleting a run also removes its artifacts,
// datasets and their records. source_job_id is VARCHAR(191) because 191 characters of up to 4
// utf8mb4 bytes each is 764 bytes, which fits InnoDB's 767-byte index column limit in older row
// formats.
const std::array<std::string_view, 5> SCHEMA_STATEMENTS = {
    R"sql(CREATE TABLE IF NOT EXISTS collection_schema_versions (
  module_name VARCHAR(64) NOT NULL,
  schema_version INT NOT NULL,
  PRIMARY KEY (module_name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin)sql",

    R"sql(CREATE TABLE IF NOT EXISTS collection_runs (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  data_environment VARCHAR(32) NOT NULL,
  source_system VARCHAR(64) NOT NULL,
  source_job_id VARCHAR(191) NOT NULL,
  producer_service VARCHAR(64) NOT NULL,
  scenario VARCHAR(128) NOT NULL,
  site VARCHAR(32) NOT NULL,
  ingestion_mode VARCHAR(16) NOT NULL,
  collection_status VARCHAR(16) NOT NULL,
  request_params LONGTEXT NOT NULL,
  parser_version VARCHAR(64) NOT NULL,
  source_row_count BIGINT NOT NULL DEFAULT 0,
  started_at DATETIME(6) NULL,
  completed_at DATETIME(6) NULL,
  persistence_completed_at DATETIME(6) NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uq_collection_runs_job (data_environment, source_system, source_job_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin)sql",

    R"sql(CREATE TABLE IF NOT EXISTS collection_artifacts (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  run_id BIGINT UNSIGNED NOT NULL,
  artifact_type VARCHAR(32) NOT NULL,
  filename VARCHAR(255) NOT NULL,
  storage_uri TEXT NOT NULL,
  mime_type VARCHAR(255) NOT NULL,
  size_bytes BIGINT NOT NULL,
  sha256 CHAR(64) NOT NULL,
  PRIMARY KEY (id),
  KEY ix_collection_artifacts_run (run_id),
  CONSTRAINT fk_collection_artifacts_run FOREIGN KEY (run_id) REFERENCES collection_runs (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin)sql",

    R"sql(CREATE TABLE IF NOT EXISTS collection_datasets (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  run_id BIGINT UNSIGNED NOT NULL,
  dataset_code VARCHAR(128) NOT NULL,
  dataset_name VARCHAR(255) NOT NULL,
  source_sheet VARCHAR(255) NOT NULL,
  columns_json LONGTEXT NOT NULL,
  row_count BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY ix_collection_datasets_run (run_id),
  CONSTRAINT fk_collection_datasets_run FOREIGN KEY (run_id) REFERENCES collection_runs (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin)sql",

    R"sql(CREATE TABLE IF NOT EXISTS collection_records (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  dataset_id BIGINT UNSIGNED NOT NULL,
  source_row_number BIGINT NOT NULL,
  business_key TEXT NOT NULL,
  record_hash CHAR(64) NOT NULL,
  payload LONGTEXT NOT NULL,
  PRIMARY KEY (id),
  KEY ix_collection_records_dataset (dataset_id, source_row_number),
  CONSTRAINT fk_collection_records_dataset FOREIGN KEY (dataset_id) REFERENCES collection_datasets (id)
    ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin)sql",
};

}  // namespace tessaro::host
