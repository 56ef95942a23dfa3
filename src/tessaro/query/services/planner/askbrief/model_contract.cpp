// The model contract "askbrief_model_contract_v2": the projection of an internal plan into the
// record the agent reads. Every change of the status happens here, before anything is
// projected; the model view and the execution reference are then built from the settled
// working values, and the answer contract gathers what both must disclose.

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"
#include "tessaro/query/services/planner/datefence/datefence.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

namespace tessaro::askbrief {

namespace {

using namespace detail;

void require_record_or_null(const Json& value, std::string_view argument) {
  if (!value.is_null() && !value.is_object()) throw TypeError(std::string(argument) + "_must_be_object_or_null");
  require_json_depth(value, argument);
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

void add_reason_once(Projection& p, std::string_view code) {
  if (!contains(p.clarification_reasons, code)) p.clarification_reasons.emplace_back(code);
}

// The window with no dates at all, under `label`; the other fields keep their values and
// places, and `scope` itself is not changed.
Json all_time_window(const Json& scope, std::string_view label) {
  Json window = scope;
  window["start"] = nullptr;
  window["end"] = nullptr;
  window["unbounded"] = true;
  window["is_default"] = false;
  window["matched"] = false;
  window["comparison"] = nullptr;
  window["label_zh"] = label;
  return window;
}

bool scope_flag(const Json& scope, std::string_view key) { return truthy(member_or_null(scope, key)); }

// Step 1: the plan's records, the reasons it already gives, and its status.
void read_plan(Projection& p) {
  const Json& internal = p.internal;
  p.selection = &record_or_empty(internal, "selection");
  p.guidance = &record_or_empty(internal, "selected_tablecoach");
  p.dataset = &record_or_empty(*p.guidance, "dataset");
  p.platform = &record_or_empty(internal, "requested_platform_scope");
  p.resolution = &record_or_empty(*p.platform, "enum_resolution");
  p.next_action = text_or(internal, "next_action");
  for (const Json& code : list_or_empty(*p.selection, "missing_information")) {
    if (!is_empty_value(code)) p.clarification_reasons.push_back(text_form(code));
  }
  p.status = _status(internal);
  p.data_ready = member_or_null(internal, "data_state") == "ready";
  p.platform_state = _platform_filter_state(*p.platform, {.data_ready = p.data_ready});
  p.component = &record_or_empty(*p.platform, "component_lookup");
}

// Steps 2 and 3: the fields, less those whose label stands for several physical fields.
void choose_fields(Projection& p) {
  const RequestText request(p.query);
  p.fields = _selected_fields(*p.guidance, p.query, p.field_labels);
  p.ambiguous_field_labels = _ambiguous_natural_field_labels(*p.guidance, request);
  if (p.ambiguous_field_labels.empty()) return;

  p.status = "clarify_required";
  add_reason_once(p, "field_identity");
  std::unordered_set<std::string> ambiguous;
  for (const std::string& label : p.ambiguous_field_labels) ambiguous.insert(_normalize(label));
  const auto drop = [&](Json& list) {
    Json kept = Json::array();
    for (Json& field : list) {
      if (!ambiguous.contains(_normalize(member_or_null(field, "verbose_name")))) kept.push_back(std::move(field));
    }
    list = std::move(kept);
  };
  drop(p.fields.dimensions);
  drop(p.fields.metrics);
}

// Step 4: the date window and what the guidance says about dates and unknown fields.
void read_window_and_guidance(Projection& p) {
  if (p.data_ready) p.scope = datefence::parse(p.query);
  const Json& field_guidance = record_or_empty(*p.guidance, "field_guidance");
  for (const Json& entry : list_or_empty(field_guidance, "date_fields")) {
    require_record(entry, "date_field");
    Json date_field = Json::object();
    date_field["field_name"] = require_member(entry, "field_name");
    date_field["label_zh"] = member_or(entry, "verbose_name", "");
    p.date_fields.push_back(std::move(date_field));
  }
  for (const Json& name : list_or_empty(field_guidance, "unknown_requested_fields")) {
    p.unknown_fields.push_back(text_form(name));
  }
  p.execution_path_ready = p.next_action == "construct_query";
}

// Step 5: the default dataset is adopted when its guidance is ready and the request names a
// field in it; otherwise the user must confirm it.
void settle_default_dataset(Projection& p, Json& internal) {
  if (!truthy(*p.selection)) return;
  Json& selection = internal["selection"];
  const auto found = selection.find("default_dataset_recommendation");
  if (found == selection.end() || !truthy(*found)) return;
  if (!found->is_object()) throw TypeError("default_dataset_recommendation_must_be_object");
  p.recommendation = &*found;
  Json& recommendation = *p.recommendation;

  const bool guidance_ready = member_or_null(*p.guidance, "guidance_status") == "ready";
  if (guidance_ready && (!p.fields.dimensions.empty() || !p.fields.metrics.empty())) {
    recommendation["confirmation_required"] = false;
    recommendation["auto_selected"] = true;
    p.default_dataset_auto_selected = true;
  }
  if (truthy(member_or_null(recommendation, "confirmation_required"))) {
    p.status = "clarify_required";
    add_reason_once(p, "default_dataset_confirmation");
    p.pending_confirmations_zh.emplace_back("确认是否使用推荐的即时综合数据集");
  }
}

// Step 6: windows the data cannot filter by, and the default window that must be confirmed.
void adjust_window(Projection& p) {
  if (p.scope.is_null()) return;
  const SelectedFields& f = p.fields;
  // A request that names only dimensions and no time asks for no date filter at all.
  if (scope_flag(p.scope, "is_default") && !f.dimensions.empty() && f.metrics.empty() &&
      f.recommended_metrics.empty()) {
    p.scope = all_time_window(p.scope, "全部时间（仅维度查询，原文未限定时间，不加日期筛选）");
  }
  // Only a chosen dataset can lack date fields; without one the window stays as the request
  // gave it, and the clarification says what is missing.
  p.date_scope_unavailable = truthy(*p.dataset) && p.date_fields.empty() && !scope_flag(p.scope, "unbounded");
  if (p.date_scope_unavailable) {
    if (scope_flag(p.scope, "comparison")) {
      p.status = "clarify_required";
      add_reason_once(p, "time_comparison_unsupported");
      p.pending_confirmations_zh.emplace_back(
          "该数据集没有日期字段，无法做环比或同比：确认改为不限时间的整体查询，或更换数据集");
    }
    p.scope = all_time_window(p.scope, "全部时间（该数据集没有日期字段，无法按时间筛选）");
  }
  if (p.execution_path_ready && p.status == "planned" && scope_flag(p.scope, "is_default")) {
    p.status = "clarify_required";
    p.clarification_reasons.emplace_back("datefence_confirmation");
    p.pending_confirmations_zh.emplace_back("确认是否采用默认近30天时间范围");
  }
}

// Step 7: recommended fields are confirmed before they are used. A default window asked
// first, so a request with both gets only the window question in this call.
void confirm_recommendations(Projection& p) {
  if (!p.execution_path_ready || p.status != "planned") return;
  if (p.fields.recommended_dimensions.empty() && p.fields.recommended_metrics.empty()) return;
  p.status = "clarify_required";
  p.clarification_reasons.emplace_back("recommended_fields_confirmation");
  p.pending_confirmations_zh.emplace_back("确认是否采用系统推荐的维度和指标");
}

// Step 12: the base answer contract, and every disclosure the view and the reference made.
Json answer_contract(const Projection& p) {
  Json contract = _answer_contract(p.status, p.clarification_reasons, p.platform_state, *p.guidance);
  Json& disclosures = contract["required_disclosures_zh"];
  for (const std::string& text : p.platform_disclosures) {
    if (std::find(disclosures.begin(), disclosures.end(), Json(text)) == disclosures.end()) disclosures.push_back(text);
  }
  const Json& view = p.model_view;
  if (!p.default_filters.empty()) {
    std::string line = "本次查询已自动应用数据集默认条件：";
    bool first = true;
    for (const Json& text : view.at("default_filters_zh")) {
      if (!first) line += "；";
      line += text.get_ref<const std::string&>();
      first = false;
    }
    disclosures.push_back(std::move(line));
  }
  if (!p.grain_extra.empty()) {
    for (const Json& text : view.at("grain_disclosure_zh")) disclosures.push_back(text);
  }
  if (p.date_scope_unavailable) {
    disclosures.push_back(
        "该数据集没有日期字段，用户请求的时间范围无法作为查询条件生效：本次为全量口径，结论不得表述为该时间段的数据。");
  }
  if (!p.order_unresolved.empty()) disclosures.push_back(p.order_unresolved);
  for (const std::string_view key : {"block_reason_zh", "authorized_alternatives_zh"}) {
    if (const Json* text = find_member(view, key); text != nullptr && !is_empty_value(*text)) {
      disclosures.push_back(*text);
    }
  }
  return contract;
}

}  // namespace

Json build_model_contract(Json& internal, std::string_view query, const Json& authorized_field_labels,
                          const Json& dataset_names_zh, const Json& dataset_summaries_zh) {
  if (!internal.is_object()) throw TypeError("internal_must_be_object");
  if (!is_valid_utf8(query)) throw ValueError("query_must_be_valid_utf8");
  require_record_or_null(authorized_field_labels, "authorized_field_labels");
  require_record_or_null(dataset_names_zh, "dataset_names_zh");
  require_record_or_null(dataset_summaries_zh, "dataset_summaries_zh");
  require_json_depth(internal, "internal");

  static const Json no_labels = Json{{"dimensions", Json::array()}, {"metrics", Json::array()}};
  const auto or_empty = [](const Json& value) -> const Json& { return truthy(value) ? value : empty_record(); };
  Projection p(internal, query, truthy(authorized_field_labels) ? authorized_field_labels : no_labels,
               or_empty(dataset_names_zh), or_empty(dataset_summaries_zh));

  read_plan(p);
  choose_fields(p);
  read_window_and_guidance(p);
  settle_default_dataset(p, internal);
  adjust_window(p);
  confirm_recommendations(p);
  // The status is final from here on.
  _build_model_view(p);
  _build_execution_ref(p);
  p.default_filters = _default_filters_ref(*p.guidance);
  if (!p.default_filters.empty()) {
    p.execution_ref["default_filters"] = p.default_filters;
    p.model_view["default_filters_zh"] = _default_filters_zh(p.default_filters);
  }
  Json answer = answer_contract(p);

  Json contract = Json::object();
  contract["contract"] = MODEL_CONTRACT;
  contract["query_mode"] = "dataset_query";
  contract["data_state"] = text_or(internal, "data_state", "missing");
  contract["metadata_source"] = text_or(internal, "metadata_source");
  contract["metadata_version"] = text_or(internal, "metadata_version");
  contract["status"] = p.status;
  contract["model_view"] = std::move(p.model_view);
  contract["answer_contract"] = std::move(answer);
  contract["execution_ref"] = std::move(p.execution_ref);
  return contract;
}

}  // namespace tessaro::askbrief
