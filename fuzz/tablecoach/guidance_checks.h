/*
 * Checks one guidance record against the metadata adapter and options it was built from, stopping
 * at the first broken property through check. Values are compared by their compact JSON text:
 * member_texts gathers those texts from metadata rows into sets, and is_in looks a guidance value
 * up in such a set. check_guidance goes in a fixed order: byte cap, exact key layout and fixed
 * flags, then status against next action and unknown fields, and last the dataset, fields, date
 * fields, filter fields and default filters against the metadata.
 */
#pragma once
// What every guidance record must satisfy, whatever the metadata and the request: its layout,
// its byte cap and its limits, and that it names only datasets, fields and components that
// the metadata holds.

#include "fuzz_support.h"
#include "tessaro/common/json.h"
#include "tessaro/common/record.h"
#include "tessaro/common/value.h"
#include "tessaro/query/services/planner/metadata_adapter.h"
#include "tessaro/query/services/planner/tablecoach/tablecoach.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::fuzz {

// The values of `key` in the rows of a list (rows that are no map, or lack the key, add
// nothing), as their compact texts.
inline std::set<std::string> member_texts(const Json& rows, std::string_view key) {
  std::set<std::string> out;
  if (!rows.is_array()) return out;
  for (const Json& row : rows) {
    if (const Json* value = find_member(row, key)) out.insert(write_json(*value));
  }
  return out;
}

// Membership is by written text, so a number and a string with the same digits never match each
// other.
inline bool is_in(const std::set<std::string>& texts, const Json& value) {
  return texts.count(write_json(value)) != 0;
}

// Reads an option limit as a signed 64-bit integer so it can be compared with collection sizes
// cast to the same type.
inline std::int64_t limit_of(const Json& value) { return value.get<std::int64_t>(); }

// `guidance` came back from build_guidance(adapter, ..., options).
inline void check_guidance(const Json& guidance, const host::MetadataAdapter& adapter,
                           const tablecoach::BuildGuidanceOptions& options) {
  check(compact_json_size(guidance) <= tablecoach::MAX_CONTRACT_BYTES, "guidance over its byte cap");
  static const std::vector<std::string> keys = {
      "contract",          "guidance_status", "query_execution_allowed", "metadata_fingerprint",
      "dataset",           "field_guidance",  "permission_scope",        "default_filters",
      "missing_information", "next_action"};
  // Comparing the whole key vector in iteration order rejects a missing key, an extra key and a
  // reordering alike.
  std::vector<std::string> present;
  for (auto it = guidance.begin(); it != guidance.end(); ++it) present.push_back(it.key());
  check(present == keys, "guidance keys or their order");
  check(guidance.at("contract") == tablecoach::CONTRACT, "contract name");
  check(guidance.at("query_execution_allowed") == false, "query execution allowed");
  check(guidance.at("metadata_fingerprint") == adapter.fingerprint(), "fingerprint not passed through");

  const std::string& status = guidance.at("guidance_status").get_ref<const std::string&>();
  const std::string& next = guidance.at("next_action").get_ref<const std::string&>();
  const Json& unknown = guidance.at("field_guidance").at("unknown_requested_fields");
  // A single unknown requested field must turn the status into clarify_required, and an empty list
  // must not.
  check((status == "clarify_required") == !unknown.empty(), "status disagrees with unknown fields");
  check((status == "clarify_required" && next == "clarify_fields") ||
            (status == "permission_enum_only" && next == "permission_enum_lookup_only") ||
            (status == "ready" && next == "validate_filters_then_construct_query"),
        "status and next action");
  // Each unknown name must appear in requested_fields, compared as JSON values.
  for (const Json& name : unknown) {
    check(std::find(options.requested_fields.begin(), options.requested_fields.end(), name) !=
              options.requested_fields.end(),
          "an unknown field that was not requested");
  }

  // The dataset is one of the metadata's, under the metadata's own spelling.
  const Json& alias = guidance.at("dataset").at("dataset_alias");
  check(is_in(member_texts(adapter.datasets_rows(), "dataset_alias"), alias), "dataset not in the metadata");
  // Kept as a set so filter entries below can check their component aliases against every dataset
  // of the metadata.
  const std::set<std::string> dataset_aliases = member_texts(adapter.datasets_rows(), "dataset_alias");

  // Fields: the dataset's own field rows, or for a component the select columns it derives
  // them from.
  std::set<std::string> field_names;
  // Field names of all datasets, used only for default filters, which may come from a component's
  // dataset.
  std::set<std::string> any_field_names = member_texts(adapter.fields_rows(), "field_name");
  for (const Json& row : adapter.fields_rows()) {
    const Json* owner = find_member(row, "dataset_alias");
    const Json* name = find_member(row, "field_name");
    if (owner != nullptr && name != nullptr && *owner == alias) field_names.insert(write_json(*name));
  }
  for (const Json& column : adapter.select_columns_rows()) {
    const Json* component = find_member(column, "component_dataset_alias");
    const Json* name = find_member(column, "column_name");
    if (component != nullptr && name != nullptr && *component == alias) {
      // A component's column name goes through text_form before it is written, so it is matched in
      // that form rather than as stored.
      field_names.insert(write_json(Json(text_form(*name))));
    }
  }
  const Json& fields = guidance.at("field_guidance");
  for (const char* kind : {"dimensions", "metrics"}) {
    for (const Json& field : fields.at(kind)) {
      check(is_in(field_names, field.at("field_name")), "a field the dataset does not have");
      const Json& source = field.at("selection_source");
      check(source == "explicit" || source == "semantic_alias" || source == "query" || source == "fallback",
            "selection source");
    }
  }
  // The dimension and metric limits are checked only when no fields were requested; with named
  // fields the counts are not bounded here.
  if (options.requested_fields.is_array() && options.requested_fields.empty()) {
    check(static_cast<std::int64_t>(fields.at("dimensions").size()) <= limit_of(options.max_dimensions),
          "more dimensions than asked for");
    check(static_cast<std::int64_t>(fields.at("metrics").size()) <= limit_of(options.max_metrics),
          "more metrics than asked for");
  }
  check(fields.at("date_fields").size() <= 5, "more than five date fields");
  for (const Json& date : fields.at("date_fields")) {
    check(is_in(field_names, date.at("field_name")), "a date field the dataset does not have");
  }

  // Filter fields: select columns of the dataset; components named are datasets of the account.
  const Json& scope = guidance.at("permission_scope");
  std::set<std::string> columns;
  // Filter columns belong to the dataset through current_dataset_alias, unlike the field names
  // above, which take select columns through component_dataset_alias.
  for (const Json& column : adapter.select_columns_rows()) {
    const Json* owner = find_member(column, "current_dataset_alias");
    const Json* name = find_member(column, "column_name");
    if (owner != nullptr && name != nullptr && *owner == alias) columns.insert(write_json(*name));
  }
  // The number of filter fields is bounded by max_components.
  check(static_cast<std::int64_t>(scope.at("filter_fields").size()) <= limit_of(options.max_components),
        "more filter fields than asked for");
  for (const Json& entry : scope.at("filter_fields")) {
    check(is_in(columns, entry.at("field_name")), "a filter field the dataset does not have");
    // An entry may omit its component alias; only a present one must be a dataset alias.
    if (const Json* component = find_member(entry, "component_dataset_alias")) {
      check(is_in(dataset_aliases, *component), "an available component that is no dataset");
    }
  }
  for (const Json& name : scope.at("blocked_filter_fields")) {
    check(is_in(columns, name), "a blocked field the dataset does not have");
  }
  for (const Json& filter : guidance.at("default_filters")) {
    check(is_in(any_field_names, filter.at("field_name")), "a default filter on no field");
    const Json& source = filter.at("source_dataset_alias");
    // A default filter's source is either the chosen dataset or any component alias found in any
    // select column, not only this dataset's columns.
    check(source == alias || is_in(member_texts(adapter.select_columns_rows(), "component_dataset_alias"), source),
          "a default filter from an unrelated dataset");
  }
}

}  // namespace tessaro::fuzz
