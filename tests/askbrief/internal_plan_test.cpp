// The internal plan: readiness and the refresh contract, argument checks, call order, the one
// re-plan, the platform component lookup and the size cap.

#include "fakes.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/text.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"
#include "tessaro/query/services/planner/metadata_adapter.h"
#include "tessaro/query/services/planner/resources.h"
#include "tests/support/errors.h"
#include "tests/support/example_account.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tessaro::askbrief {
namespace {

using detail::_platform_component_lookup;
using testing::CountingAdapter;
using testing::count_of;
using testing::demo_payload;
using tests::error_of;

// Read once on first use; the tests copy it into their own adapters, so none of them changes the
// shared payload.
const Json& example_payload() {
  static const Json payload = host::read_metadata_payload(tests::example_account_path());
  return payload;
}

// Makes the intent rules resource unreadable for as long as the returned guard lives, so callers
// keep it in a named local for the scope that must not read the rules.
host::resources::ScopedResourceOverride unreadable_rules() {
  return host::resources::ScopedResourceOverride::unreadable(std::string(host::resources::INTENT_RULES));
}

// Keeps the candidates' order, so comparisons check the ranking as well as the set.
std::vector<std::string> candidate_aliases(const Json& plan) {
  std::vector<std::string> out;
  for (const Json& c : plan["selection"]["dataset_candidates"]) out.push_back(c["dataset_alias"].get<std::string>());
  return out;
}

// none sets no refresh callback; usable returns the full demo payload; incomplete returns one with
// no datasets and no fields; null returns a JSON null; raises throws an OsError.
enum class Refresh { none, usable, incomplete, null, raises };

TEST(AskbriefPlan, ReadinessAndRefresh) {
  const struct {
    const char* name;
    bool given_ready;
    Refresh refresh;
    const char* data_state;  // nullptr: the call raises
    bool upgrade;
    int refresh_calls;
  } cases[] = {
      {"usable metadata is never refreshed", true, Refresh::usable, "ready", false, 0},
      {"missing metadata without a callback", false, Refresh::none, "missing", false, 0},
      {"a usable refresh plans on the new metadata", false, Refresh::usable, "ready", true, 1},
      {"a refresh that returns null", false, Refresh::null, "missing", false, 1},
      {"a refresh that is still incomplete", false, Refresh::incomplete, "missing", false, 1},
      {"a refresh that raises", false, Refresh::raises, nullptr, false, 1},
  };
  for (const auto& c : cases) {
    const testing::Log log = testing::new_log();
    // The given metadata is usable only with both datasets and fields; the not-ready form keeps
    // the dataset and drops the fields.
    const CountingAdapter given(c.given_ready ? demo_payload() : demo_payload(true, false), log, "given");
    int calls = 0;
    BuildAskbriefOptions options;
    if (c.refresh != Refresh::none) {
      // kind is captured by value and calls by reference, so the count is read after the plan
      // returns.
      options.refresh_fn = [&, kind = c.refresh]() -> Json {
        ++calls;
        if (kind == Refresh::raises) throw OsError("refresh_failed_upstream");
        if (kind == Refresh::null) return nullptr;
        Json payload = kind == Refresh::usable ? demo_payload() : demo_payload(false, false);
        // demo:v2 tells a plan made on refreshed metadata apart from one made on the given
        // demo:v1.
        payload["fingerprint"] = "demo:v2";
        return payload;
      };
    }
    if (c.data_state == nullptr) {
      // An exception from the callback is not turned into a refresh contract; it reaches the
      // caller unchanged.
      EXPECT_EQ(error_of([&] { build_askbrief(given, "演示数据集的日期", Json::array(), nullptr, options); }),
                "OsError:refresh_failed_upstream")
          << c.name;
    } else if (std::string(c.data_state) == "missing") {
      // The rules are never read for a plan that cannot be made.
      const auto no_rules = unreadable_rules();
      const Json plan = build_askbrief(given, "演示数据集的日期", Json::array(), nullptr, options);
      // The whole plan is the refresh contract, and the given adapter's filter columns and
      // fingerprint are never read.
      EXPECT_EQ(plan, detail::_refresh_contract("refresh_failed")) << c.name;
      EXPECT_EQ(count_of(log, "given.select_columns_rows") + count_of(log, "given.fingerprint"), 0) << c.name;
    } else {
      const Json plan = build_askbrief(given, "演示数据集的日期", Json::array(), nullptr, options);
      EXPECT_EQ(plan["data_state"], "ready") << c.name;
      EXPECT_EQ(plan["upgrade_performed_this_call"], c.upgrade) << c.name;
      EXPECT_EQ(plan["metadata_fingerprint"], c.upgrade ? "demo:v2" : "demo:v1") << c.name;
      EXPECT_EQ(plan["selected_tablecoach"]["dataset"]["dataset_alias"], "ds_demo") << c.name;
    }
    // The callback runs at most once per call, and not at all when the given metadata is usable.
    EXPECT_EQ(calls, c.refresh_calls) << c.name;
  }
}

TEST(AskbriefPlan, ArgumentsAreCheckedBeforeAnythingIsRead) {
  Json deep = Json::array();
  // Starting from an empty array, the loop wraps it MAX_JSON_DEPTH + 1 times; with a
  // MAX_JSON_DEPTH of 2 it would give [[[[]]]], four levels, one level past the limit plus the
  // empty array itself.
  for (std::size_t i = 0; i <= MAX_JSON_DEPTH; ++i) deep = Json::array({std::move(deep)});
  // Each case has exactly one bad argument. A null rules is allowed and means the shipped rules,
  // but an array or a string is not; top_n must be a number, so "3" and null fail, while NaN fails
  // only when it is converted.
  const struct {
    const char* query;
    Json requested_fields;
    Json values;
    Json rules;
    Json top_n;
    const char* error;
  } cases[] = {
      {"\xe6\x97", Json::array(), nullptr, nullptr, 3, "ValueError:query_must_be_valid_utf8"},
      {"销售额", Json::array(), nullptr, Json::array(), 3, "TypeError:rules_must_be_object"},
      {"销售额", Json::array(), nullptr, "rules", 3, "TypeError:rules_must_be_object"},
      {"销售额", Json::array(), nullptr, nullptr, "3", "TypeError:top_n_must_be_number"},
      {"销售额", Json::array(), nullptr, nullptr, nullptr, "TypeError:top_n_must_be_number"},
      {"销售额", Json::array(), nullptr, nullptr, std::nan(""), "ValueError:cannot convert float NaN to integer"},
      {"销售额", Json::array(), nullptr, Json({{"deep", deep}}), 3, "ValueError:rules_too_deep"},
      {"销售额", Json::array({deep}), nullptr, nullptr, 3, "ValueError:requested_fields_too_deep"},
      {"销售额", Json::array(), Json::array({deep}), nullptr, 3, "ValueError:authorized_platform_values_too_deep"},
  };
  for (const auto& c : cases) {
    const testing::Log log = testing::new_log();
    const CountingAdapter adapter(demo_payload(), log);
    int refreshes = 0;
    const BuildAskbriefOptions options{
        .rules = c.rules, .top_n = c.top_n, .refresh_fn = [&] { return ++refreshes, Json(nullptr); }};
    EXPECT_EQ(error_of([&] { build_askbrief(adapter, c.query, c.requested_fields, c.values, options); }), c.error)
        << c.error;
    // An empty log means no adapter read took place, so the arguments were rejected before
    // readiness was checked.
    EXPECT_TRUE(log->empty()) << c.error;
    EXPECT_EQ(refreshes, 0) << c.error;
  }
}

TEST(AskbriefPlan, ReadsTheMetadataInOrder) {
  // Readiness first, the fingerprint last; after a refresh only the rebuilt adapter is read.
  const testing::Log log = testing::new_log();
  // With no datasets and no fields the given metadata is not ready, so the refresh runs and the
  // factory wraps its payload in a second counting adapter that writes to the same log.
  const CountingAdapter given(demo_payload(false, false), log, "given");
  BuildAskbriefOptions options;
  options.refresh_fn = [] { return example_payload(); };
  options.adapter_factory = [&](Json payload) -> std::unique_ptr<host::MetadataAdapter> {
    return std::make_unique<CountingAdapter>(std::move(payload), log, "rebuilt");
  };
  const Json plan = build_askbrief(given, "上个月亚马逊的销售额", Json::array(), nullptr, options);
  ASSERT_EQ(plan["next_action"], "query_platform_permission_enum");
  ASSERT_GE(log->size(), 4u);
  EXPECT_EQ(std::vector<std::string>(log->begin(), log->begin() + 3),
            (std::vector<std::string>{"given.datasets_rows", "rebuilt.datasets_rows", "rebuilt.fields_rows"}));
  EXPECT_EQ(log->back(), "rebuilt.fingerprint");
  EXPECT_EQ(count_of(log, "given.datasets_rows"), 1);
  EXPECT_EQ(count_of(log, "given.fields_rows"), 0);
}

TEST(AskbriefPlan, NothingIsReadAfterAFailure) {
  // Each of the four reads is made to throw in turn. The error passes through unchanged, and that
  // read is both the last log entry and logged once, so nothing is read after a failure and
  // nothing is retried.
  for (const char* operation : {"datasets_rows", "fields_rows", "select_columns_rows", "fingerprint"}) {
    const testing::Log log = testing::new_log();
    CountingAdapter adapter(example_payload(), log);
    adapter.fail_on(operation);
    EXPECT_EQ(error_of([&] { build_askbrief(adapter, "上个月亚马逊的销售额"); }),
              std::string("RuntimeError:adapter_failed:") + operation);
    EXPECT_EQ(log->back(), std::string("adapter.") + operation);
    EXPECT_EQ(count_of(log, std::string("adapter.") + operation), 1) << operation;
  }
}

TEST(AskbriefPlan, ReplansOnceWithoutTheDefaultDataset) {
  const host::PayloadMetadataAdapter adapter(example_payload());
  const struct {
    const char* query;
    Json requested_fields;
    std::vector<std::string> candidates;
    bool recommendation;
    const char* guidance_status;  // nullptr: no guidance
    const char* next_action;
  } cases[] = {
      // The default dataset lacks the named field: the second selection names the daily sales.
      {"上个月亚马逊的销售额", Json::array({"order_status"}), {"ds_sales_daily", "ds_instant_overview"}, false,
       "ready", "query_platform_permission_enum"},
      // The second selection asks to clarify, and the plan carries it all the same.
      {"销量和库存", Json::array({"order_status"}),
       {"ds_inventory_snapshot", "ds_sales_daily", "ds_instant_overview"}, false, nullptr,
       "ask_user_for_clarification"},
      // Without a recommendation there is nothing to re-plan.
      {"看ds_sales_daily的销量", Json::array({"sku_qty"}), {"ds_sales_daily"}, false, "clarify_required",
       "ask_user_for_field_clarification"},
      // The default dataset's guidance is ready: one selection, the recommendation stays.
      {"销量和库存", Json::array(), {"ds_instant_overview"}, true, "ready", "construct_query"},
  };
  // For each case the test checks the candidate order, whether the default dataset recommendation
  // is still in the selection, the guidance status of the selected dataset, and the next action.
  for (const auto& c : cases) {
    const Json plan = build_askbrief(adapter, c.query, c.requested_fields);
    EXPECT_EQ(candidate_aliases(plan), c.candidates) << c.query;
    EXPECT_EQ(plan["selection"].contains("default_dataset_recommendation"), c.recommendation) << c.query;
    if (c.guidance_status == nullptr) {
      EXPECT_TRUE(plan["selected_tablecoach"].is_null()) << c.query;
    } else {
      EXPECT_EQ(plan["selected_tablecoach"]["guidance_status"], c.guidance_status) << c.query;
    }
    EXPECT_EQ(plan["next_action"], c.next_action) << c.query;
  }
}

TEST(AskbriefPlan, RulesAndCandidateCount) {
  const host::PayloadMetadataAdapter adapter(example_payload());
  // The shipped rules are loaded before the guard below makes the resource unreadable.
  const Json shipped = detail::_load_rules_resource();
  {
    // Rules passed in are used as they are; the resource is not read.
    const auto no_rules = unreadable_rules();
    EXPECT_EQ(build_askbrief(adapter, "看ds_sales_daily的销量", Json::array(), nullptr, {.rules = shipped})["next_action"],
              "construct_query");
    // The same query without rules must read the resource, which fails inside the guard's scope.
    EXPECT_EQ(error_of([&] { build_askbrief(adapter, "看ds_sales_daily的销量"); }),
              "OsError:resource_not_found:intent_rules.json");
  }
  Json broken = shipped;
  // Rules without a "slots" object are refused as invalid, not patched.
  broken.erase("slots");
  EXPECT_EQ(error_of([&] { build_askbrief(adapter, "销售额", Json::array(), nullptr, {.rules = broken}); }),
            "ValueError:invalid_rules:slots_must_be_object");
  // A count of zero is refused as invalid_top_n, as -1e20 is below.
  EXPECT_EQ(error_of([&] { build_askbrief(adapter, "销售额", Json::array(), nullptr, {.top_n = 0}); }),
            "ValueError:invalid_top_n");
  // A fractional count is truncated.
  const Json one = build_askbrief(adapter, "销量和库存", Json::array({"order_status"}), nullptr, {.top_n = 1.9});
  EXPECT_EQ(candidate_aliases(one), std::vector<std::string>{"ds_inventory_snapshot"});
  // A count beyond what an integer holds is still only a count: more than dataset selection
  // lists, or less than one.
  const Json huge[] = {1e20, std::numeric_limits<std::uint64_t>::max(), 9.3e18};
  for (const Json& top_n : huge) {
    EXPECT_EQ(candidate_aliases(build_askbrief(adapter, "销量和库存", Json::array({"order_status"}), nullptr,
                                               {.top_n = top_n})),
              (std::vector<std::string>{"ds_inventory_snapshot", "ds_sales_daily", "ds_instant_overview"}))
        << top_n.dump();
  }
  EXPECT_EQ(error_of([&] { build_askbrief(adapter, "销售额", Json::array(), nullptr, {.top_n = -1e20}); }),
            "ValueError:invalid_top_n");
  // Infinity fails while it is converted, with a RangeError, unlike NaN's ValueError above.
  EXPECT_EQ(error_of([&] {
              build_askbrief(adapter, "销售额", Json::array(), nullptr,
                             {.top_n = std::numeric_limits<double>::infinity()});
            }),
            "RangeError:cannot convert float infinity to integer");
  // A bare string is refused even though its characters could be iterated; requested_fields must
  // be a collection of strings.
  EXPECT_EQ(error_of([&] { build_askbrief(adapter, "销售额", Json("order_status")); }),
            "TypeError:requested_fields_must_be_iterable_of_strings");
}

// An account with one ordinary dataset "ds_orders" whose platform filter column points at
// `component` (none when empty), beside a platform component, an ordinary dataset that carries
// platform_name and a shop component without it. `extra_columns` filter columns come first.
Json lookup_account(const std::string& component, int extra_columns = 0, const std::string& label = "平台") {
  Json payload = Json::object();
  // Table ids 7 to 10 let each case check which component the lookup reports; the two cmp_
  // datasets are query components, the other two are ordinary.
  payload["datasets"] = Json::array({
      {{"dataset_alias", "ds_orders"}, {"dataset_name", "orders_set"}, {"description", "订单明细"},
       {"table_id", 7}, {"dataset_category", "normal"}},
      {{"dataset_alias", "ds_platforms"}, {"dataset_name", "platforms_set"}, {"description", "平台清单"},
       {"table_id", 8}, {"dataset_category", "normal"}},
      {{"dataset_alias", "cmp_platform"}, {"dataset_name", "platform_component_set"}, {"description", "平台权限"},
       {"table_id", 9}, {"dataset_category", "query_component"}},
      {{"dataset_alias", "cmp_shop"}, {"dataset_name", "shop_component_set"}, {"description", "店铺权限"},
       {"table_id", 10}, {"dataset_category", "query_component"}},
  });
  const auto field = [](const char* alias, const char* set, const char* name, const std::string& verbose,
                        const char* type) {
    return Json({{"dataset_alias", alias}, {"dataset_name", set}, {"field_name", name},
                 {"verbose_name", verbose}, {"field_type", type}});
  };
  // The platform_name field appears only in ds_orders, whose verbose name is label, and in
  // ds_platforms; cmp_shop has only channel_name, and cmp_platform has no field rows.
  payload["fields"] = Json::array({
      field("ds_orders", "orders_set", "stat_date", "日期", "dimension"),
      field("ds_orders", "orders_set", "platform_name", label, "dimension"),
      field("ds_orders", "orders_set", "sales_amount", "销售额", "metric"),
      field("ds_platforms", "platforms_set", "platform_name", "平台", "dimension"),
      field("cmp_shop", "shop_component_set", "channel_name", "店铺", "dimension"),
  });
  payload["select_columns"] = Json::array();
  // The extra columns are named shop_0, shop_1 and so on, point at cmp_shop, and are listed ahead
  // of the platform column.
  for (int i = 0; i < extra_columns; ++i) {
    payload["select_columns"].push_back({{"current_dataset_alias", "ds_orders"},
                                         {"component_dataset_alias", "cmp_shop"},
                                         {"column_name", "shop_" + std::to_string(i)},
                                         {"verbose_name", "店铺" + std::to_string(i)}});
  }
  // An empty component name leaves ds_orders with no platform filter column at all.
  if (!component.empty()) {
    payload["select_columns"].push_back({{"current_dataset_alias", "ds_orders"},
                                         {"component_dataset_alias", component},
                                         {"column_name", "platform_name"},
                                         {"verbose_name", label}});
  }
  payload["fingerprint"] = "lookup:v1";
  return payload;
}

TEST(AskbriefComponentLookup, OutcomesAndErrorMapping) {
  // Used as the label of both the platform field and its filter column, it pushes the guidance
  // past its byte limit.
  const std::string too_long(17000, 'x');
  const struct {
    const char* name;
    Json payload;
    const char* dataset;
    const char* expected;
    // guidance_builds counts reads of the dataset rows: 2 when the lookup goes on to build
    // guidance for the component, 1 when it stops at ds_orders.
    int guidance_builds;
  } cases[] = {
      {"a permission component carrying the field", lookup_account("cmp_platform"), "ds_orders",
       R"({"guidance_status":"permission_enum_only","field_name":"platform_name",)"
       R"("component_dataset_alias":"cmp_platform","component_table_id":9})",
       2},
      {"an ordinary dataset carrying the field", lookup_account("ds_platforms"), "ds_orders",
       R"({"guidance_status":"ready","field_name":"platform_name","component_dataset_alias":"ds_platforms",)"
       R"("component_table_id":8})",
       2},
      {"a component without the field", lookup_account("cmp_shop"), "ds_orders",
       R"({"guidance_status":"clarify_required","field_name":"platform_name","component_dataset_alias":"cmp_shop",)"
       R"("component_table_id":10})",
       2},
      {"no platform filter field", lookup_account(""), "ds_orders",
       R"({"guidance_status":"unavailable","field_name":"platform_name"})", 1},
      {"a component the account may not use", lookup_account("cmp_elsewhere"), "ds_orders",
       R"({"guidance_status":"unavailable","field_name":"platform_name"})", 1},
      {"the platform column ranked out of the listed filter fields", lookup_account("cmp_platform", 32),
       "ds_orders", R"({"guidance_status":"unavailable","field_name":"platform_name"})", 1},
      {"a dataset outside the account", lookup_account("cmp_platform"), "ds_elsewhere",
       R"({"guidance_status":"unavailable","field_name":"platform_name"})", 1},
      {"a guidance over its byte limit", lookup_account("cmp_platform", 0, too_long), "ds_orders",
       R"({"guidance_status":"unavailable","field_name":"platform_name"})", 1},
  };
  for (const auto& c : cases) {
    const testing::Log log = testing::new_log();
    const CountingAdapter adapter(c.payload, log);
    // The lookup is called directly and compared as compact text, so key order and the absence of
    // component keys in the unavailable cases are checked too.
    EXPECT_EQ(write_json(_platform_component_lookup(adapter, c.dataset, "订单明细 亚马逊")), c.expected) << c.name;
    EXPECT_EQ(count_of(log, "adapter.datasets_rows"), c.guidance_builds) << c.name;
  }
}

TEST(AskbriefComponentLookup, OtherErrorsPassThrough) {
  const testing::Log log = testing::new_log();
  CountingAdapter adapter(lookup_account("cmp_platform"), log);
  // A failed read of the filter columns is not mapped to unavailable; the lookup passes it to its
  // caller.
  adapter.fail_on("select_columns_rows");
  EXPECT_EQ(error_of([&] { _platform_component_lookup(adapter, "ds_orders", "订单明细"); }),
            "RuntimeError:adapter_failed:select_columns_rows");
}

TEST(AskbriefComponentLookup, DecidesTheNextActionOfAPlan) {
  // A permission component with no values asks for enumeration and with values constructs the
  // query; an ordinary dataset constructs it; a component without the field, or one outside the
  // account, blocks the plan.
  const struct {
    const char* component;
    Json values;
    const char* next_action;
  } cases[] = {
      {"cmp_platform", nullptr, "query_platform_permission_enum"},
      {"cmp_platform", Json::array({"Amazon Seller Central"}), "construct_query"},
      {"ds_platforms", Json::array({"amazon_vc"}), "construct_query"},
      {"cmp_shop", nullptr, "block_platform_filter_missing_component"},
      {"cmp_elsewhere", Json::array({"amazon_vc"}), "block_platform_filter_missing_component"},
  };
  for (const auto& c : cases) {
    const host::PayloadMetadataAdapter adapter(lookup_account(c.component));
    const Json plan = build_askbrief(adapter, "订单明细 亚马逊", Json::array(), c.values);
    // ds_orders must lead the candidates in every case, so the lookup being tested is the one for
    // ds_orders.
    EXPECT_EQ(plan["selection"]["dataset_candidates"][0]["dataset_alias"], "ds_orders") << c.component;
    EXPECT_EQ(plan["next_action"], c.next_action) << c.component;
  }
  // Without a platform in the request nothing is looked up.
  const host::PayloadMetadataAdapter adapter(lookup_account("cmp_shop"));
  // cmp_shop would block a platform request, yet with no platform named the lookup stays null and
  // the query is built.
  const Json plan = build_askbrief(adapter, "订单明细的销售额");
  EXPECT_TRUE(plan["requested_platform_scope"]["component_lookup"].is_null());
  EXPECT_EQ(plan["next_action"], "construct_query");
}

TEST(AskbriefPlan, SizeCapAtTheLimitAndOneOver) {
  const host::PayloadMetadataAdapter adapter(demo_payload());
  // A passed-back platform value is stored once, as it is, when no platform is requested.
  const auto plan_with = [&](const std::string& value) {
    return build_askbrief(adapter, "演示数据集的日期", Json::array(), Json::array({value}));
  };
  // The value is stored once, so removing the one byte of "x" gives the size of the plan without
  // the value's text.
  const std::size_t base = compact_json_size(plan_with("x")) - 1;
  ASSERT_LT(base, MAX_OUTPUT_BYTES);
  // The number of bytes of value text that brings the plan to exactly MAX_OUTPUT_BYTES.
  const std::size_t room = MAX_OUTPUT_BYTES - base;
  // "汉" is three bytes in UTF-8, and ASCII fills the remainder: with 10 bytes of room this gives
  // three characters (nine bytes) and one "x".
  const std::string exact = [&] {
    std::string text;
    for (std::size_t i = 0; i < room / 3; ++i) text += "汉";
    return text + std::string(room % 3, 'x');
  }();
  const Json at_limit = plan_with(exact);
  // At exactly the cap the plan is returned, which shows the non-ASCII characters are counted as
  // their raw UTF-8 bytes.
  EXPECT_EQ(write_json(at_limit).size(), MAX_OUTPUT_BYTES);
  // One more byte, whether an ASCII byte at the end or a three-byte character at the front, raises
  // instead of returning an oversized plan.
  EXPECT_EQ(error_of([&] { plan_with(exact + "x"); }), "RuntimeError:askbrief_output_too_large");
  EXPECT_EQ(error_of([&] { plan_with("字" + exact); }), "RuntimeError:askbrief_output_too_large");
}

}  // namespace
}  // namespace tessaro::askbrief
