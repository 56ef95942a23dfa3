// The model planning entry: the host's one call for planning. Chart identifiers first, then
// metadata readiness with at most one refresh, the internal plan and its projection, one
// automatic platform enumeration with one re-plan, component filters, currency templates, the
// fallback catalogue, the host's integrity step, and the byte cap on every road.

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"
#include "tessaro/query/services/planner/plan_integrity.h"
#include "tessaro/query/services/planner/tablecoach/tablecoach.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessaro::askbrief {

namespace detail {

namespace {

// How many field names a dataset's summary shows.
constexpr std::size_t SUMMARY_EXAMPLES = 3;

const Json& rows_of(const Json& rows, const char* error) {
  if (!rows.is_array()) throw TypeError(error);
  for (const Json& row : rows) {
    if (!row.is_object()) throw TypeError(error);
  }
  return rows;
}

// The text of a label member, with a null label read as no label: a summary must never show
// the user "None" for a field name.
std::string label_text(const Json& row, std::string_view key) {
  const Json* value = find_member(row, key);
  return value == nullptr || value->is_null() ? std::string() : text_form(*value);
}

bool is_dimension(const Json& row) {
  const Json* type = find_member(row, "field_type");
  return type != nullptr && *type == "dimension";
}

std::string selected_alias(const Json& internal) {
  const Json& guidance = record_or_empty(internal, "selected_tablecoach");
  const Json& dataset = record_or_empty(guidance, "dataset");
  return text_or(dataset, "dataset_alias");
}

Json label_lists(const Json& fields, const std::string& alias) {
  Json labels = Json::object();
  labels["dimensions"] = Json::array();
  labels["metrics"] = Json::array();
  for (const Json& row : fields) {
    if (!alias.empty()) {
      const Json* row_alias = find_member(row, "dataset_alias");
      if (row_alias == nullptr || *row_alias != alias) continue;
    }
    const bool dimension = require_member(row, "field_type") == "dimension";
    labels[dimension ? "dimensions" : "metrics"].push_back(
        tablecoach::detail::_compact_field(row, "authorized_query_label", "contract"));
  }
  return labels;
}

Json dataset_names(const Json& datasets) {
  Json names = Json::object();
  for (const Json& row : datasets) {
    const std::string alias = text_or(row, "dataset_alias");
    const Json* description = find_member(row, "description");
    const Json* dataset_name = find_member(row, "dataset_name");
    std::string name;
    if (description != nullptr && !is_empty_value(*description)) {
      name = text_form(*description);
    } else if (dataset_name != nullptr && !is_empty_value(*dataset_name)) {
      name = text_form(*dataset_name);
    }
    if (!alias.empty() && !name.empty()) names[alias] = std::move(name);
  }
  return names;
}

struct SummaryGroup {
  std::string alias;
  std::vector<std::string> dimensions;
  std::vector<std::string> metrics;
};

Json dataset_summaries(const Json& fields) {
  std::vector<SummaryGroup> groups;
  std::unordered_map<std::string, std::size_t> index;
  for (const Json& row : fields) {
    std::string alias = text_or(row, "dataset_alias");
    auto [it, inserted] = index.try_emplace(alias, groups.size());
    if (inserted) groups.push_back({std::move(alias), {}, {}});
    SummaryGroup& group = groups[it->second];
    (is_dimension(row) ? group.dimensions : group.metrics).push_back(label_text(row, "verbose_name"));
  }
  Json summaries = Json::object();
  for (const SummaryGroup& group : groups) {
    std::string summary = std::to_string(group.dimensions.size()) + " 个维度、" +
                          std::to_string(group.metrics.size()) + " 个指标";
    std::vector<std::string> names = group.dimensions;
    names.insert(names.end(), group.metrics.begin(), group.metrics.end());
    const std::vector<std::string> examples = _deduplicate(names);
    for (std::size_t i = 0; i < examples.size() && i < SUMMARY_EXAMPLES; ++i) {
      summary += i == 0 ? "；代表字段：" : "、";
      summary += examples[i];
    }
    summaries[group.alias] = std::move(summary);
  }
  return summaries;
}

}  // namespace

SideTables side_tables(const host::MetadataAdapter& adapter, const Json& internal) {
  SideTables tables{Json::object(), Json::object(), Json::object()};
  tables.authorized_field_labels["dimensions"] = Json::array();
  tables.authorized_field_labels["metrics"] = Json::array();
  if (member_or_null(internal, "data_state") != "ready") return tables;

  const Json& fields = rows_of(adapter.fields_rows(), "fields_rows_must_be_list_of_maps");
  tables.authorized_field_labels = label_lists(fields, selected_alias(internal));
  tables.dataset_names_zh =
      dataset_names(rows_of(adapter.datasets_rows(), "datasets_rows_must_be_list_of_maps"));
  tables.dataset_summaries_zh = dataset_summaries(fields);
  return tables;
}

}  // namespace detail

namespace {

using namespace detail;

// Refused rather than cut: a shortened contract could drop what makes a query safe to run.
Json capped(Json contract) {
  if (compact_json_size(contract) > MAX_OUTPUT_BYTES) throw RuntimeError("askbrief_output_too_large");
  return contract;
}

bool auto_enum_applies(const BuildModelAskbriefOptions& options, const Json& internal,
                       const Json& authorized_platform_values) {
  return options.auto_enum && member_or_null(internal, "upgrade_performed_this_call") != true &&
         is_empty_value(authorized_platform_values) &&
         member_or_null(internal, "next_action") == "query_platform_permission_enum";
}

}  // namespace

Json build_model_askbrief(const host::MetadataAdapter& adapter, std::string_view query,
                          const Json& requested_fields, const Json& authorized_platform_values,
                          const BuildModelAskbriefOptions& options) {
  if (!is_valid_utf8(query)) throw ValueError("query_must_be_valid_utf8");
  if (!options.rules.is_null() && !options.rules.is_object()) throw TypeError("rules_must_be_object");
  if (!options.top_n.is_number() && !options.top_n.is_boolean()) throw TypeError("top_n_must_be_number");
  // Measured before anything copies or compares them, all of which walk them recursively: the
  // plan's options below hold a copy of the rules.
  require_json_depth(options.rules, "rules");
  require_json_depth(requested_fields, "requested_fields");
  require_json_depth(authorized_platform_values, "authorized_platform_values");

  // A saved chart needs no metadata: nothing is read and no callback runs on this road.
  if (std::vector<std::string> uuids = _extract_chart_uuids(query); !uuids.empty()) {
    return capped(_build_chart_query_contract(query, uuids));
  }

  // The refresh runs here or nowhere: the plan builder is never handed the callback, so the
  // metadata is fetched again at most once per call.
  const ReadyAdapter ready = _ensure_ready_adapter(adapter, options.refresh_fn, options.adapter_factory);
  const host::MetadataAdapter& metadata = ready.adapter();
  const BuildAskbriefOptions plan_options{.rules = options.rules, .top_n = options.top_n};

  Json internal = build_askbrief(metadata, query, requested_fields, authorized_platform_values, plan_options);
  if (ready.refreshed) internal["upgrade_performed_this_call"] = true;

  const SideTables tables = side_tables(metadata, internal);
  Json contract = build_model_contract(internal, query, tables.authorized_field_labels,
                                       tables.dataset_names_zh, tables.dataset_summaries_zh);

  // One enumeration and one re-plan at most; a refreshed call leaves the enumeration to the
  // agent, since the account's metadata has only just come back.
  if (auto_enum_applies(options, internal, authorized_platform_values)) {
    const Json table_id =
        member_or_null(record_or_empty(contract, "execution_ref"), "platform_component_table_id");
    const std::vector<std::string> values = _auto_enum_platform_values(options.enum_fn, table_id);
    if (!values.empty()) {
      Json replanned = build_askbrief(metadata, query, requested_fields, Json(values), plan_options);
      contract = build_model_contract(replanned, query, tables.authorized_field_labels,
                                      tables.dataset_names_zh, tables.dataset_summaries_zh);
      contract["execution_ref"]["platform_enum_source"] = "auto_enum_service";
    }
  }

  _resolve_component_filters(contract, query, options.enum_fn,
                             {.auto_enum = options.auto_enum, .adapter = &metadata});
  _attach_multi_currency_templates(contract, query);
  _attach_fallback_guidance(contract);
  if (member_or_null(contract, "status") == "planned" &&
      member_or_null(contract, "query_mode") == "dataset_query") {
    host::plan_integrity::attach(contract);
  }
  return capped(std::move(contract));
}

}  // namespace tessaro::askbrief
