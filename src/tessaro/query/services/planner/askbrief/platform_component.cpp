// The permission component behind a dataset's platform filter field, whose enumerated values
// are the only platform values a plan may filter on.

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/value.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"
#include "tessaro/query/services/planner/tablecoach/tablecoach.h"

#include <nlohmann/json.hpp>

#include <string>

namespace tessaro::askbrief::detail {

namespace {

constexpr std::string_view PLATFORM_FIELD = "platform_name";

// The smallest guidance that still carries the permission scope and the dataset's identity:
// "full" lists every filterable column with whether the account may filter on it.
tablecoach::BuildGuidanceOptions lookup_guidance(std::string_view query, Json requested_fields) {
  return {.query = std::string(query),
          .requested_fields = std::move(requested_fields),
          .output_mode = "full",
          .max_dimensions = 1,
          .max_metrics = 1};
}

// The alias of the component behind the dataset's platform filter field; LookupError when
// the dataset has none the account may use.
std::string platform_component_alias(const host::MetadataAdapter& adapter, std::string_view dataset_alias,
                                     std::string_view query) {
  const Json guidance = tablecoach::build_guidance(adapter, dataset_alias, lookup_guidance(query, Json::array()));
  const Json& filter_fields = require_member(require_member(guidance, "permission_scope"), "filter_fields");
  if (!filter_fields.is_array()) throw TypeError("filter_fields_must_be_list");
  for (const Json& entry : filter_fields) {
    const Json& name = require_member(entry, "field_name");
    if (!name.is_string() || name.get_ref<const std::string&>() != PLATFORM_FIELD) continue;
    const Json* alias = find_member(entry, "component_dataset_alias");
    const Json* allowed = find_member(entry, "explicit_filter_allowed");
    if (allowed == nullptr || !truthy(*allowed) || alias == nullptr || !truthy(*alias)) {
      throw LookupError("platform_component_unavailable");
    }
    if (!alias->is_string()) throw TypeError("component_dataset_alias_must_be_string");
    return alias->get<std::string>();
  }
  throw LookupError("platform_component_unavailable");
}

}  // namespace

Json _platform_component_lookup(const host::MetadataAdapter& adapter, std::string_view dataset_alias,
                                std::string_view query) {
  Json component;
  try {
    const std::string alias = platform_component_alias(adapter, dataset_alias, query);
    component = tablecoach::build_guidance(adapter, alias, lookup_guidance("平台", Json::array({PLATFORM_FIELD})));
  } catch (const ValueError&) {
    component = nullptr;
  } catch (const TypeError&) {
    component = nullptr;
  } catch (const LookupError&) {
    component = nullptr;
  }
  Json record = Json::object();
  if (component.is_null()) {
    record["guidance_status"] = "unavailable";
    record["field_name"] = PLATFORM_FIELD;
    return record;
  }
  const Json& dataset = require_member(component, "dataset");
  record["guidance_status"] = require_member(component, "guidance_status");
  record["field_name"] = PLATFORM_FIELD;
  record["component_dataset_alias"] = require_member(dataset, "dataset_alias");
  record["component_table_id"] = require_member(dataset, "table_id");
  return record;
}

}  // namespace tessaro::askbrief::detail
