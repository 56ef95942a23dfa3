#pragma once
// The submission of the Google Trends job "gt-1" the harvest tests read from a result path.

#include "tessaro/shared/collection_storage/models.h"

#include <string>

namespace tessaro::tests {

inline host::CollectionSubmission google_trends_submission(const std::string& result_path,
                                                           const std::string& source = "google_trends") {
  return host::CollectionSubmission({.source_system = source,
                                     .source_job_id = "gt-1",
                                     .producer_service = "mcp",
                                     .scenario = "interest_over_time",
                                     .site = "US",
                                     .data_environment = "prod",
                                     .ingestion_mode = "live",
                                     .result_path = result_path});
}

}  // namespace tessaro::tests
