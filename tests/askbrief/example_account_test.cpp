// Internal plans of the example account: reviewed golden records, the two passes of platform
// resolution, and the next action of a range of requests.

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"
#include "tessaro/query/services/planner/metadata_adapter.h"
#include "tests/support/example_account.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>

namespace tessaro::askbrief {
namespace {

// Built once on first use from the example account's metadata file, so every test in this file
// plans against the same adapter instance.
const host::PayloadMetadataAdapter& example_adapter() {
  static const host::PayloadMetadataAdapter adapter(host::read_metadata_payload(tests::example_account_path()));
  return adapter;
}

// Reads the whole file and parses it as JSON; EXPECT_TRUE only records a failure to open, so the
// test carries on and hands the empty text to parse_json.
Json read_file(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  return parse_json(text.str());
}

// Each file holds the call and the plan it must produce, compared key order included.
TEST(AskbriefExampleAccount, Golden) {
  // Each name is one file under tests/askbrief/golden, and each holds a "call" object and the
  // "expected" plan.
  for (const char* name : {"amazon_first_pass", "amazon_enumerated", "excluded_vc", "vc_weekly_without_platform_field",
                           "replan_named_field", "walmart_unsupported"}) {
    const Json file = read_file(tests::source_dir() + "/tests/askbrief/golden/" + name + ".json");
    const Json& call = file.at("call");
    // A call that leaves out requested_fields plans with an empty array, and one that leaves out
    // authorized_platform_values plans with null, as the two helpers are given.
    const Json plan = build_askbrief(example_adapter(), call.at("query").get<std::string>(),
                                     member_or(call, "requested_fields", Json::array()),
                                     member_or_null(call, "authorized_platform_values"));
    // Both sides are compared as serialized text, not as values, so a difference in key order
    // fails too; the indented form keeps the failure message readable line by line.
    EXPECT_EQ(write_json(plan, JsonForm::indented), write_json(file.at("expected"), JsonForm::indented)) << name;
  }
}

// The first plan names the component to enumerate; what the account's enumeration returns
// for it settles the second plan.
TEST(AskbriefExampleAccount, TwoPassPlatformResolution) {
  const Json first = build_askbrief(example_adapter(), "上个月亚马逊的销售额");
  ASSERT_EQ(first["next_action"], "query_platform_permission_enum");
  const Json& component = first["requested_platform_scope"]["component_lookup"];
  // The enumeration file is keyed first by the component table id written as JSON text, then by
  // the permission field the first plan names.
  const Json enumerated = read_file(tests::example_permission_values_path())
                              .at(write_json(component["component_table_id"]))
                              .at(first["requested_platform_scope"]["permission_field"].get<std::string>());
  // The enumerated values go back in as authorized_platform_values; with them the second plan
  // resolves to two filter values and can construct the query.
  const Json second = build_askbrief(example_adapter(), "上个月亚马逊的销售额", Json::array(), enumerated);
  EXPECT_EQ(second["next_action"], "construct_query");
  EXPECT_EQ(second["requested_platform_scope"]["enum_resolution"]["resolved_filter_values"],
            Json::array({"Amazon SC", "Amazon Vendor Central"}));
}

TEST(AskbriefExampleAccount, NextActions) {
  // A copy of the shipped rules in which "Amazon" is a filter value of both amazon_sc and
  // amazon_vc, so one authorized value maps to two components.
  Json shared_alias = detail::_load_rules_resource();
  shared_alias["platform_scope"]["filter_values"]["amazon_sc"].push_back("Amazon");
  shared_alias["platform_scope"]["filter_values"]["amazon_vc"].push_back("Amazon");
  // A null values entry passes no authorized values, and a null rules entry leaves the shipped
  // rules in use; an empty values array is a different case and blocks instead of enumerating.
  const struct {
    const char* query;
    Json values;
    Json rules;
    const char* next_action;
  } cases[] = {
      {"看ds_sales_daily的销量", nullptr, nullptr, "construct_query"},
      {"平台权限的允许值", nullptr, nullptr, "permission_enum_lookup_only"},
      {"不用即时综合数据集 近7天广告花费", nullptr, nullptr, "ask_user_for_clarification"},
      {"walmart的SP广告花费", nullptr, nullptr, "ask_user_for_clarification"},
      {"ds_sales_daily 和 ds_listing 对比", nullptr, nullptr, "ask_user_for_clarification"},
      {"只看VC的销量", nullptr, nullptr, "query_platform_permission_enum"},
      {"只看VC的销量", Json::array({"亚马逊VC"}), nullptr, "construct_query"},
      {"上个月亚马逊的销售额", Json::array({"Walmart US"}), nullptr, "block_platform_scope_not_authorized"},
      {"上个月亚马逊的销售额", Json::array(), nullptr, "block_platform_scope_not_authorized"},
      {"上个月亚马逊的销售额", Json::array({"Amazon"}), shared_alias, "block_platform_enum_ambiguous"},
      {"Walmart销售明细 只看walmart", nullptr, nullptr, "block_platform_scope_unsupported"},
      {"销售额，不要亚马逊", nullptr, nullptr, "block_platform_scope_unsupported"},
  };
  for (const auto& c : cases) {
    const Json plan = build_askbrief(example_adapter(), c.query, Json::array(), c.values, {.rules = c.rules});
    EXPECT_EQ(plan["next_action"], c.next_action) << c.query << " " << c.values.dump();
    // Whatever the next action, each plan's compact form must stay within MAX_OUTPUT_BYTES.
    EXPECT_LE(compact_json_size(plan), MAX_OUTPUT_BYTES) << c.query;
  }
}

}  // namespace
}  // namespace tessaro::askbrief
