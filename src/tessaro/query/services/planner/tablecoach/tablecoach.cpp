// Field guidance of one dataset: the record that brings the steps together, and its size cap.

#include "tessaro/query/services/planner/tablecoach/tablecoach.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/json.h"
#include "tessaro/common/record.h"
#include "tessaro/common/regex.h"
#include "tessaro/common/text.h"
#include "tessaro/query/services/planner/tablecoach/tablecoach_internal.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace tessaro::tablecoach {

// Each pattern is a function-local static, compiled once on first use and shared by later calls;
// this one matches runs of lowercase ASCII letters and digits.
const Regex& ASCII_WORD_RE() {
  static const Regex re("[a-z0-9]+");
  return re;
}

// Matches runs of code points from U+3400 to U+9FFF.
const Regex& CHINESE_RE() {
  static const Regex re("[\\u3400-\\u9fff]+");
  return re;
}

// Three alternatives: a numeral run with an optional prefix and a fixed suffix; a keyword, an
// optional separator and 2–30 word characters; or one of four verbs, then a lazy 2–30 characters
// and a fixed ending. _permission_scope tests the raw query against it.
const Regex& DEPARTMENT_VALUE_RE() {
  static const Regex re(
      "(?:项目)?[零〇一二三四五六七八九十百\\d]+部"
      "|部门\\s*(?:为|是|=|：|:)?\\s*[\\u4e00-\\u9fffA-Za-z0-9_-]{2,30}"
      "|(?:分析|查询|获取|查看)\\s*[\\u4e00-\\u9fffA-Za-z0-9_-]{2,30}?的(?:数据|情况)");
  return re;
}

namespace detail {

// A key under which two values are the same exactly when they are equal values of the same
// kind: texts by their content, everything else by its canonical JSON text.
std::string value_key(const Json& value) {
  // The kind prefix separates the text "1" ("s1") from the number 1 ("j1").
  if (value.is_string()) return "s" + value.get_ref<const std::string&>();
  return "j" + write_json(value, JsonForm::sorted_compact);
}

// A map with room for `members` keys. A map's members live in a vector whose elements cannot
// be moved (their keys are const), so every growth would copy the whole nested record.
Json object_with_room(std::size_t members) {
  Json object = Json::object();
  object.get_ref<Json::object_t&>().reserve(members);
  return object;
}

// The member, or "" when the row has none (absent or null).
Json member_or_empty_text(const Json& row, std::string_view key) {
  const Json* value = find_member(row, key);
  if (value == nullptr || value->is_null()) return "";
  return *value;
}

namespace {

// Accepts integers only. Unsigned values above INT64_MAX saturate, so 2^64−1 becomes INT64_MAX,
// and anything below 1 throws invalid_output_limit.
std::int64_t limit_value(const Json& value) {
  if (!is_integer(value)) throw ValueError("invalid_output_limit");
  std::int64_t limit = 0;
  if (value.is_number_unsigned()) {
    const auto raw = value.get<std::uint64_t>();
    limit = raw > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(raw);
  } else {
    limit = value.get<std::int64_t>();
  }
  if (limit < 1) throw ValueError("invalid_output_limit");
  return limit;
}

}  // namespace

// The size is measured on the compact JSON of the finished result, so an oversized result throws
// instead of being trimmed.
void _validate_output_size(const Json& result, std::string_view output_mode) {
  const std::size_t limit = output_mode == CONTRACT_MODE ? MAX_CONTRACT_BYTES : MAX_FULL_BYTES;
  if (compact_json_size(result) > limit) throw ValueError("tablecoach_output_too_large");
}

}  // namespace detail

using namespace detail;

// Every option is checked before the adapter is touched. Then the dataset is loaded, falling back
// to derived component rows when it has no fields. Its fields are validated and the requested
// names resolved, and dimensions and metrics are split and selected. The record is assembled last
// and its size checked.
Json build_guidance(const host::MetadataAdapter& adapter, std::string_view dataset_alias,
                    const BuildGuidanceOptions& options) {
  const Json& query_value = options.query;
  if (!query_value.is_string()) throw TypeError("query_must_be_string");
  const std::string& query = query_value.get_ref<const std::string&>();
  if (cp_length(query) > MAX_QUERY_CHARS) throw ValueError("query_too_long");
  const std::string& output_mode = options.output_mode;
  if (output_mode != "contract" && output_mode != "full") throw ValueError("unsupported_output_mode");
  const std::int64_t max_dimensions = limit_value(options.max_dimensions);
  const std::int64_t max_metrics = limit_value(options.max_metrics);
  const std::int64_t max_components = limit_value(options.max_components);
  // The depth is measured before _resolve_requested_fields walks the values.
  require_json_depth(options.requested_fields, "requested_fields");

  // The lookup has exactly one member, as _find_dataset requires.
  Json lookup = Json::object();
  lookup["dataset_alias"] = dataset_alias;
  const TargetMetadata target = _load_target_metadata(adapter, lookup);
  const Json& dataset = *target.dataset;
  const Json& alias_value = require_member(dataset, "dataset_alias");
  if (!alias_value.is_string()) throw TypeError("dataset_alias_must_be_string");
  const std::string alias = alias_value.get<std::string>();

  Json derived;  // owns the derived rows while `fields` points at them
  RowList fields = target.fields;
  // The fallback runs only when the adapter has no field rows for this dataset; a non-component
  // dataset derives none, so validation then throws dataset_has_no_fields.
  if (fields.empty()) {
    derived = _derived_component_fields(dataset, target.all_select_columns);
    fields = rows_of(derived);
  }
  Json advisory = Json::object();
  const RowList dataset_fields = _validated_dataset_fields(fields, dataset, &advisory);
  const RequestedFields requested = _resolve_requested_fields(dataset_fields, options.requested_fields);

  RowList dimensions;
  RowList metrics;
  // Rows whose field_type is neither "dimension" nor "metric" appear in neither list or count.
  for (const Json* row : dataset_fields) {
    const Json* type = find_member(*row, "field_type");
    if (equals_text(type, "dimension")) {
      dimensions.push_back(row);
    } else if (equals_text(type, "metric")) {
      metrics.push_back(row);
    }
  }
  Json selected_dimensions =
      _select_fields(dimensions, query, max_dimensions, requested.explicit_names, output_mode);
  Json selected_metrics = _select_fields(metrics, query, max_metrics, requested.explicit_names, output_mode);

  const Json category = member_or_empty_text(dataset, "dataset_category");
  std::string_view status = "ready";
  // Unknown requested fields take precedence over the component category when choosing the status.
  if (!requested.unknown.empty()) {
    status = "clarify_required";
  } else if (category == "query_component") {
    status = "permission_enum_only";
  }

  Json result = object_with_room(10);
  result["contract"] = CONTRACT;
  result["guidance_status"] = status;
  result["query_execution_allowed"] = false;
  result["metadata_fingerprint"] = *target.fingerprint;

  Json dataset_record = object_with_room(5);
  dataset_record["dataset_alias"] = alias;
  dataset_record["dataset_name"] = member_or_empty_text(dataset, "dataset_name");
  dataset_record["display_name_zh"] = member_or_empty_text(dataset, "description");
  dataset_record["table_id"] = member_or_empty_text(dataset, "table_id");
  dataset_record["dataset_category"] = category;
  result["dataset"] = std::move(dataset_record);

  std::size_t formula_count = 0;
  std::size_t snapshot_count = 0;
  for (const Json* row : metrics) {
    formula_count += _is_formula(*row) ? 1 : 0;
    snapshot_count += _is_snapshot(*row) ? 1 : 0;
  }
  Json date_fields = Json::array();
  for (const Json* row : dimensions) {
    // Takes at most five date fields, in dimension order, from all dimensions rather than only the
    // selected ones.
    if (date_fields.size() == 5) break;
    if (!_is_date_field(*row)) continue;
    Json date_field = object_with_room(2);
    date_field["field_name"] = require_member(*row, "field_name");
    date_field["verbose_name"] = member_or_empty_text(*row, "verbose_name");
    date_fields.push_back(std::move(date_field));
  }
  Json unknown = Json::array();
  for (const std::string& name : requested.unknown) unknown.push_back(name);
  // True when either selection holds fewer records than its full list.
  const bool truncated =
      selected_dimensions.size() < dimensions.size() || selected_metrics.size() < metrics.size();

  Json guidance = object_with_room(13);
  guidance["output_mode"] = output_mode;
  guidance["dimensions"] = std::move(selected_dimensions);
  guidance["metrics"] = std::move(selected_metrics);
  guidance["dimension_count"] = dimensions.size();
  guidance["metric_count"] = metrics.size();
  guidance["formula_field_count"] = formula_count;
  guidance["snapshot_field_count"] = snapshot_count;
  guidance["formula_rule"] = FORMULA_RULE;
  guidance["snapshot_rule"] = SNAPSHOT_RULE;
  guidance["unknown_requested_fields"] = std::move(unknown);
  guidance["duplicate_fields_deduped_count"] = member_or(advisory, "duplicate_fields_deduped_count", 0);
  guidance["date_fields"] = std::move(date_fields);
  guidance["truncated"] = truncated;
  result["field_guidance"] = std::move(guidance);

  // The scope sees the possibly derived field rows, while the default filters use the adapter's
  // field rows of all datasets; both use only this dataset's select columns.
  result["permission_scope"] = _permission_scope(alias, target.datasets, fields, target.select_columns, query,
                                                 requested.explicit_names, output_mode, max_components);
  result["default_filters"] = _default_filters(alias, target.all_fields, target.select_columns);
  result["missing_information"] = requested.unknown.empty() ? Json::array() : Json::array({"fields"});
  // The next action follows the status one to one.
  result["next_action"] = status == "clarify_required"       ? "clarify_fields"
                          : status == "permission_enum_only" ? "permission_enum_lookup_only"
                                                             : "validate_filters_then_construct_query";

  // The size check runs on the fully built result, so every part counts toward the mode's limit.
  _validate_output_size(result, output_mode);
  return result;
}

}  // namespace tessaro::tablecoach
