// The model view: what the agent may show the user, in Chinese, and the codes it acts on.
// Technical identifiers never appear here; each key is present only when its step says so,
// and the one key set again (next_action) keeps its first place.

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/value.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace tessaro::askbrief::detail {

namespace {

// Each member goes through text_form and then platform_member_label, so the list keeps the input's
// order and length; it serves both the declared and the resolved platform members.
Json member_labels(const Json& members) {
  Json labels = Json::array();
  for (const Json& member : members) labels.push_back(platform_member_label(text_form(member)));
  return labels;
}

// The separator goes only between items, so one item yields its own text and an empty list yields
// an empty string.
std::string join_texts(const Json& list, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const Json& item : list) {
    if (!first) out += separator;
    first = false;
    out += text_form(item);
  }
  return out;
}

// The dataset's Chinese name as text; a name the metadata left null reads as no name.
std::string dataset_name_zh(const Projection& p) {
  const Json* name = find_member(*p.dataset, "display_name_zh");
  return name == nullptr || name->is_null() ? std::string() : text_form(*name);
}

// What a date window reads as in words: its label and dates, any comparison period, and the
// warning that the default window must be confirmed.
void date_texts(const Projection& p, Json& view) {
  // require_member throws for any key it needs that is missing. Only label_zh, timezone,
  // reference_date and reference_year are needed in every case; start and end are read only for a
  // bounded window.
  const Json& scope = p.scope;
  const auto text_of = [&](const Json& record, std::string_view key) { return text_form(require_member(record, key)); };
  const Json comparison = member_or_null(scope, "comparison");
  std::string scope_zh = text_of(scope, "label_zh");
  // An unbounded window is described in words instead of dates, so it may lack start and end. For
  // example, a bounded window reads as "label：start ~ end（timezone）".
  if (truthy(member_or_null(scope, "unbounded"))) {
    scope_zh += "：不限起止日期，查询不含任何日期筛选";
  } else {
    scope_zh += "：" + text_of(scope, "start") + " ~ " + text_of(scope, "end") + "（" + text_of(scope, "timezone") + "）";
  }
  // The comparison period is appended after either branch, so an unbounded window can still carry
  // one.
  if (truthy(comparison)) {
    scope_zh += "；对比期 " + text_of(comparison, "label_zh") + "：" + text_of(comparison, "start") + " ~ " +
                text_of(comparison, "end");
  }
  // A default window adds the disclosure sentence to datefence_zh and also sets the separate
  // recovery key.
  if (truthy(member_or_null(scope, "is_default"))) {
    scope_zh += "。注意：未识别到明确时间表述，这是默认口径，必须向用户披露并确认";
    view["datefence_recovery_zh"] =
        "默认近30天窗口仅在用户原文完全未含时间表述时成立。确认前先回看用户原始请求：若原文含本月、上月、本周、近N天、"
        "指定月份或具体日期，说明本次规划调用漏传了时间，必须携带用户原文或已锁定的绝对起止日期重新运行规划器，"
        "禁止就时间范围向用户提问。";
  }
  view["datefence_zh"] = std::move(scope_zh);
  view["time_resolution_zh"] = "时间由 Python 按 " + text_of(scope, "timezone") + " 当前日期 " +
                               text_of(scope, "reference_date") + " 计算；用户未明确年份时以 " +
                               text_of(scope, "reference_year") +
                               " 年为相对时间基准，跨年窗口按真实日历处理，禁止自行推算或改写。";
}

}  // namespace

// This fills p.model_view from the projection and also writes p.platform_disclosures and
// p.grain_extra along the way. It dereferences p.dataset, p.platform, p.selection and
// p.resolution, so they must all be non-null. p.model_view is replaced only at the end, so a throw
// leaves the old view in place but may leave those two fields already changed.
void _build_model_view(Projection& p) {
  Json view = Json::object();
  view["dataset_name_zh"] = dataset_name_zh(p);
  view["dimensions"] = _field_names(p.fields.dimensions);
  view["metrics"] = _field_names(p.fields.metrics);
  // An absent semantic_members reads as an empty list, while a present non-list throws instead of
  // being ignored.
  const Json* members = find_member(*p.platform, "semantic_members");
  if (members != nullptr && !members->is_array()) throw TypeError("semantic_members_must_be_list");
  view["platform_semantic_members"] = members == nullptr ? Json::array() : member_labels(*members);
  view["platform_filter_state"] = p.platform_state;
  view["clarification_reason_codes"] = p.clarification_reasons;
  Json messages = Json::array();
  // There is one message per reason code, in the same order, so the codes and messages line up by
  // index.
  for (const std::string& code : p.clarification_reasons) {
    messages.push_back(_clarification_message(code, *p.selection, p.dataset_names_zh));
  }
  view["clarification_messages_zh"] = std::move(messages);
  view["next_action"] = p.next_action;

  if (const Json& resolved = list_or_empty(*p.resolution, "resolved_semantic_members"); !resolved.empty()) {
    view["platform_effective_members"] = member_labels(resolved);
  }

  const bool blocked = p.status == "blocked";
  // The disclosures depend on whether the plan is blocked and are kept on p as well as shown.
  p.platform_disclosures = _platform_scope_disclosures(*p.platform, {.blocked = blocked});
  if (!p.platform_disclosures.empty()) view["platform_scope_disclosures_zh"] = p.platform_disclosures;

  // The message is looked up by next_action, but block_reason_zh is written only when the status
  // is blocked and that action has a message.
  if (const auto block_reason = lookup_text(BLOCK_REASON_MESSAGES, p.next_action); blocked && block_reason) {
    view["block_reason_zh"] = *block_reason;
    if (const Json& values = list_or_empty(*p.platform, "authorized_enum_values"); !values.empty()) {
      view["authorized_alternatives_zh"] = "当前账号已授权的平台为：" + join_texts(values, "、") + "。可改用其中之一重新提问。";
    }
  }

  // What the selected dataset covers beyond the request, from its own candidate entry.
  const Json selected_alias = member_or_null(*p.dataset, "dataset_alias");
  // Only the first candidate whose alias equals the selected dataset's alias supplies grain_extra;
  // every candidate before it must be a record, or require_record throws.
  for (const Json& candidate : list_or_empty(*p.selection, "dataset_candidates")) {
    if (member_or_null(require_record(candidate, "dataset_candidate"), "dataset_alias") != selected_alias) continue;
    p.grain_extra = record_or_empty(candidate, "grain_coverage");
    break;
  }
  if (!p.grain_extra.empty()) {
    Json sentences = Json::array();
    // There is one disclosure sentence for each slot in grain_extra.
    for (const auto& [slot, detail] : p.grain_extra.items()) sentences.push_back(_slot_surplus_disclosure_zh(slot, detail));
    view["grain_disclosure_zh"] = std::move(sentences);
  }

  if (p.recommendation != nullptr) {
    Json recommendation = Json::object();
    recommendation["name_zh"] = dataset_name_zh(p);
    recommendation["reason_zh"] = "未明确指定数据集，且该数据集在当前授权范围内并覆盖已明确的业务与字段。";
    recommendation["confirmation_required"] = truthy(member_or_null(*p.recommendation, "confirmation_required"));
    recommendation["auto_selected"] = p.default_dataset_auto_selected;
    view["default_dataset_recommendation_zh"] = std::move(recommendation);
  }

  // These later writes override next_action in order, so the last one that applies wins. For
  // example, ambiguous labels together with a recommendation needing confirmation end at
  // ask_user_for_default_dataset_confirmation.
  if (!p.ambiguous_field_labels.empty()) {
    view["ambiguous_field_labels_zh"] = p.ambiguous_field_labels;
    view["next_action"] = "ask_user_for_field_clarification";
  }
  if (p.recommendation != nullptr && truthy(member_or_null(*p.recommendation, "confirmation_required"))) {
    view["pending_confirmations_zh"] = p.pending_confirmations_zh;
    view["next_action"] = "ask_user_for_default_dataset_confirmation";
  } else if (!p.pending_confirmations_zh.empty()) {
    view["pending_confirmations_zh"] = p.pending_confirmations_zh;
    view["next_action"] = "ask_user_for_query_scope_confirmation";
  }

  // A null scope writes none of the date keys.
  if (!p.scope.is_null()) date_texts(p, view);

  if (!p.fields.recommended_dimensions.empty()) {
    view["recommended_dimensions"] = _field_names(p.fields.recommended_dimensions);
  }
  if (!p.fields.recommended_metrics.empty()) view["recommended_metrics"] = _field_names(p.fields.recommended_metrics);

  // Candidate cards and field suggestions are shown only while clarification is required; an empty
  // card list adds no key.
  if (p.status == "clarify_required") {
    if (Json cards = _candidate_cards_zh(*p.selection, p.dataset_names_zh, p.dataset_summaries_zh); !cards.empty()) {
      view["dataset_candidates_zh"] = std::move(cards);
    }
    if (!p.unknown_fields.empty()) {
      view["unknown_requested_fields"] = p.unknown_fields;
      view["field_suggestions_zh"] = _field_suggestions(p.unknown_fields, p.field_labels);
    }
  }

  // The recovery keys appear only with a truthy command; the hint is always written then, while
  // the state is added only when it is truthy.
  if (const Json* command = find_member(p.internal, "recovery_command"); command != nullptr && truthy(*command)) {
    view["recovery_command"] = text_form(*command);
    view["recovery_hint_zh"] = text_or(p.internal, "recovery_hint_zh");
    if (const Json* state = find_member(p.internal, "recovery_state"); state != nullptr && truthy(*state)) {
      view["recovery_state"] = text_form(*state);
    }
  }
  p.model_view = std::move(view);
}

}  // namespace tessaro::askbrief::detail
