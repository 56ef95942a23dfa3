// The model contract's status, its platform filter state, the base of its answer contract and
// the sentences that disclose how the platform scope and the dataset's fixed scope were read.

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

namespace tessaro::askbrief::detail {

namespace {

bool is_text(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// The member labels of the items of a list, each item taken as text.
std::vector<std::string> member_labels(const Json& members) {
  std::vector<std::string> labels;
  labels.reserve(members.size());
  for (const Json& member : members) labels.emplace_back(platform_member_label(text_form(member)));
  return labels;
}

std::vector<std::string> texts_of(const Json& list) {
  std::vector<std::string> texts;
  texts.reserve(list.size());
  for (const Json& item : list) texts.push_back(text_form(item));
  return texts;
}

}  // namespace

std::string_view _status(const Json& internal) {
  require_record(internal, "internal");
  if (!is_text(find_member(internal, "data_state"), "ready")) return "blocked";
  const Json& selection = record_or_empty(internal, "selection");
  const Json& guidance = record_or_empty(internal, "selected_tablecoach");
  const std::string next_action = text_or(internal, "next_action");
  // Asking comes before blocking: a plan that must ask is never reported as blocked.
  if (is_text(find_member(selection, "planner_status"), "clarify_required")) return "clarify_required";
  if (is_text(find_member(guidance, "guidance_status"), "clarify_required")) return "clarify_required";
  if (next_action.starts_with("ask_user")) return "clarify_required";
  if (next_action.starts_with("block_") || next_action == "refresh_authorized_metadata") return "blocked";
  return "planned";
}

std::string_view _platform_filter_state(const Json& platform, const PlatformFilterStateOptions& options) {
  require_record(platform, "platform");
  // Without metadata no planning ran, so whether a platform was asked for is unknown.
  if (!options.data_ready) return "unknown";
  if (!truthy(member_or_null(platform, "requires_permission_enum_validation"))) return "not_requested";
  const Json* status = find_member(record_or_empty(platform, "enum_resolution"), "status");
  if (is_text(status, "required")) return "requires_permission_enum";
  if (is_text(status, "resolved")) return "resolved";
  return "blocked";
}

Json _answer_contract(std::string_view status, const std::vector<std::string>& clarification_reasons,
                      std::string_view platform_filter_state, const Json& guidance) {
  require_record(guidance, "guidance");
  const auto has_reason = [&](std::string_view code) {
    return std::find(clarification_reasons.begin(), clarification_reasons.end(), code) != clarification_reasons.end();
  };
  // A fixed order, whatever the order of the reasons: platform, dataset, fields, block.
  std::vector<std::string> codes;
  if (platform_filter_state == "requires_permission_enum") codes.emplace_back("permission_enum_required");
  if (has_reason("dataset_constraints") || has_reason("default_dataset_confirmation")) {
    codes.emplace_back("dataset_confirmation_required");
  }
  if (is_text(find_member(guidance, "guidance_status"), "clarify_required")) {
    codes.emplace_back("field_confirmation_required");
  }
  if (status == "blocked") codes.emplace_back("blocked_reason_required");

  Json disclosures = Json::array();
  for (const std::string& code : _deduplicate(codes)) {
    if (const auto text = lookup_text(DISCLOSURE_MESSAGES, code)) disclosures.push_back(*text);
  }
  Json forbidden = Json::array();
  for (const std::string_view text : FORBIDDEN_OUTPUT_MESSAGES) forbidden.push_back(text);

  Json contract = Json::object();
  contract["required_disclosures_zh"] = std::move(disclosures);
  contract["forbidden_outputs_zh"] = std::move(forbidden);
  contract["technical_identifiers_user_visible"] = false;
  contract["user_visible_language"] = "zh-CN";
  return contract;
}

std::string_view platform_member_label(std::string_view member) {
  return lookup_text(PLATFORM_MEMBER_LABELS, member).value_or(member);
}

std::vector<std::string> _platform_scope_disclosures(const Json& platform,
                                                     const PlatformScopeDisclosuresOptions& options) {
  require_record(platform, "platform");
  // An exclusion is the one thing said: the excluded members were not brought back.
  if (const Json& excluded = list_or_empty(platform, "excluded_semantic_members"); !excluded.empty()) {
    return {"已按用户要求排除" + join(member_labels(excluded), "、") + "，未将排除项重新扩入查询范围。"};
  }
  const Json& slots = list_or_empty(platform, "requested_slots");
  if (std::find(slots.begin(), slots.end(), Json("amazon")) == slots.end()) return {};
  if (options.blocked) return {"「亚马逊」按亚马逊SC + 亚马逊VC解释，但本次查询被阻断，未按该范围执行任何取数。"};

  std::vector<std::string> sentences = {"用户未指定亚马逊SC或亚马逊VC，本次默认按亚马逊SC + 亚马逊VC处理。"};
  const Json& resolution = record_or_empty(platform, "enum_resolution");
  if (!is_text(find_member(resolution, "status"), "resolved")) return sentences;
  const std::vector<std::string> effective = member_labels(list_or_empty(resolution, "resolved_semantic_members"));
  const std::vector<std::string> missing = member_labels(list_or_empty(resolution, "missing_semantic_members"));
  if (!effective.empty() && !missing.empty()) {
    sentences.push_back("当前账号实际可用范围为" + join(effective, " + ") + "，未枚举到" + join(missing, " + ") +
                        "；本次直接查询可用部分，不把结果表述为完整亚马逊范围。");
  }
  return sentences;
}

std::string _slot_surplus_disclosure_zh(std::string_view slot_name, const Json& detail) {
  require_record(detail, "detail");
  const Json* slot_label = find_member(detail, "slot_label_zh");
  const std::string label = slot_label != nullptr && truthy(*slot_label) ? text_form(*slot_label) : std::string(slot_name);
  const std::string surplus = join(texts_of(list_or_empty(detail, "surplus_zh")), "、");
  // Extra grain values are finer detail; extra values of any other slot cannot be filtered out
  // and are summed into every figure.
  if (slot_name == "grain") {
    return "所选数据集的" + label + "比请求更细，额外覆盖：" + surplus +
           "；结论中必须说明这一口径差异，不得把更细粒度的明细当成请求粒度的汇总。";
  }
  const std::string requested = join(texts_of(list_or_empty(detail, "requested_zh")), "、");
  return "所选数据集无法按" + label + "筛选，返回数据已包含 " + surplus +
         "，是把这些一起算进来的合计；结论中必须说明这一范围差异，不得当作纯 " + requested + " 的数据汇报。";
}

}  // namespace tessaro::askbrief::detail
