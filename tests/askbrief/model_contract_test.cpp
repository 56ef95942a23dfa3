// The model contract: golden projections of hand-written internal plans, and the behaviours of
// the projection that a golden record does not show on its own (the in-place recommendation
// edit, key order under re-assignment, copies, argument checks).

#include "tessaro/common/clock.h"
#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"
#include "tessaro/query/services/planner/datefence/datefence.h"
#include "tests/support/errors.h"
#include "tests/support/example_account.h"
#include "tests/support/time.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tessaro::askbrief {
namespace {

using detail::_attach_multi_currency_templates;
using tests::error_of;

// Built once from the source tree, so the golden files are found whatever the working directory of
// the test run is.
const std::string& golden_dir() {
  static const std::string dir = tests::source_dir() + "/tests/askbrief/golden/contract/";
  return dir;
}

// An unreadable file records a test failure, but the function still parses whatever text was read.
Json read_json(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  return parse_json(text.str());
}

// Records are merged key by key (a new key comes last); any other value, null included,
// replaces what was there.
void overlay(Json& target, const Json& patch) {
  // A patch that is not an object, such as an array or null, replaces the target outright. So a
  // list in a patch replaces the whole list rather than merging its entries.
  if (!patch.is_object() || !target.is_object()) {
    target = patch;
    return;
  }
  for (const auto& [key, value] : patch.items()) {
    if (target.contains(key)) {
      // Existing keys are merged in place, so they keep their position in the key order.
      overlay(target[key], value);
    } else {
      target[key] = value;
    }
  }
}

// Loaded once and shared by every test. Callers copy the plan out of it before patching, so the
// shared value itself is never edited.
const Json& fixture() {
  static const Json f = read_json(golden_dir() + "fixture.json");
  return f;
}

// The internal plan of a case: the fixture's plan under the case's patch, or a plan of its own.
Json plan_of(const Json& c) {
  // A case with its own "plan" never reads "plan_patch". Otherwise "plan_patch" is required,
  // because at() throws when the key is missing.
  if (c.contains("plan")) return c.at("plan");
  Json plan = fixture().at("plan");
  overlay(plan, c.at("plan_patch"));
  return plan;
}

// The contract the planning entry would hand on for the case: the projection with the
// fixture's side tables (none for a case without labels), then the per-currency templates.
Json project(Json& plan, const Json& c) {
  // "labels" defaults to true. When it is false, all three side tables are passed as a null Json.
  const bool with_tables = member_or(c, "labels", true).get<bool>();
  const Json none;
  Json contract = build_model_contract(plan, c.at("query").get<std::string>(),
                                       with_tables ? fixture().at("authorized_field_labels") : none,
                                       with_tables ? fixture().at("dataset_names_zh") : none,
                                       with_tables ? fixture().at("dataset_summaries_zh") : none);
  // The per-currency templates are attached only after the projection, and from the same query
  // text.
  _attach_multi_currency_templates(contract, c.at("query").get<std::string>());
  return contract;
}

// 2026-05-20 10:00 in Asia/Shanghai.
clock::TimePoint fixed_now() { return tests::utc(2026, 5, 20, 2); }

TEST(AskbriefModelContract, Golden) {
  // The clock is pinned for this scope so that relative windows such as "上个月" give the same dates
  // on every run.
  const clock::ScopedClock fixed(fixed_now());
  for (const auto& file : std::filesystem::directory_iterator(golden_dir())) {
    const std::string name = file.path().stem().string();
    // fixture.json holds the shared base plan and side tables; it is not a case.
    if (name == "fixture") continue;
    const Json c = read_json(file.path().string());
    Json plan = plan_of(c);
    const Json contract = project(plan, c);
    // The serialised text is compared, so key order matters as well as values. A case without
    // "expected" is compared against null.
    const std::string actual = write_json(contract);
    EXPECT_EQ(actual, write_json(member_or_null(c, "expected"))) << name;
    if (actual != write_json(member_or_null(c, "expected"))) {
      // Left beside the build for review; never read by a test.
      std::filesystem::create_directories("golden_actual");
      // The output path is relative to the working directory, and the file is written only for a
      // case that failed.
      std::ofstream(std::string("golden_actual/") + name + ".json") << write_json(contract, JsonForm::indented);
    }
  }
}

// The fixture's plan under a patch, projected with the fixture's side tables.
Json project_patched(Json& plan, const std::string& query) {
  // The plan is passed by mutable reference because the projection may edit it, as the
  // adopted-recommendation test shows.
  return build_model_contract(plan, query, fixture().at("authorized_field_labels"), fixture().at("dataset_names_zh"),
                              fixture().at("dataset_summaries_zh"));
}

Json patched(const Json& patch) {
  // Each call starts from a fresh copy of the fixture plan, so edits made by one projection never
  // leak into another test.
  Json plan = fixture().at("plan");
  overlay(plan, patch);
  return plan;
}

std::vector<std::string> keys_of(const Json& record) {
  // Keys are collected in stored order, which the key-order checks below rely on.
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  return keys;
}

const Json& default_recommendation_patch() {
  // Adds a default dataset recommendation that still asks for confirmation. This is the starting
  // state for the adopt/not-adopt checks.
  static const Json patch = Json{{"selection", {{"default_dataset_recommendation",
                                                 {{"kind", "instant_comprehensive"}, {"confirmation_required", true}}}}}};
  return patch;
}

TEST(AskbriefModelContract, AdoptedRecommendationIsEditedInThePlan) {
  const clock::ScopedClock fixed(fixed_now());
  Json plan = patched(default_recommendation_patch());
  // The request names fields, so the recommendation is adopted and the plan comes out as planned.
  const Json first = project_patched(plan, "上个月各店铺的销售额");
  EXPECT_EQ(first.at("status"), "planned");
  // The planner's own record now says it was adopted; the new key comes last.
  EXPECT_EQ(write_json(plan.at("selection").at("default_dataset_recommendation")),
            R"({"kind":"instant_comprehensive","confirmation_required":false,"auto_selected":true})");

  // A second projection of the same plan starts from the edited record: with no field named it
  // no longer asks to confirm the dataset, and says it was not adopted in this call.
  const Json second = project_patched(plan, "上个月的数据");
  EXPECT_EQ(second.at("model_view").at("default_dataset_recommendation_zh").dump(),
            R"({"name_zh":"销售日报","reason_zh":"未明确指定数据集，且该数据集在当前授权范围内并覆盖已明确的业务与字段。",)"
            R"("confirmation_required":false,"auto_selected":false})");
  EXPECT_EQ(second.at("model_view").at("clarification_reason_codes"),
            Json::array({"recommended_fields_confirmation"}));

  // Guidance that must clarify fields adopts nothing, whatever the request names.
  Json unready = patched(default_recommendation_patch());
  unready["selected_tablecoach"]["guidance_status"] = "clarify_required";
  const Json asked = project_patched(unready, "上个月各店铺的销售额");
  EXPECT_EQ(unready.at("selection").at("default_dataset_recommendation").dump(),
            R"({"kind":"instant_comprehensive","confirmation_required":true})");
  EXPECT_EQ(asked.at("model_view").at("next_action"), "ask_user_for_default_dataset_confirmation");
}

TEST(AskbriefModelContract, StatusAndNextAction) {
  const clock::ScopedClock fixed(fixed_now());
  // Two metrics carry the same label "销售额", so a request for "销售额" cannot pick one of them.
  const Json two_sales = Json::parse(R"([
    {"field_name":"sales_amount","verbose_name":"销售额","selection_source":"query"},
    {"field_name":"sales_amount_local","verbose_name":"销售额","selection_source":"query"}])");
  // The patch's metrics list replaces the fixture's list whole, because overlay does not merge
  // arrays.
  const Json ambiguous = Json{{"selected_tablecoach", {{"field_guidance", {{"metrics", two_sales}}}}}};
  Json blocked_and_ambiguous = patched(ambiguous);
  blocked_and_ambiguous["next_action"] = "block_platform_scope_not_authorized";
  blocked_and_ambiguous["requested_platform_scope"]["requested_slots"] = Json::array({"amazon"});
  Json ambiguous_and_default = patched(ambiguous);
  // Both patches are merged, giving an ambiguous label together with an unconfirmed default
  // dataset.
  overlay(ambiguous_and_default, default_recommendation_patch());
  const Json dimension_only = patched(Json::object());
  // Only next_action changes, to the value that waits for permission enumeration.
  const Json waiting = patched(Json{{"next_action", "query_platform_permission_enum"}});
  const struct {
    const char* name;
    Json plan;
    const char* query;
    const char* status;
    std::vector<std::string> reasons;
    const char* next_action;
  } cases[] = {
      // A block turned into a clarification shows no block reason and reads the platform as
      // not blocked.
      {"a block with an ambiguous label asks", blocked_and_ambiguous, "上个月各店铺的销售额", "clarify_required",
       {"field_identity"}, "ask_user_for_field_clarification"},
      {"the default dataset question comes last", ambiguous_and_default, "上个月销售额", "clarify_required",
       {"field_identity", "default_dataset_confirmation"}, "ask_user_for_default_dataset_confirmation"},
      {"dimensions alone read no default window", dimension_only, "各店铺", "planned", {}, "construct_query"},
      {"the window is asked before the recommendations", dimension_only, "看看数据", "clarify_required",
       {"datefence_confirmation"}, "ask_user_for_query_scope_confirmation"},
      {"a plan waiting for permission values asks nothing about the window", waiting, "亚马逊的销售额", "planned", {},
       "query_platform_permission_enum"},
  };
  for (const auto& c : cases) {
    // Each case projects a copy, because the projection may edit its plan and the case table is
    // const.
    Json plan = c.plan;
    const Json contract = project_patched(plan, c.query);
    EXPECT_EQ(contract.at("status"), c.status) << c.name;
    EXPECT_EQ(contract.at("model_view").at("clarification_reason_codes"), Json(c.reasons)) << c.name;
    EXPECT_EQ(contract.at("model_view").at("next_action"), c.next_action) << c.name;
    // next_action keeps its place among the first eight keys, whatever set it last.
    EXPECT_EQ(keys_of(contract.at("model_view"))[7], "next_action") << c.name;
    EXPECT_FALSE(contract.at("model_view").contains("block_reason_zh")) << c.name;
  }

  // The blocked-and-ambiguous plan again, this time with a request that names the platform. The
  // platform-scope disclosure still appears even though the block became a clarification.
  Json downgraded = blocked_and_ambiguous;
  const Json contract = project_patched(downgraded, "上个月亚马逊各店铺的销售额");
  EXPECT_EQ(contract.at("model_view").at("platform_scope_disclosures_zh"),
            Json::array({"用户未指定亚马逊SC或亚马逊VC，本次默认按亚马逊SC + 亚马逊VC处理。"}));

  // The waiting plan keeps the default-window warning texts without asking.
  Json waiting_plan = waiting;
  const Json waiting_contract = project_patched(waiting_plan, "亚马逊的销售额");
  EXPECT_TRUE(waiting_contract.at("model_view").contains("datefence_recovery_zh"));
  // This plan has no query template, even though its status is planned.
  EXPECT_FALSE(waiting_contract.at("execution_ref").contains("query_template"));
}

// A query template and its fill rules appear only together. That happens only for a planned plan
// whose dataset has a table_id and which is not blocked, asking, or heading to another next
// action.
TEST(AskbriefModelContract, TemplateOnlyWhenThePlanMayRun) {
  const clock::ScopedClock fixed(fixed_now());
  const struct {
    const char* name;
    Json patch;
    const char* query;
    bool has_template;
  } cases[] = {
      {"planned and ready to build", Json::object(), "上个月各店铺的销售额，前10名", true},
      {"a dataset without a table identifier", Json{{"selected_tablecoach", {{"dataset", {{"table_id", nullptr}}}}}},
       "上个月各店铺的销售额，前10名", false},
      {"planned, another next action", Json{{"next_action", "permission_enum_lookup_only"}}, "上个月各店铺的销售额", false},
      {"asking", Json::object(), "各店铺的销售额", false},
      {"blocked", Json{{"next_action", "block_platform_scope_unsupported"}}, "上个月各店铺的销售额", false},
  };
  for (const auto& c : cases) {
    Json plan = patched(c.patch);
    const Json contract = project_patched(plan, c.query);
    const Json& ref = contract.at("execution_ref");
    EXPECT_EQ(ref.contains("query_template"), c.has_template) << c.name;
    EXPECT_EQ(ref.contains("query_template_fill_rules_zh"), c.has_template) << c.name;
    // Without a template no order disclosure is made either.
    for (const Json& text : contract.at("answer_contract").at("required_disclosures_zh")) {
      // Without a template, no sort or limit disclosure is made.
      EXPECT_FALSE(text.get<std::string>().starts_with("用户要求了排序")) << c.name;
    }
  }

  // An order that cannot be bound reaches the answer contract.
  Json plan = patched(Json::object());
  // With two metrics and a top-10 request, the sort metric cannot be chosen. So the limit is null
  // and a disclosure says no sort or limit was applied.
  const Json contract = project_patched(plan, "上个月各店铺的销售额和销量，前10名");
  EXPECT_EQ(contract.at("execution_ref").at("query_template").at("limit"), nullptr);
  EXPECT_EQ(contract.at("answer_contract").at("required_disclosures_zh"),
            Json::array({"用户要求了排序或行数限制，但未能唯一确定排序指标（本次共 2 个指标）：本次查询未应用排序与行数限制，"
                         "返回的是完整结果集且按服务端自然序排列，不得当作 Top N 汇报。"}));
}

// Only a chosen dataset can lack date fields: without one, the clarification explains itself
// and the window stays as the request gave it.
TEST(AskbriefModelContract, DateFieldsAreJudgedOnlyForAChosenDataset) {
  const clock::ScopedClock fixed(fixed_now());
  // Selection asks for dataset_selection and selected_tablecoach is null, so no dataset has been
  // chosen.
  const Json no_dataset = Json{{"selection",
                                {{"planner_status", "clarify_required"},
                                 {"missing_information", {"dataset_selection"}},
                                 {"next_action", "ask_user_for_clarification"}}},
                               {"selected_tablecoach", nullptr},
                               {"next_action", "ask_user_for_clarification"}};
  // A chosen dataset whose date_fields list is empty.
  const Json without_date_fields =
      Json{{"selected_tablecoach", {{"field_guidance", {{"date_fields", Json::array()}}}}}};
  const struct {
    const char* name;
    Json patch;
    const char* query;
    bool no_date_fields_said;
    std::vector<std::string> reasons;
  } cases[] = {
      {"no dataset, a month", no_dataset, "上个月的广告花费", false, {"dataset_selection"}},
      {"no dataset, a comparison", no_dataset, "上个月广告花费同比", false, {"dataset_selection"}},
      {"no dataset, no time named", no_dataset, "广告花费", false, {"dataset_selection"}},
      {"a chosen dataset without date fields", without_date_fields, "上个月各店铺的销售额", true, {}},
      {"a chosen dataset without date fields, a comparison", without_date_fields, "上个月各店铺销售额同比",
       true, {"time_comparison_unsupported"}},
  };
  for (const auto& c : cases) {
    Json plan = patched(c.patch);
    const Json contract = project_patched(plan, c.query);
    // The whole serialised contract is searched for the "没有日期字段" phrase, wherever it appears.
    const bool said = write_json(contract).find("没有日期字段") != std::string::npos;
    EXPECT_EQ(said, c.no_date_fields_said) << c.name;
    EXPECT_EQ(contract.at("model_view").at("clarification_reason_codes"), Json(c.reasons)) << c.name;
    // The window reaches the reference as the request gave it, unless the dataset cannot filter
    // by it.
    const Json window = datefence::parse(c.query);
    const Json& reference = contract.at("execution_ref").at("datefence");
    EXPECT_EQ(reference.at("start"), c.no_date_fields_said ? Json() : window.at("start")) << c.name;
    EXPECT_EQ(reference.at("end"), c.no_date_fields_said ? Json() : window.at("end")) << c.name;
  }
}

TEST(AskbriefModelContract, DisclosuresAreListedOnceWhereTheyRepeat) {
  const clock::ScopedClock fixed(fixed_now());
  // The same grain record is used under two keys, so the two disclosures it produces are equal.
  const Json surplus = Json{{"slot_label_zh", "广告类型"}, {"requested_zh", {"SP"}}, {"surplus_zh", {"SB"}}};
  Json plan = patched(Json{{"selection", {{"dataset_candidates",
                                            Json::array({Json{{"dataset_alias", "ds_sales_daily"},
                                                              {"grain_coverage", {{"ad_type", surplus}, {"ad_type_2", surplus}}}}})}}}});
  // An excluded member produces its own disclosure, and that disclosure comes first.
  plan["requested_platform_scope"]["excluded_semantic_members"] = Json::array({"amazon_vc"});
  const Json contract = project_patched(plan, "上个月各店铺的广告花费");
  const Json& disclosures = contract.at("answer_contract").at("required_disclosures_zh");
  // Three disclosures: the exclusion, then both grain disclosures, with no de-duplication.
  ASSERT_EQ(disclosures.size(), 3U);
  EXPECT_EQ(disclosures[0], "已按用户要求排除亚马逊VC，未将排除项重新扩入查询范围。");
  EXPECT_EQ(disclosures[1], disclosures[2]);  // grain disclosures repeat as they come
}

TEST(AskbriefModelContract, SharesNothingWithTablesOrOtherContracts) {
  const clock::ScopedClock fixed(fixed_now());
  Json plan = patched(Json::object());
  Json first = project_patched(plan, "上个月各店铺的销售额");
  // Nested values of the first contract are edited here. The checks below show that the policy
  // table and a second projection are unaffected, so each contract holds its own copies.
  first["execution_ref"]["filter_value_match_policy"]["normalizations"].push_back("changed");
  first["answer_contract"]["forbidden_outputs_zh"].clear();
  EXPECT_EQ(FILTER_VALUE_MATCH_POLICY().at("normalizations").size(), 4U);
  const Json second = project_patched(plan, "上个月各店铺的销售额");
  EXPECT_EQ(second.at("execution_ref").at("filter_value_match_policy"), FILTER_VALUE_MATCH_POLICY());
  EXPECT_EQ(second.at("answer_contract").at("forbidden_outputs_zh").size(), 5U);
  // The date window of the request is copied before it is replaced.
  Json no_dates = patched(Json{{"selected_tablecoach", {{"field_guidance", {{"date_fields", Json::array()}}}}}});
  const Json replaced = project_patched(no_dates, "上个月各店铺的销售额");
  EXPECT_EQ(replaced.at("execution_ref").at("datefence").at("start"), nullptr);
  EXPECT_EQ(second.at("execution_ref").at("datefence").at("start"), "2026-04-01");
}

TEST(AskbriefModelContract, ArgumentsAndMalformedPlans) {
  const clock::ScopedClock fixed(fixed_now());
  Json plan = patched(Json::object());
  Json not_a_plan = Json::array();
  EXPECT_EQ(error_of([&] { build_model_contract(not_a_plan); }), "TypeError:internal_must_be_object");
  // A byte that cannot begin a valid UTF-8 sequence is refused before anything is projected.
  EXPECT_EQ(error_of([&] { build_model_contract(plan, "\xff"); }), "ValueError:query_must_be_valid_utf8");
  EXPECT_EQ(error_of([&] { build_model_contract(plan, "", Json::array()); }),
            "TypeError:authorized_field_labels_must_be_object_or_null");
  EXPECT_EQ(error_of([&] { build_model_contract(plan, "", nullptr, "names"); }),
            "TypeError:dataset_names_zh_must_be_object_or_null");
  EXPECT_EQ(error_of([&] { build_model_contract(plan, "", nullptr, nullptr, 3); }),
            "TypeError:dataset_summaries_zh_must_be_object_or_null");
  Json deep = Json::array();
  // Wraps arrays one level deeper than MAX_JSON_DEPTH. Any deep value anywhere in the plan is
  // refused.
  for (std::size_t i = 0; i < MAX_JSON_DEPTH + 1; ++i) deep = Json::array({std::move(deep)});
  Json deep_plan = plan;
  deep_plan["extra"] = deep;
  EXPECT_EQ(error_of([&] { build_model_contract(deep_plan); }), "ValueError:internal_too_deep");

  const struct {
    const char* name;
    Json patch;
    const char* error;
  } cases[] = {
      {"a selection of another kind", Json{{"selection", "x"}}, "TypeError:selection_must_be_object"},
      {"a date field without a name",
       Json{{"selected_tablecoach", {{"field_guidance", {{"date_fields", Json::array({Json{{"verbose_name", "日期"}}})}}}}}},
       "KeyError:field_name"},
      {"grain coverage of another kind",
       Json{{"selection", {{"dataset_candidates", Json::array({Json{{"dataset_alias", "ds_sales_daily"}, {"grain_coverage", "x"}}})}}}},
       "TypeError:grain_coverage_must_be_object"},
      {"null platform members", Json{{"requested_platform_scope", {{"semantic_members", nullptr}}}},
       "TypeError:semantic_members_must_be_list"},
      {"a default filter without a name",
       Json{{"selected_tablecoach", {{"default_filters", Json::array({Json{{"verbose_name", "x"}}})}}}}, "KeyError:field_name"},
  };
  for (const auto& c : cases) {
    Json broken = patched(c.patch);
    // Each malformed patch fails during projection with the named error, instead of being skipped.
    EXPECT_EQ(error_of([&] { project_patched(broken, "上个月各店铺的销售额"); }), c.error) << c.name;
  }

  // Null side tables read as none; a plan with nothing but ready data still projects.
  Json bare = Json{{"data_state", "ready"}};
  const Json contract = build_model_contract(bare, "上个月");
  EXPECT_EQ(contract.at("status"), "planned");
  // The top-level keys always come in this fixed order.
  EXPECT_EQ(keys_of(contract), (std::vector<std::string>{"contract", "query_mode", "data_state", "metadata_source",
                                                         "metadata_version", "status", "model_view", "answer_contract",
                                                         "execution_ref"}));
}

}  // namespace
}  // namespace tessaro::askbrief
