/*
 * Builds a record with exactly the keys "scenario" and "site", each copied only when it is a
 * string and null otherwise; other arguments are ignored.
 */
#include "tessaro/keepa/api/scenarios.h"

#include "tessaro/common/record.h"

#include <nlohmann/json.hpp>

namespace tessaro::host {

Json telemetry_dimensions(const Json& arguments) {
  Json dimensions = Json::object();
  for (const char* key : {"scenario", "site"}) {
    const Json* value = find_member(arguments, key);
    dimensions[key] = value != nullptr && value->is_string() ? *value : Json(nullptr);
  }
  return dimensions;
}

}  // namespace tessaro::host
