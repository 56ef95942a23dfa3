// The execution reference: the technical identifiers the agent builds the query from, never
// shown to the user and never a reason for a business conclusion. The executable template is
// there only when the plan may run.

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/value.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <utility>

namespace tessaro::askbrief::detail {

namespace {

// Added only together with a permission-enum command; it asks the agent to pass each returned
// platform_name back to this planning command as a repeated --authorized-platform-value argument
// to get the final plan.
constexpr std::string_view ENUM_RETURN_HINT_ZH =
    "执行上述命令后，把返回的每个 platform_name 值用重复的 --authorized-platform-value 参数传回本规划命令，取得终版规划器";

// Attached only beside a query template. It says what is prefilled (authorized fields, the window
// as >= and <= rows, orderBy and limit), that null-valued keys must be deleted, and that dataset
// default conditions are applied by the server rather than added to filters.
constexpr std::string_view FILL_RULES_ZH =
    "模板已预填授权字段、时间窗与排序行数（日期过滤为 >=/<= 两行实测形态）。时间窗由 Python 按 execution_ref.datefence "
    "的参考日期生成，禁止自行心算、猜测年份或改写。普通指标默认 SUM 按用户口径调整；公式/快照指标不带 "
    "aggregation。排序与行数已由规划器按用户原文解析写入 orderBy（形态 "
    "[{\"field\":\"<结果alias>\",\"desc\":true/false}]，desc 布尔、true 降序）与 limit，Agent 不得改写；未下发时以 "
    "answer_contract 的披露为准。不需要的键（null 值）必须删除后再执行。selection_source=recommended "
    "的字段须先向用户说明再采用。数据集默认条件（若有）由服务端查询时自动应用，请勿手动加入 filters；仅需在回答中向用户披露 "
    "default_filters_zh。";

// Named fields first, then the recommended ones; one list of records.
Json concatenated(const Json& first, const Json& second) {
  // A copy of the first list with the second appended, so neither input changes; two named and one
  // recommended dimension give three entries in that order.
  Json all = first;
  all.insert(all.end(), second.begin(), second.end());
  return all;
}

// The window as data, after the projection's adjustments.
Json datefence_ref(const Json& scope) {
  const Json comparison = member_or_null(scope, "comparison");
  // Each comparison key reads as null when the scope has no comparison or a falsy one, so all
  // three comparison_* keys are always written.
  const auto compared = [&](std::string_view key) { return truthy(comparison) ? member_or_null(comparison, key) : Json(); };
  Json ref = Json::object();
  ref["start"] = require_member(scope, "start");
  ref["end"] = require_member(scope, "end");
  ref["unbounded"] = truthy(member_or_null(scope, "unbounded"));
  for (const std::string_view key :
       {"is_default", "reference_date", "reference_year", "resolution_source", "year_source"}) {
    ref[std::string(key)] = require_member(scope, key);
  }
  ref["comparison_type"] = compared("type");
  ref["comparison_start"] = compared("start");
  ref["comparison_end"] = compared("end");
  return ref;
}

}  // namespace

void _build_execution_ref(Projection& p) {
  const SelectedFields& f = p.fields;
  Json dimensions = _execution_fields(concatenated(f.dimensions, f.recommended_dimensions));
  Json metrics = _execution_fields(concatenated(f.metrics, f.recommended_metrics));

  // A field also offered as a recommendation must be explained before it is used.
  Json recommended_names = Json::array();
  // Names come only from the recommended lists, and only when truthy, so an entry without a name
  // never marks anything.
  for (const Json* list : {&f.recommended_dimensions, &f.recommended_metrics}) {
    for (const Json& field : *list) {
      if (const Json name = member_or_null(field, "field_name"); truthy(name)) recommended_names.push_back(name);
    }
  }
  for (Json* list : {&dimensions, &metrics}) {
    for (Json& entry : *list) {
      const Json& name = require_member(entry, "field_name");
      // Marked by name, not by list of origin: a named field whose field_name equals a recommended
      // one's is marked recommended too.
      if (std::find(recommended_names.begin(), recommended_names.end(), name) != recommended_names.end()) {
        entry["selection_source"] = "recommended";
      }
    }
  }

  Json ref = Json::object();
  ref["user_visible"] = false;
  ref["dataset_alias"] = member_or_null(*p.dataset, "dataset_alias");
  ref["table_id"] = member_or_null(*p.dataset, "table_id");
  ref["platform_component_alias"] = member_or_null(*p.component, "component_dataset_alias");
  ref["platform_component_table_id"] = member_or_null(*p.component, "component_table_id");
  ref["resolved_platform_values"] = list_or_empty(*p.resolution, "resolved_filter_values");
  ref["dimensions"] = std::move(dimensions);
  ref["metrics"] = std::move(metrics);

  // Written only when the platform scope lists semantic members; otherwise the key is absent
  // rather than an empty list.
  if (const Json& members = list_or_empty(*p.platform, "semantic_members"); !members.empty()) {
    Json keys = Json::array();
    for (const Json& member : members) keys.push_back(text_form(member));
    ref["platform_semantic_keys"] = std::move(keys);
  }
  if (!p.date_fields.empty()) ref["date_fields"] = p.date_fields;

  // The match policy is written only alongside filter components.
  if (Json components = _filter_components(*p.guidance); !components.empty()) {
    ref["filter_components"] = std::move(components);
    ref["filter_value_match_policy"] = FILTER_VALUE_MATCH_POLICY();
  }
  if (!p.scope.is_null()) ref["datefence"] = datefence_ref(p.scope);

  // The command and its hint are added together, and only when a non-empty command was produced.
  if (p.platform_state == "requires_permission_enum") {
    if (const std::optional<std::string> command =
            _platform_enum_command(member_or_null(*p.component, "component_table_id"));
        command && !command->empty()) {
      ref["platform_enum_command"] = *command;
      ref["platform_enum_return_hint_zh"] = ENUM_RETURN_HINT_ZH;
    }
  }

  // Cleared first so it holds only what this build resolves; the answer contract later reads it.
  p.order_unresolved.clear();
  // A template is built only while the status is still planned and the next action is to construct
  // the query, so a clarification leaves the reference without one.
  if (p.status == "planned" && p.next_action == "construct_query") {
    const std::optional<std::string> currency = _detect_global_currency(p.query);
    Json payload = _build_query_template(member_or_null(*p.dataset, "table_id"), ref["dimensions"], ref["metrics"],
                                         p.date_fields, p.scope, ref["resolved_platform_values"],
                                         currency ? std::optional<std::string_view>(*currency) : std::nullopt);
    // A null payload means no template: then no orderBy, limit, fill rules or order disclosure are
    // set.
    if (!payload.is_null()) {
      OrderAndLimit order = _resolve_order_and_limit(p.query, ref["dimensions"], ref["metrics"]);
      // orderBy is written only when truthy and limit only when a row count was resolved;
      // otherwise those keys stay as the template built them.
      if (truthy(order.order_by)) payload["orderBy"] = std::move(order.order_by);
      if (order.row_limit) payload["limit"] = *order.row_limit;
      p.order_unresolved = std::move(order.unresolved_disclosure);
      ref["query_template"] = std::move(payload);
      ref["query_template_fill_rules_zh"] = FILL_RULES_ZH;
    }
  }
  p.execution_ref = std::move(ref);
}

}  // namespace tessaro::askbrief::detail
