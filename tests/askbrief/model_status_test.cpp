// The contract's status, its platform filter state, the base answer contract, and the platform
// and slot disclosures.

#include "tessaro/common/errors.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"
#include "tests/support/errors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tessaro::askbrief::detail {
namespace {

using tests::error_of;

// Builds an internal planner record with ready data. selection and the guidance under
// selected_tablecoach default to null, and a null next_action leaves that key out.
Json plan(const char* next_action, Json selection = nullptr, Json guidance = nullptr) {
  Json p = Json{{"data_state", "ready"}, {"selection", std::move(selection)}, {"selected_tablecoach", std::move(guidance)}};
  if (next_action != nullptr) p["next_action"] = next_action;
  return p;
}

// _status returns blocked when data_state is absent or not ready, and for a refresh whatever the
// data state. Otherwise a clarify_required selection or guidance wins over any action. Actions
// beginning with block_ give blocked and ask_user ones give clarify_required, matched only at the
// start, so blocked and then_ask_user stay planned, as does a missing action.
TEST(AskbriefModelStatus, Status) {
  const Json clarifying_selection = Json{{"planner_status", "clarify_required"}};
  const Json clarifying_guidance = Json{{"guidance_status", "clarify_required"}};
  Json refresh = plan("refresh_authorized_metadata");
  // A refresh with missing data blocks as well, so either cause alone is enough.
  refresh["data_state"] = "missing";
  Json no_state = plan("construct_query");
  no_state.erase("data_state");
  const struct {
    const char* name;
    Json internal;
    const char* status;
  } cases[] = {
      {"construct_query", plan("construct_query"), "planned"},
      {"query_platform_permission_enum", plan("query_platform_permission_enum"), "planned"},
      {"permission_enum_lookup_only", plan("permission_enum_lookup_only", nullptr, {{"guidance_status", "permission_enum_only"}}),
       "planned"},
      {"ask_user_for_clarification", plan("ask_user_for_clarification"), "clarify_required"},
      {"ask_user_for_field_clarification", plan("ask_user_for_field_clarification"), "clarify_required"},
      {"block_platform_scope_unsupported", plan("block_platform_scope_unsupported"), "blocked"},
      {"block_platform_scope_not_authorized", plan("block_platform_scope_not_authorized"), "blocked"},
      {"block_platform_enum_ambiguous", plan("block_platform_enum_ambiguous"), "blocked"},
      {"block_platform_filter_missing_component", plan("block_platform_filter_missing_component"), "blocked"},
      {"refresh on ready data", plan("refresh_authorized_metadata"), "blocked"},
      {"the refresh contract", refresh, "blocked"},
      {"no data state", no_state, "blocked"},
      {"asking comes before blocking", plan("block_platform_scope_unsupported", clarifying_selection), "clarify_required"},
      {"the guidance asks", plan("construct_query", nullptr, clarifying_guidance), "clarify_required"},
      {"prefixes only at the start", plan("blocked"), "planned"},
      {"ask_user inside", plan("then_ask_user"), "planned"},
      {"nothing but ready data", Json{{"data_state", "ready"}}, "planned"},
  };
  for (const auto& c : cases) EXPECT_EQ(_status(c.internal), c.status) << c.name;
  // A null record raises a TypeError, and so does a selection that is text rather than an object;
  // a null selection is accepted, as plan() shows.
  EXPECT_EQ(error_of([] { _status(nullptr); }), "TypeError:internal_must_be_object");
  EXPECT_EQ(error_of([] { _status(plan("construct_query", "candidate_ready")); }), "TypeError:selection_must_be_object");
}

// Checked in order: data that is not ready gives unknown, and no validation request gives
// not_requested. A resolution status of required becomes requires_permission_enum and resolved
// stays resolved. Any other status, or no resolution at all, gives blocked.
TEST(AskbriefModelStatus, PlatformFilterState) {
  // Builds a platform scope; a null resolution leaves enum_resolution out.
  const auto scope = [](Json needs, Json resolution) {
    Json s = Json{{"requires_permission_enum_validation", std::move(needs)}};
    if (!resolution.is_null()) s["enum_resolution"] = std::move(resolution);
    return s;
  };
  const struct {
    Json platform;
    bool data_ready;
    const char* state;
  } cases[] = {
      {scope(true, {{"status", "resolved"}}), false, "unknown"},
      {Json::object(), true, "not_requested"},
      {scope(false, {{"status", "resolved"}}), true, "not_requested"},
      {scope(true, {{"status", "required"}}), true, "requires_permission_enum"},
      {scope(true, {{"status", "resolved"}}), true, "resolved"},
      {scope(true, nullptr), true, "blocked"},
      {scope(true, {{"status", "not_applicable"}}), true, "blocked"},
      {scope(true, {{"status", "no_authorized_overlap"}}), true, "blocked"},
      {scope(true, {{"status", "ambiguous"}}), true, "blocked"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_platform_filter_state(c.platform, {.data_ready = c.data_ready}), c.state) << c.platform.dump();
  }
  EXPECT_EQ(_platform_filter_state(scope(true, {{"status", "resolved"}})), "resolved");  // data ready by default
  // The type check runs before the data-ready check, so a null platform raises even when the data
  // is not ready.
  EXPECT_EQ(error_of([] { _platform_filter_state(nullptr, {.data_ready = false}); }), "TypeError:platform_must_be_object");
}

// Disclosures follow a fixed order. The permission message comes when the state is
// requires_permission_enum, the dataset message for the dataset reasons, the field message when
// the guidance itself is clarify_required, and the blocked message for a blocked status.
// field_identity reasons add nothing.
TEST(AskbriefModelStatus, AnswerContract) {
  // The expected texts are read from DISCLOSURE_MESSAGES itself, so wording changes in that table
  // do not break the cases.
  const std::string permission(*lookup_text(DISCLOSURE_MESSAGES, "permission_enum_required"));
  const std::string dataset(*lookup_text(DISCLOSURE_MESSAGES, "dataset_confirmation_required"));
  const std::string fields(*lookup_text(DISCLOSURE_MESSAGES, "field_confirmation_required"));
  const std::string blocked(*lookup_text(DISCLOSURE_MESSAGES, "blocked_reason_required"));
  const Json clarifying = Json{{"guidance_status", "clarify_required"}};
  const struct {
    const char* status;
    std::vector<std::string> reasons;
    const char* state;
    Json guidance;
    std::vector<std::string> disclosures;
  } cases[] = {
      {"planned", {}, "not_requested", Json::object(), {}},
      {"clarify_required", {"default_dataset_confirmation", "dataset_constraints"}, "not_requested", Json::object(), {dataset}},
      {"clarify_required", {"field_identity", "recommended_fields_confirmation"}, "resolved", Json::object(), {}},
      {"blocked", {}, "requires_permission_enum", Json::object(), {permission, blocked}},
      {"clarify_required", {"dataset_constraints"}, "requires_permission_enum", clarifying, {permission, dataset, fields}},
  };
  for (const auto& c : cases) {
    const Json contract = _answer_contract(c.status, c.reasons, c.state, c.guidance);
    EXPECT_EQ(contract.at("required_disclosures_zh"), Json(c.disclosures)) << c.status;
    // The forbidden outputs are the whole FORBIDDEN_OUTPUT_MESSAGES table, checked by its size and
    // its fifth entry.
    EXPECT_EQ(contract.at("forbidden_outputs_zh").size(), FORBIDDEN_OUTPUT_MESSAGES.size());
    EXPECT_EQ(contract.at("forbidden_outputs_zh")[4], FORBIDDEN_OUTPUT_MESSAGES[4]);
    EXPECT_EQ(contract.at("technical_identifiers_user_visible"), false);
    EXPECT_EQ(contract.at("user_visible_language"), "zh-CN");
  }
  // The record is the caller's to extend; the next one starts afresh.
  Json first = _answer_contract("blocked", {}, "unknown", Json::object());
  first["required_disclosures_zh"].push_back("extra");
  first["forbidden_outputs_zh"].clear();
  const Json second = _answer_contract("blocked", {}, "unknown", Json::object());
  EXPECT_EQ(second.at("required_disclosures_zh"), Json::array({blocked}));
  EXPECT_EQ(second.at("forbidden_outputs_zh").size(), 5U);
  // A null guidance raises even for a planned status that would need no disclosure.
  EXPECT_EQ(error_of([] { _answer_contract("planned", {}, "unknown", nullptr); }), "TypeError:guidance_must_be_object");
}

// Excluded members give the exclusion sentence alone, even when blocked. A slot list without the
// bare amazon word gives nothing, and a blocked query gives the blocked reading. Otherwise the
// default reading comes, followed by a narrowing sentence only when some members are resolved and
// some are missing.
TEST(AskbriefModelStatus, PlatformScopeDisclosures) {
  const std::string default_reading = "用户未指定亚马逊SC或亚马逊VC，本次默认按亚马逊SC + 亚马逊VC处理。";
  const std::string blocked_reading = "「亚马逊」按亚马逊SC + 亚马逊VC解释，但本次查询被阻断，未按该范围执行任何取数。";
  // Builds a scope asking for the bare amazon slot; a null resolution leaves enum_resolution out.
  const auto amazon = [](Json resolution) {
    Json s = Json{{"requested_slots", Json::array({"amazon"})}};
    if (!resolution.is_null()) s["enum_resolution"] = std::move(resolution);
    return s;
  };
  // A resolved enum resolution naming the effective and the missing members.
  const auto resolved = [](Json effective, Json missing) {
    return Json{{"status", "resolved"}, {"resolved_semantic_members", std::move(effective)},
                {"missing_semantic_members", std::move(missing)}};
  };
  Json excluded = amazon(nullptr);
  // Known members print by their Chinese names and unknown ones, such as walmart_us, as raw names,
  // joined by 、.
  excluded["excluded_semantic_members"] = Json::array({"amazon_vc", "walmart_us"});
  const struct {
    const char* name;
    Json platform;
    bool blocked;
    std::vector<std::string> sentences;
  } cases[] = {
      {"empty", Json::object(), false, {}},
      {"an exclusion is all that is said", excluded, true,
       {"已按用户要求排除亚马逊VC、walmart_us，未将排除项重新扩入查询范围。"}},
      {"no bare marketplace word",
       Json{{"requested_slots", Json::array({"amazon_vc"})},
            {"enum_resolution", resolved(Json::array({"amazon_vc"}), Json::array({"amazon_sc"}))}},
       false, {}},
      {"blocked", amazon(resolved(Json::array({"amazon_sc"}), Json::array({"amazon_vc"}))), true, {blocked_reading}},
      {"still to enumerate", amazon(Json{{"status", "required"}}), false, {default_reading}},
      {"no resolution", amazon(nullptr), false, {default_reading}},
      {"all resolved", amazon(resolved(Json::array({"amazon_sc", "amazon_vc"}), Json::array())), false,
       {default_reading}},
      {"none listed as resolved", amazon(resolved(Json::array(), Json::array({"amazon_vc"}))), false, {default_reading}},
      {"narrowed to VC", amazon(resolved(Json::array({"amazon_vc"}), Json::array({"amazon_sc"}))), false,
       {default_reading, "当前账号实际可用范围为亚马逊VC，未枚举到亚马逊SC；本次直接查询可用部分，不把结果表述为完整亚马逊范围。"}},
      {"several on one side", amazon(resolved(Json::array({"amazon_sc", "amazon_au"}), Json::array({"amazon_vc"}))), false,
       {default_reading, "当前账号实际可用范围为亚马逊SC + amazon_au，未枚举到亚马逊VC；本次直接查询可用部分，不把结果表述为完整亚马逊范围。"}},
  };
  // In the narrowing sentence the effective members join with " + ", and unknown ones such as
  // amazon_au print raw.
  for (const auto& c : cases) {
    EXPECT_EQ(_platform_scope_disclosures(c.platform, {.blocked = c.blocked}), c.sentences) << c.name;
  }
  // The options default when omitted; a platform given as an array raises a TypeError.
  EXPECT_EQ(error_of([] { _platform_scope_disclosures(Json::array()); }), "TypeError:platform_must_be_object");
}

// Only the slot "grain", matched with case, gets the finer-grain sentence; every other slot gets
// the range sentence, with surplus and requested joined by 、. An empty or missing label falls back
// to the slot name, and a missing list prints as empty text, leaving the blanks the expected
// sentences show.
TEST(AskbriefModelStatus, SlotSurplusDisclosure) {
  // Builds a detail object, leaving out each null part so that missing keys can be tested.
  const auto detail = [](Json label, Json requested, Json surplus) {
    Json d = Json::object();
    if (!label.is_null()) d["slot_label_zh"] = std::move(label);
    if (!requested.is_null()) d["requested_zh"] = std::move(requested);
    if (!surplus.is_null()) d["surplus_zh"] = std::move(surplus);
    return d;
  };
  const struct {
    const char* slot;
    Json detail;
    const char* sentence;
  } cases[] = {
      {"grain", detail("统计粒度", Json::array({"搜索词"}), Json::array({"关键词"})),
       "所选数据集的统计粒度比请求更细，额外覆盖：关键词；结论中必须说明这一口径差异，不得把更细粒度的明细当成请求粒度的汇总。"},
      {"ad_type", detail("广告类型", Json::array({"SP"}), Json::array({"SB", "SD"})),
       "所选数据集无法按广告类型筛选，返回数据已包含 SB、SD，是把这些一起算进来的合计；结论中必须说明这一范围差异，不得当作纯 SP 的数据汇报。"},
      {"platform", detail("", Json::array({"亚马逊SC", "亚马逊VC"}), nullptr),
       "所选数据集无法按platform筛选，返回数据已包含 ，是把这些一起算进来的合计；结论中必须说明这一范围差异，不得当作纯 亚马逊SC、亚马逊VC 的数据汇报。"},
      {"Grain", detail(nullptr, Json::array(), Json::array({"关键词"})),
       "所选数据集无法按Grain筛选，返回数据已包含 关键词，是把这些一起算进来的合计；结论中必须说明这一范围差异，不得当作纯  的数据汇报。"},
  };
  for (const auto& c : cases) EXPECT_EQ(_slot_surplus_disclosure_zh(c.slot, c.detail), c.sentence) << c.slot;
  // A null detail raises a TypeError rather than giving a sentence.
  EXPECT_EQ(error_of([] { _slot_surplus_disclosure_zh("grain", nullptr); }), "TypeError:detail_must_be_object");
}

}  // namespace
}  // namespace tessaro::askbrief::detail
