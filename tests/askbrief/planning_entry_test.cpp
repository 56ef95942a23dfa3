// The planning entry end to end on the example account: golden contracts of a table of
// requests, with counting fakes of the host's enumeration, refresh and integrity step; then
// what the golden records cannot show on their own: the refresh road, the enumeration's
// failures, the integrity step's additions and errors, and the byte cap at its edge.

#include "tessaro/common/clock.h"
#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"
#include "tests/askbrief/fakes.h"
#include "tests/askbrief/planning_fakes.h"
#include "tests/support/errors.h"
#include "tests/support/example_account.h"
#include "tests/support/time.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace tessaro::askbrief {
namespace {

using namespace testing;
using tests::error_of;

// 2026-05-20 10:00 in Asia/Shanghai: every relative date of the golden records hangs on it.
clock::TimePoint fixed_now() { return tests::utc(2026, 5, 20, 2); }

const std::string& golden_dir() {
  static const std::string dir = tests::source_dir() + "/tests/askbrief/golden/model/";
  return dir;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The intent rules under which one enumerated "Amazon" stands for both Amazon members.
Json shared_amazon_alias_rules() {
  Json rules = detail::_load_rules_resource();
  rules["platform_scope"]["filter_values"]["amazon_sc"].push_back("Amazon");
  rules["platform_scope"]["filter_values"]["amazon_vc"].push_back("Amazon");
  return rules;
}

struct EntryCase {
  const char* name;
  const char* query;
  Json requested_fields = Json::array();
  Json platform_values = nullptr;
  // What the platform enumeration returns instead of the account's values.
  std::optional<Json> platform_result = std::nullopt;
  // The enumeration of this field raises.
  const char* enum_fails_on = "";
  bool auto_enum = true;
  Json rules = nullptr;
  // How often the platform was enumerated, and the integrity step ran.
  int platform_enum_calls = 0;
  int integrity_calls = 0;
};

const std::vector<EntryCase>& entry_cases() {
  static const std::vector<EntryCase> cases = {
      // The planned road.
      {.name = "explicit_month_by_shop", .query = "2025年3月各店铺的销售额", .integrity_calls = 1},
      {.name = "year_over_year", .query = "本月销售额同比", .integrity_calls = 1},
      {.name = "top_ten_shops", .query = "上个月销售额前10名的店铺", .integrity_calls = 1},
      {.name = "two_currencies", .query = "上个月各店铺的销售额，分别用美元和人民币", .integrity_calls = 1},
      {.name = "asin", .query = "B0ABCDEFGH上个月的销量", .integrity_calls = 1},
      {.name = "department", .query = "上个月部门为运营一部的销售额", .integrity_calls = 1},
      {.name = "requested_field",
       .query = "月度利润报表 上个月各店铺",
       .requested_fields = Json::array({"gross_profit"}),
       .integrity_calls = 1},
      // Automatic platform enumeration.
      {.name = "amazon_enumerated",
       .query = "上个月亚马逊的销售额",
       .platform_enum_calls = 1,
       .integrity_calls = 1},
      {.name = "amazon_enum_raises",
       .query = "上个月亚马逊的销售额",
       .enum_fails_on = "platform_name",
       .platform_enum_calls = 1,
       .integrity_calls = 1},
      {.name = "amazon_no_auto_enum",
       .query = "上个月亚马逊的销售额",
       .auto_enum = false,
       .integrity_calls = 1},
      {.name = "amazon_values_passed",
       .query = "上个月亚马逊的销售额",
       .platform_values = Json::array({"Amazon SC"}),
       .integrity_calls = 1},
      {.name = "amazon_not_authorized",
       .query = "上个月亚马逊的销售额",
       .platform_result = Json::array({"Walmart US"}),
       .platform_enum_calls = 1},
      {.name = "amazon_ambiguous",
       .query = "上个月亚马逊的销售额",
       .platform_result = Json::array({"Amazon"}),
       .rules = shared_amazon_alias_rules(),
       .platform_enum_calls = 1},
      // Clarifications.
      {.name = "empty_query", .query = ""},
      {.name = "default_dataset", .query = "广告数据"},
      {.name = "datefence_confirmation", .query = "看ds_sales_daily的销量"},
      {.name = "recommended_fields", .query = "上个月Listing商品明细"},
      {.name = "dataset_selection", .query = "不用即时综合数据集 近7天广告花费"},
      {.name = "business_dataset", .query = "ds_sales_daily 和 ds_listing 对比"},
      {.name = "dataset_not_available", .query = "ds_xxx的销售额"},
      {.name = "incompatible_scope", .query = "walmart的SP广告花费"},
      {.name = "department_unknown", .query = "上个月部门为运营九部的销售额"},
      // Blocks.
      {.name = "department_enum_fails",
       .query = "上个月部门为运营一部的销售额",
       .enum_fails_on = "dept_name"},
      {.name = "walmart_unsupported", .query = "Walmart销售明细 只看walmart"},
      {.name = "vc_missing_component", .query = "亚马逊VC销售周报 只看VC"},
      // The chart road.
      {.name = "chart_uuid_structure", .query = "图表 uuid：3F2504E0-4F89-11D3-9A0C-0305E82C3301 的查询结构"},
      {.name = "chart_run", .query = "CHART ID = abc_123 导出结果"},
      {.name = "chart_two_ids", .query = "对比图表 abc_123 和 图表 xyz_789"},
      // A chart word before a plain word is a data request.
      {.name = "chart_word_then_name", .query = "图表 amazon销售额", .platform_enum_calls = 1},
      {.name = "chart_word_english", .query = "show a chart comparing sales"},
  };
  return cases;
}

Json run_case(const EntryCase& c, const EnumFake& enumeration) {
  enumeration.state->platform_result = c.platform_result;
  enumeration.state->fail_on = c.enum_fails_on;
  return build_model_askbrief(example_adapter(), c.query, c.requested_fields, c.platform_values,
                              {.enum_fn = enumeration.fn(), .auto_enum = c.auto_enum, .rules = c.rules});
}

TEST(AskbriefPlanningEntry, GoldenContractsOfTheExampleAccount) {
  const clock::ScopedClock fixed(fixed_now());
  const bool update = std::getenv("TESSARO_UPDATE_GOLDEN") != nullptr;
  for (const EntryCase& c : entry_cases()) {
    SCOPED_TRACE(c.name);
    const EnumFake enumeration;
    const IntegrityFake integrity;
    const Json contract = run_case(c, enumeration);
    const std::string actual = write_json(contract) + "\n";
    const std::string path = golden_dir() + c.name + ".json";
    if (update) std::ofstream(path, std::ios::binary) << actual;
    EXPECT_EQ(actual, read_text(path));

    EXPECT_EQ(enumeration.count("platform_name"), c.platform_enum_calls);
    EXPECT_EQ(integrity.calls(), c.integrity_calls);
    // Every platform enumeration asks for the platform field of the platform component, 100.
    for (const std::string& call : enumeration.state->calls) {
      if (call.find("/platform_name/") != std::string::npos) {
        EXPECT_EQ(call, "920001/platform_name/100");
      }
    }
    EXPECT_EQ(has_member(contract.at("execution_ref"), "platform_enum_source"),
              c.platform_enum_calls == 1 && !c.enum_fails_on[0])
        << "a re-planned contract says so, and only one";
  }
}

// The chart road reads no metadata and calls no callback, even over an empty account.
TEST(AskbriefPlanningEntry, ChartRoadTouchesNothing) {
  const Log log = new_log();
  const CountingAdapter adapter(demo_payload(false, false), log);
  const RefreshFake refresh;
  const EnumFake enumeration;
  const IntegrityFake integrity;
  const Json contract =
      build_model_askbrief(adapter, "chart 7f3e9a1b2c 只生成SQL，不执行", Json::array(), nullptr,
                           {.refresh_fn = refresh.fn(), .enum_fn = enumeration.fn()});
  EXPECT_EQ(contract.at("query_mode"), "chart_uuid");
  EXPECT_EQ(contract.at("execution_ref").at("query_command"),
            "tessaro query chart --uuid 7f3e9a1b2c --dry-run --pretty");
  EXPECT_TRUE(log->empty());
  EXPECT_EQ(refresh.calls(), 0);
  EXPECT_EQ(enumeration.total(), 0);
  EXPECT_EQ(integrity.calls(), 0);
}

// An account without metadata: the refresh runs exactly once (never again inside the plan
// builder), and what it returns decides the road.
TEST(AskbriefPlanningEntry, RefreshRunsAtMostOnce) {
  const clock::ScopedClock fixed(fixed_now());
  Json datasets_only = example_payload();
  datasets_only["fields"] = Json::array();
  const struct {
    const char* name;
    Json payload;
    const char* query;
    const char* data_state;
    const char* next_action;
  } cases[] = {
      {"nothing new", nullptr, "上个月各店铺的销售额", "missing", "refresh_authorized_metadata"},
      {"still incomplete", datasets_only, "上个月各店铺的销售额", "missing", "refresh_authorized_metadata"},
      {"usable", example_payload(), "上个月各店铺的销售额", "ready", "construct_query"},
      // Just refreshed: the platform values are left to the agent's own enumeration.
      {"usable, platform", example_payload(), "上个月亚马逊的销售额", "ready",
       "query_platform_permission_enum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Log log = new_log();
    const CountingAdapter adapter(demo_payload(false, false), log);
    RefreshFake refresh;
    refresh.state->payload = c.payload;
    const EnumFake enumeration;
    const IntegrityFake integrity;
    const Json contract = build_model_askbrief(adapter, c.query, Json::array(), nullptr,
                                               {.refresh_fn = refresh.fn(), .enum_fn = enumeration.fn()});
    EXPECT_EQ(refresh.calls(), 1);
    EXPECT_EQ(contract.at("data_state"), c.data_state);
    EXPECT_EQ(contract.at("model_view").at("next_action"), c.next_action);
    EXPECT_EQ(enumeration.count("platform_name"), 0);
    EXPECT_FALSE(contract.at("execution_ref").contains("platform_enum_source"));
    if (std::string_view(c.data_state) == "missing") {
      // Nothing to choose from: the catalogue is empty and says so.
      EXPECT_EQ(contract.at("status"), "blocked");
      EXPECT_EQ(contract.at("execution_ref").at("fallback_catalog").at("source"), "unavailable");
      EXPECT_EQ(contract.at("model_view").at("fallback_level"), "L3_metadata_refresh");
      EXPECT_EQ(contract.at("model_view").at("recovery_command"), METADATA_UPGRADE_COMMAND);
      EXPECT_EQ(integrity.calls(), 0);
    }
  }
}

TEST(AskbriefPlanningEntry, RefreshErrorsEndTheCall) {
  const Log log = new_log();
  const CountingAdapter adapter(demo_payload(false, false), log);
  RefreshFake refresh;
  refresh.state->fails = true;
  EXPECT_EQ(error_of([&] {
              build_model_askbrief(adapter, "上个月各店铺的销售额", Json::array(), nullptr,
                                   {.refresh_fn = refresh.fn()});
            }),
            "RuntimeError:refresh_failed_upstream");
  EXPECT_EQ(refresh.calls(), 1);

  // Without a refresh callback, missing metadata is a state of the contract, not an error.
  const Json contract = build_model_askbrief(adapter, "上个月各店铺的销售额");
  EXPECT_EQ(contract.at("data_state"), "missing");
  EXPECT_EQ(contract.at("execution_ref").at("fallback_catalog").at("source"), "unavailable");
}

// A ready account is never refreshed.
TEST(AskbriefPlanningEntry, ReadyMetadataIsNotRefreshed) {
  const clock::ScopedClock fixed(fixed_now());
  const RefreshFake refresh;
  build_model_askbrief(example_adapter(), "上个月各店铺的销售额", Json::array(), nullptr,
                       {.refresh_fn = refresh.fn()});
  EXPECT_EQ(refresh.calls(), 0);
}

// Whatever keeps the enumeration from giving values leaves the manual road: the first
// contract with its enumeration command, and no re-plan.
TEST(AskbriefPlanningEntry, EnumerationWithoutValuesKeepsTheManualRoad) {
  const clock::ScopedClock fixed(fixed_now());
  const struct {
    const char* name;
    bool with_callback;
    Json result;
  } cases[] = {
      {"no callback", false, nullptr},
      {"null", true, nullptr},
      {"empty list", true, Json::array()},
      {"only blanks", true, Json::array({" ", ""})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnumFake enumeration;
    enumeration.state->platform_result = c.result;
    const Json contract =
        build_model_askbrief(example_adapter(), "上个月亚马逊的销售额", Json::array(), nullptr,
                             {.enum_fn = c.with_callback ? enumeration.fn() : EnumFn(nullptr)});
    EXPECT_EQ(enumeration.count("platform_name"), c.with_callback ? 1 : 0);
    const Json& ref = contract.at("execution_ref");
    EXPECT_FALSE(ref.contains("platform_enum_source"));
    EXPECT_EQ(contract.at("model_view").at("next_action"), "query_platform_permission_enum");
    EXPECT_EQ(
        ref.at("platform_enum_command"),
        R"(tessaro query simple --table-id 920001 --json '{"tableId":920001,"dimensions":[{"field":"platform_name","alias":"platform_name"}],"metrics":[],"limit":100}' --run --pretty)");
  }
}

// The integrity step completes planned dataset contracts in place; what it adds is part of
// the result and counts toward the cap, and what it raises ends the call.
TEST(AskbriefPlanningEntry, IntegrityAdditionsCountTowardTheCap) {
  const clock::ScopedClock fixed(fixed_now());
  const std::string query = "上个月各店铺的销售额";
  std::size_t base = 0;
  {
    const IntegrityFake measure([&](Json& contract) { base = compact_json_size(contract); });
    build_model_askbrief(example_adapter(), query);
  }
  ASSERT_GT(base, 0u);
  ASSERT_LT(base, MAX_OUTPUT_BYTES - 100);
  // ,"integrity_pad":"" adds 19 bytes before its text.
  const auto padded_to = [&](std::size_t total) {
    return [=](Json& contract) { contract["integrity_pad"] = std::string(total - base - 19, 'x'); };
  };
  {
    const IntegrityFake pad(padded_to(MAX_OUTPUT_BYTES));
    const Json contract = build_model_askbrief(example_adapter(), query);
    EXPECT_EQ(write_json(contract).size(), MAX_OUTPUT_BYTES);
    EXPECT_EQ(contract.items().begin().key(), "contract");
    EXPECT_TRUE(contract.contains("integrity_pad"));
  }
  {
    const IntegrityFake pad(padded_to(MAX_OUTPUT_BYTES + 1));
    EXPECT_EQ(error_of([&] { build_model_askbrief(example_adapter(), query); }),
              "RuntimeError:askbrief_output_too_large");
  }
  {
    const IntegrityFake fails([](Json&) { throw ValueError("plan_integrity_failed"); });
    EXPECT_EQ(error_of([&] { build_model_askbrief(example_adapter(), query); }),
              "ValueError:plan_integrity_failed");
  }
}

// The cap holds on the chart road too: a request naming many charts is refused, not cut.
TEST(AskbriefPlanningEntry, ChartRoadIsCapped) {
  std::string query = "图表";
  for (int i = 0; i < 700; ++i) {
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, " %08x-0000-4000-8000-000000000000", i);
    query += uuid;
  }
  EXPECT_EQ(error_of([&] { build_model_askbrief(example_adapter(), query); }),
            "RuntimeError:askbrief_output_too_large");
}

TEST(AskbriefPlanningEntry, ArgumentErrors) {
  const struct {
    const char* name;
    std::string query;
    BuildModelAskbriefOptions options;
    const char* error;
  } cases[] = {
      {"rules of another kind", "图表 abc_123", {.rules = Json::array()}, "TypeError:rules_must_be_object"},
      {"top_n not a number", "图表 abc_123", {.top_n = "3"}, "TypeError:top_n_must_be_number"},
      {"request not UTF-8", "图表 abc_123 \xff", {}, "ValueError:query_must_be_valid_utf8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] {
                build_model_askbrief(example_adapter(), c.query, Json::array(), nullptr, c.options);
              }),
              c.error)
        << c.name;
  }
  // A fractional top_n is truncated, not refused.
  const clock::ScopedClock fixed(fixed_now());
  EXPECT_EQ(
      build_model_askbrief(example_adapter(), "上个月各店铺的销售额", Json::array(), nullptr, {.top_n = 2.9})
          .at("status"),
      "planned");
}

}  // namespace
}  // namespace tessaro::askbrief
