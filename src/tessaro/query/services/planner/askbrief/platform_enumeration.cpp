// The platform's permission values, enumerated in-process through the host's callback, so
// that the planning entry can plan again with them instead of handing the agent a command.

#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"

#include <cxxabi.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tessaro::askbrief::detail {

std::vector<std::string> _auto_enum_platform_values(const EnumFn& enum_fn, const Json& component_table_id) {
  if (!enum_fn || component_table_id.is_null() || component_table_id == "") return {};
  Json result;
  try {
    result = enum_fn(component_table_id, std::string(PLATFORM_ENUM_FIELD), PLATFORM_ENUM_LIMIT);
  } catch (const abi::__forced_unwind&) {
    throw;  // a cancelled thread must go on unwinding
  } catch (...) {
    // An expired login or a failing service leaves the manual enumeration command in the
    // contract; the planning request goes on either way.
    return {};
  }
  return enumerated_values(std::move(result));
}

}  // namespace tessaro::askbrief::detail
