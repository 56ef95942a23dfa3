// Default filters: the filter configurations of the dataset and of its components.

#include "tessaro/query/services/planner/tablecoach/tablecoach_internal.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/value.h"

#include <nlohmann/json.hpp>

#include <map>
#include <utility>

namespace tessaro::tablecoach::detail {

// Builds one default-filter record from a field row, keeping only those of the six listed
// filter_config keys that are present. It throws when the row lacks filter_config or field_name,
// or when filter_config is not a map; verbose_name defaults to "" and field_type to "dimension".
Json _entry(const Json& row, const Json& source_alias) {
  const Json& config = require_member(row, "filter_config");
  if (!config.is_object()) throw TypeError("filter_config_must_be_map");
  Json compact = object_with_room(6);
  for (const char* key : {"type", "operator", "filter_type", "enum_value", "value", "filter_agg"}) {
    if (const Json* value = find_member(config, key); value != nullptr) compact[key] = *value;
  }
  Json entry = object_with_room(5);
  entry["field_name"] = require_member(row, "field_name");
  entry["verbose_name"] = member_or(row, "verbose_name", "");
  entry["field_type"] = member_or(row, "field_type", "dimension");
  entry["source_dataset_alias"] = source_alias;
  entry["filter_config"] = std::move(compact);
  return entry;
}

// Collects entries in two passes: first the dataset's own fields with a truthy filter_config, in
// field order and tagged with its alias. Then, for each select column of this dataset, the
// matching enabled field of the component it names, tagged with that component's alias.
Json _default_filters(std::string_view dataset_alias, const RowList& fields, const RowList& select_columns) {
  const auto enabled = [](const Json& row) { return truthy(member_or_null(row, "filter_config")); };
  const Json own_alias = std::string(dataset_alias);
  Json result = Json::array();
  for (const Json* row : fields) {
    if (equals_text(find_member(*row, "dataset_alias"), dataset_alias) && enabled(*row)) {
      result.push_back(_entry(*row, own_alias));
    }
  }
  // Holds enabled fields of other datasets, keyed by (alias, field name) through value_key so that
  // the text "7" and the number 7 stay distinct; a later row with the same pair replaces an
  // earlier one.
  std::map<std::pair<std::string, std::string>, const Json*> index;
  for (const Json* row : fields) {
    if (!enabled(*row) || equals_text(find_member(*row, "dataset_alias"), dataset_alias)) continue;
    index[{value_key(member_or_null(*row, "dataset_alias")), value_key(member_or_null(*row, "field_name"))}] =
        row;
  }
  // The second part follows select_columns order: a column whose component field is not indexed
  // adds nothing, and two columns naming the same pair add the same entry twice.
  for (const Json* column : select_columns) {
    if (!equals_text(&require_member(*column, "current_dataset_alias"), dataset_alias)) continue;
    const Json& component = require_member(*column, "component_dataset_alias");
    const Json& name = require_member(*column, "column_name");
    const auto hit = index.find({value_key(component), value_key(name)});
    if (hit != index.end()) result.push_back(_entry(*hit->second, component));
  }
  return result;
}

}  // namespace tessaro::tablecoach::detail
