// The fallback field catalogue: a dataset-query contract that may not run still tells the
// agent exactly which table and field names exist, so that it never builds a query from
// memory.

#include "tessaro/common/record.h"
#include "tessaro/common/value.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"

#include <nlohmann/json.hpp>

#include <string>

namespace tessaro::askbrief::detail {

namespace {

// The catalogue entries of one execution field list; malformed items are passed over.
Json _names(const Json& execution_ref, std::string_view key) {
  Json entries = Json::array();
  const Json* items = find_member(execution_ref, key);
  if (items == nullptr || !items->is_array()) return entries;
  for (const Json& item : *items) {
    if (!item.is_object()) continue;
    const Json* field_name = find_member(item, "field_name");
    if (field_name == nullptr || !truthy(*field_name)) continue;
    Json entry = Json::object();
    entry["field_name"] = text_form(*field_name);
    entry["label_zh"] = text_or(item, "label_zh");
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

Json& _attach_fallback_guidance(Json& contract) {
  require_record(contract, "contract");
  if (member_or_null(contract, "status") == "planned" ||
      member_or_null(contract, "query_mode") != "dataset_query") {
    return contract;
  }
  const Json* view = find_member(contract, "model_view");
  const Json* ref = find_member(contract, "execution_ref");
  if (view == nullptr || !view->is_object() || ref == nullptr || !ref->is_object()) return contract;

  Json catalog = Json::object();
  Json dimensions = _names(*ref, "dimensions");
  Json metrics = _names(*ref, "metrics");
  // Date fields alone give nothing to query: the agent must recover the metadata first.
  const bool has_content = !dimensions.empty() || !metrics.empty();
  catalog["source"] = has_content ? "planner_contract" : "unavailable";
  catalog["metadata_version"] = text_or(contract, "metadata_version");
  catalog["table_id"] = member_or_null(*ref, "table_id");
  catalog["dataset_alias"] = member_or_null(*ref, "dataset_alias");
  catalog["dimensions"] = std::move(dimensions);
  catalog["metrics"] = std::move(metrics);
  catalog["date_fields"] = _names(*ref, "date_fields");

  contract["execution_ref"]["fallback_catalog"] = std::move(catalog);
  Json& model_view = contract["model_view"];
  model_view["fallback_level"] = has_content ? "L1_contract_catalog" : "L3_metadata_refresh";
  model_view["no_guess_policy_zh"] = NO_GUESS_POLICY_ZH;
  return contract;
}

}  // namespace tessaro::askbrief::detail
