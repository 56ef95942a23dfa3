// The permission scope: the dataset's filterable component fields, ranked against the request,
// with whether the account may use each component.

#include "tessaro/query/services/planner/tablecoach/tablecoach_internal.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/regex.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

namespace tessaro::tablecoach::detail {

// Lists this dataset's select columns as filter fields, ranked by the request and capped at
// max_components. Each one is marked available only when its component's alias is among the
// dataset rows given. Blocked column names are reported separately, taken from all columns.
Json _permission_scope(std::string_view dataset_alias, const RowList& datasets, const RowList& fields,
                       const RowList& select_columns, std::string_view query, const NameSet& explicit_names,
                       std::string_view output_mode, std::int64_t max_components) {
  RowList columns;
  for (const Json* row : select_columns) {
    // This is an exact text match on current_dataset_alias, and rows lacking it throw.
    if (equals_text(&require_member(*row, "current_dataset_alias"), dataset_alias)) columns.push_back(row);
  }
  std::set<std::string> column_keys;
  for (const Json* column : columns) {
    // Column names must be unique within the dataset; a repeat throws before any ranking is done.
    if (!column_keys.insert(value_key(require_member(*column, "column_name"))).second) {
      throw ValueError("duplicate_dataset_select_column");
    }
  }
  std::set<std::string> authorised;
  // Authorisation here means only that the component alias appears among the dataset rows passed
  // in.
  for (const Json* row : datasets) authorised.insert(value_key(require_member(*row, "dataset_alias")));
  std::set<std::string> dataset_field_names;
  for (const Json* row : fields) {
    if (equals_text(&require_member(*row, "dataset_alias"), dataset_alias)) {
      dataset_field_names.insert(value_key(require_member(*row, "field_name")));
    }
  }
  const std::string normalized_query = _normalize_text(query);
  const TokenSet query_tokens = _tokens_text(normalized_query);

  struct Ranked {
    int score;
    std::size_t position;
    const Json* column;
    bool available;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Json& column = *columns[i];
    const Json& name = require_member(column, "column_name");
    const bool available =
        authorised.count(value_key(require_member(column, "component_dataset_alias"))) != 0;
    int score = 0;
    if (name.is_string() && explicit_names.count(text_of(name)) != 0) {
      score = 1000;
    } else if (equals_text(&name, "dept_name") && DEPARTMENT_VALUE_RE().contains(query)) {
      score = 1000;
    } else {
      // A two-member probe lets _field_score rank a column as if it were a field row.
      Json probe = object_with_room(2);
      probe["field_name"] = name;
      probe["verbose_name"] = member_or_null(column, "verbose_name");
      score = _field_score(probe, normalized_query, query_tokens);
    }
    ranked.push_back({score, i, &column, available});
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Ranked& a, const Ranked& b) { return a.score > b.score; });
  if (output_mode == CONTRACT_MODE) {
    // Contract mode drops only available columns scoring 0 or less, so blocked columns survive
    // this filter even with no score, though the cap below can still cut them.
    std::erase_if(ranked, [](const Ranked& r) { return !(r.score > 0 || !r.available); });
  }
  // The cap applies after sorting, so the highest scores stay; build_guidance passes
  // max_components of at least 1.
  if (static_cast<std::int64_t>(ranked.size()) > std::max<std::int64_t>(max_components, 0)) {
    ranked.resize(static_cast<std::size_t>(std::max<std::int64_t>(max_components, 0)));
  }

  std::map<std::string, Json> table_ids;
  for (const Json* row : datasets) {
    table_ids[value_key(require_member(*row, "dataset_alias"))] = member_or_null(*row, "table_id");
  }
  Json filter_fields = Json::array();
  for (const Ranked& r : ranked) {
    const Json& column = *r.column;
    Json entry = object_with_room(7);
    entry["field_name"] = require_member(column, "column_name");
    entry["verbose_name"] = member_or_null(column, "verbose_name");
    // Unavailable entries carry no component alias or table id, so nothing about the component
    // they name leaks out.
    entry["component_status"] = r.available ? "component_available" : "blocked_missing_authorized_component";
    if (r.available) {
      const Json& component = require_member(column, "component_dataset_alias");
      entry["component_dataset_alias"] = component;
      entry["component_table_id"] = table_ids[value_key(component)];
    }
    if (output_mode == FULL_MODE) {
      entry["field_in_dataset_fields"] =
          dataset_field_names.count(value_key(require_member(column, "column_name"))) != 0;
      entry["explicit_filter_allowed"] = r.available;
    }
    filter_fields.push_back(std::move(entry));
  }
  Json blocked = Json::array();
  std::set<std::string> blocked_seen;
  // Built from all columns rather than the capped ranking, so blocked names are reported even when
  // truncation hid their entries; order follows the columns.
  for (const Json* column : columns) {
    if (authorised.count(value_key(require_member(*column, "component_dataset_alias"))) != 0) continue;
    const Json& name = require_member(*column, "column_name");
    if (blocked_seen.insert(value_key(name)).second) blocked.push_back(name);
  }

  Json scope = object_with_room(8);
  scope["default_scope"] = "current_authenticated_account";
  scope["client_may_expand_scope"] = false;
  scope["default_filter_invention_allowed"] = false;
  scope["explicit_filter_requires_component_validation"] = true;
  const std::size_t listed = filter_fields.size();
  scope["filter_fields"] = std::move(filter_fields);
  // The count covers all the dataset's columns, so components_truncated is true whenever the
  // contract filter or the cap removed any.
  scope["filter_field_count"] = columns.size();
  scope["components_truncated"] = listed < columns.size();
  scope["blocked_filter_fields"] = std::move(blocked);
  return scope;
}

}  // namespace tessaro::tablecoach::detail
