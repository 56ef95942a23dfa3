#pragma once
// Stands in for the host's tessaro.google_trends.domain.models (a Google Trends job's
// request and result).

#include "tessaro/common/json.h"

#include <nlohmann/json.hpp>

#include <string>

namespace tessaro::host {

struct GoogleTrendsScenarioRequest {
  std::string scenario;
  Json params = Json::object();
};

struct GoogleTrendsScenarioResult {
  std::string job_id;
  std::string geo;
  // The job directory holding "result.json", or the path of that file.
  std::string result_path;
};

}  // namespace tessaro::host
