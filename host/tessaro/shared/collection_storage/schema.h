#pragma once
// Stands in for the host's tessaro.shared.collection_storage.schema (the collection tables'
// definitions and version).

#include <array>
#include <string_view>

namespace tessaro::host {

inline constexpr int SCHEMA_VERSION = 1;

// Re-runnable DDL of the collection tables, in order. InnoDB, utf8mb4 with binary collation
// (job identities compare exactly), and foreign keys with ON DELETE CASCADE, so that
// deleting a run's datasets also deletes their records.
extern const std::array<std::string_view, 5> SCHEMA_STATEMENTS;

}  // namespace tessaro::host
