// Dataset selection end to end over the example account and the shipped rules.

#include "fixtures.h"

#include "tessaro/common/errors.h"
#include "tessaro/query/services/planner/askpilot/askpilot.h"
#include "tessaro/query/services/planner/metadata_adapter.h"
#include "tessaro/query/services/planner/scoped_metadata_index.h"
#include "tests/support/errors.h"
#include "tests/support/example_account.h"
#include "tests/support/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessaro::askpilot {
namespace {

using testing::shipped_rules;

// The adapter is built once, on first use, from the example account's metadata file and shared by
// every test here. The language initialises a function-local static only once, even when threads
// reach it together.
const host::PayloadMetadataAdapter& example_adapter() {
  static const host::PayloadMetadataAdapter adapter(
      host::read_metadata_payload(tests::example_account_path()));
  return adapter;
}

// These are the example account's validated cards, loaded once; later tests compare fresh loads
// against them.
const Json& example_cards() {
  static const Json cards = load_authorized_cards(example_adapter());
  return cards;
}

// "alias score reason,reason" per candidate.
std::vector<std::string> candidate_lines(const Json& contract) {
  std::vector<std::string> out;
  for (const Json& c : contract["dataset_candidates"]) {
    std::string line = c["dataset_alias"].get<std::string>() + " " + std::to_string(c["score"].get<int>());
    std::string reasons;
    // A candidate with no reasons still gets the separating space, as in ds_instant_overview 0
    // with its trailing space.
    for (const Json& r : c["reasons"]) reasons += (reasons.empty() ? "" : ",") + r.get<std::string>();
    out.push_back(line + " " + reasons);
  }
  return out;
}

// Each row pairs one request with the contract it must produce. Recommend switches the
// default-dataset recommendation on, and recommendation says whether the contract must carry it.
struct Row {
  const char* request;
  bool recommend;
  const char* status;
  const char* intent;
  const char* slots;
  std::vector<std::string> candidates;
  const char* missing;  // nullptr: none
  const char* next_action;
  bool recommendation;
};

TEST(AskpilotExampleAccount, RequestsToContracts) {
  // Scores add up across reasons: ds_sales_daily reaches 48 from 40 for domain:sales and 8 for
  // filter:platform:amazon, the 8 that ds_instant_overview gets alone. Three requests appear
  // twice, without and then with the recommendation. There the instant dataset replaces a tie or
  // an empty answer with a candidate_ready 80. A request saying not to use the instant dataset
  // never gets it, even when naming it.
  const Row rows[] = {
      // Named datasets.
      {"看ds_sales_daily的销量",
       true,
       "candidate_ready",
       "direct_dataset",
       "{}",
       {"ds_sales_daily 100 explicit_alias"},
       nullptr,
       "get_tablecoach",
       false},
      {"vc_sales_weekly_set 的发货收入",
       true,
       "candidate_ready",
       "direct_dataset",
       "{}",
       {"ds_vc_sales 90 explicit_name"},
       nullptr,
       "get_tablecoach",
       false},
      {"vc_sales_weekly_set 只看VC",
       true,
       "candidate_ready",
       "direct_dataset",
       R"({"platform":["amazon_vc"]})",
       {"ds_vc_sales 90 explicit_name"},
       nullptr,
       "get_tablecoach",
       false},
      {"ds_sales_daily 和 ds_listing 对比",
       true,
       "clarify_required",
       "direct_dataset",
       "{}",
       {"ds_listing 100 explicit_alias", "ds_sales_daily 100 explicit_alias"},
       "business_dataset",
       "clarify_dataset",
       false},
      {"cmp_platform 有哪些",
       true,
       "clarify_required",
       "direct_dataset",
       "{}",
       {"cmp_platform 100 explicit_alias"},
       "business_dataset",
       "clarify_dataset",
       false},
      {"cmp_platform 有哪些可选值",
       true,
       "candidate_ready",
       "direct_dataset",
       "{}",
       {"cmp_platform 100 explicit_alias"},
       nullptr,
       "get_tablecoach",
       false},
      {"ds_inventory_snapshot 的广告花费",
       true,
       "clarify_required",
       "direct_dataset",
       "{}",
       {"ds_inventory_snapshot 100 explicit_alias"},
       "dataset_constraints",
       "clarify_dataset",
       false},
      {"看ds_walmart_orders的销量",
       true,
       "clarify_required",
       "direct_dataset",
       "{}",
       {},
       "dataset_not_available_in_current_scope",
       "clarify_dataset",
       false},
      {"custom_report 的数据",
       true,
       "clarify_required",
       "direct_dataset",
       "{}",
       {},
       "dataset_not_available_in_current_scope",
       "clarify_dataset",
       false},
      // Chinese descriptions; the dataset's own words are no filter, the user's are.
      {"FBA库存快照",
       true,
       "candidate_ready",
       "direct_description",
       "{}",
       {"ds_inventory_snapshot 80 explicit_chinese_description"},
       nullptr,
       "get_tablecoach",
       false},
      {"亚马逊VC销售周报的销售额",
       true,
       "candidate_ready",
       "direct_description",
       "{}",
       {"ds_vc_sales 80 explicit_chinese_description"},
       nullptr,
       "get_tablecoach",
       false},
      {"亚马逊VC销售周报 只看VC",
       true,
       "candidate_ready",
       "direct_description",
       R"({"platform":["amazon_vc"]})",
       {"ds_vc_sales 80 explicit_chinese_description"},
       nullptr,
       "get_tablecoach",
       false},
      {"Walmart销售明细 只看walmart",
       true,
       "candidate_ready",
       "direct_description",
       R"({"platform":["walmart"]})",
       {"ds_walmart_sales 80 explicit_chinese_description"},
       nullptr,
       "get_tablecoach",
       false},
      {"FBA库存快照和月度利润报表",
       true,
       "clarify_required",
       "direct_description",
       "{}",
       {"ds_inventory_snapshot 80 explicit_chinese_description",
        "ds_profit_monthly 80 explicit_chinese_description"},
       "dataset_selection",
       "clarify_dataset",
       false},
      {"平台权限的允许值",
       true,
       "candidate_ready",
       "direct_description",
       "{}",
       {"cmp_platform 80 explicit_chinese_description"},
       nullptr,
       "get_tablecoach",
       false},
      {"即时综合数据集的销售额",
       true,
       "candidate_ready",
       "direct_description",
       "{}",
       {"ds_instant_overview 80 explicit_chinese_description"},
       nullptr,
       "get_tablecoach",
       false},
      {"不要用即时综合数据集，看即时综合数据集的销售额",
       true,
       "candidate_ready",
       "sales",
       "{}",
       {"ds_sales_daily 40 domain:sales"},
       nullptr,
       "get_tablecoach",
       false},
      // Semantic scoring.
      {"SP广告花费",
       true,
       "candidate_ready",
       "advertising",
       R"({"ad_type":["sp"]})",
       {"ds_sp_search_term 70 domain:advertising,ad_type:sp,default_ad_report"},
       nullptr,
       "get_tablecoach",
       false},
      {"SP搜索词的点击份额",
       true,
       "candidate_ready",
       "typed_selection",
       R"({"ad_type":["sp"],"grain":["search_term"]})",
       {"ds_sp_search_term 30 ad_type:sp,grain:search_term"},
       nullptr,
       "get_tablecoach",
       false},
      {"按关键词和搜索词看SP的ACoS",
       true,
       "candidate_ready",
       "advertising",
       R"({"ad_type":["sp"],"grain":["keyword","search_term"]})",
       {"ds_sp_targeting 85 domain:advertising,ad_type:sp,grain:keyword,grain:search_term"},
       nullptr,
       "get_tablecoach",
       false},
      {"按广告活动看ACoS",
       true,
       "candidate_ready",
       "advertising",
       R"({"grain":["campaign"]})",
       {"ds_ad_campaign 55 domain:advertising,grain:campaign"},
       nullptr,
       "get_tablecoach",
       false},
      {"上个月亚马逊的销售额",
       false,
       "candidate_ready",
       "sales",
       R"({"platform":["amazon"]})",
       {"ds_sales_daily 48 domain:sales,filter:platform:amazon",
        "ds_instant_overview 8 filter:platform:amazon"},
       nullptr,
       "get_tablecoach",
       false},
      {"walmart的SP广告花费",
       true,
       "clarify_required",
       "advertising",
       R"({"platform":["walmart"],"ad_type":["sp"]})",
       {},
       "incompatible_scope",
       "clarify_dataset",
       false},
      {"按广告活动看库存",
       true,
       "clarify_required",
       "mixed",
       R"({"grain":["campaign"]})",
       {},
       "dataset_constraints",
       "clarify_dataset",
       false},
      // The clarify gap: equal scores among the best-ranked datasets.
      {"销量和库存",
       false,
       "clarify_required",
       "mixed",
       "{}",
       {"ds_inventory_snapshot 40 domain:inventory", "ds_sales_daily 40 domain:sales",
        "ds_instant_overview 0 "},
       "dataset_selection",
       "clarify_dataset",
       false},
      {"品牌 品类",
       false,
       "clarify_required",
       "typed_selection",
       "{}",
       {"ds_instant_overview 16 field:品牌,field:品类", "ds_listing 16 field:品牌,field:品类",
        "ds_sales_daily 16 field:品牌,field:品类"},
       "dataset_selection",
       "clarify_dataset",
       false},
      {"亚马逊",
       false,
       "clarify_required",
       "typed_selection",
       R"({"platform":["amazon"]})",
       {},
       "business_scope",
       "clarify_dataset",
       false},
      {"评分和评论数",
       false,
       "clarify_required",
       "listing",
       "{}",
       {},
       "business_scope",
       "clarify_dataset",
       false},
      {"看一下",
       false,
       "clarify_required",
       "typed_selection",
       "{}",
       {},
       "business_scope",
       "clarify_dataset",
       false},
      // The instant comprehensive dataset replaces semantic answers it covers.
      {"销量和库存",
       true,
       "candidate_ready",
       "mixed",
       "{}",
       {"ds_instant_overview 80 default_instant_comprehensive"},
       nullptr,
       "get_tablecoach",
       true},
      {"上个月亚马逊的销售额",
       true,
       "candidate_ready",
       "sales",
       R"({"platform":["amazon"]})",
       {"ds_instant_overview 80 default_instant_comprehensive"},
       nullptr,
       "get_tablecoach",
       true},
      {"亚马逊",
       true,
       "candidate_ready",
       "typed_selection",
       R"({"platform":["amazon"]})",
       {"ds_instant_overview 80 default_instant_comprehensive"},
       nullptr,
       "get_tablecoach",
       true},
      {"walmart的销售额",
       true,
       "candidate_ready",
       "sales",
       R"({"platform":["walmart"]})",
       {"ds_instant_overview 80 default_instant_comprehensive"},
       nullptr,
       "get_tablecoach",
       true},
      {"不用即时综合数据集 近7天广告花费",
       true,
       "clarify_required",
       "advertising",
       "{}",
       {"ds_profit_monthly 0 ", "ds_sales_daily 0 "},
       "dataset_selection",
       "clarify_dataset",
       false},
  };
  for (const Row& row : rows) {
    // The label marks rows run without the recommendation, since those requests appear twice in
    // the table.
    const std::string label = std::string(row.request) + (row.recommend ? "" : " [no recommendation]");
    // At most three candidates are asked for, and recommend_default_dataset comes from the row.
    const Json contract = plan_query(row.request, example_cards(), shipped_rules(), 3,
                                     {.recommend_default_dataset = row.recommend});
    EXPECT_EQ(contract["planner_status"], row.status) << label;
    EXPECT_EQ(contract["intent"], row.intent) << label;
    EXPECT_EQ(write_json(contract["slots"]), row.slots) << label;
    EXPECT_EQ(candidate_lines(contract), row.candidates) << label;
    EXPECT_EQ(contract["missing_information"], row.missing ? Json::array({row.missing}) : Json::array())
        << label;
    EXPECT_EQ(contract["next_action"], row.next_action) << label;
    EXPECT_EQ(contract.contains("default_dataset_recommendation"), row.recommendation) << label;
    if (row.recommendation) {
      // The recommendation is expected as the contract's last member.
      EXPECT_EQ(contract.back(), Json({{"kind", "instant_comprehensive"}, {"confirmation_required", true}}));
    }
    // Every contract, written compactly, must stay within the byte cap.
    EXPECT_LE(compact_json_size(contract), MAX_OUTPUT_BYTES) << label;
  }
}

// A candidate wider than the request discloses what it adds: ds_ad_campaign, asked for by
// campaign, reports the ad group grain as surplus.
TEST(AskpilotExampleAccount, WiderDatasetsDiscloseTheirSurplus) {
  const Json campaign = plan_query("按广告活动看ACoS", example_cards(), shipped_rules());
  EXPECT_EQ(write_json(campaign["dataset_candidates"][0]["grain_coverage"]),
            R"({"grain":{"slot_label_zh":"数据粒度","requested_zh":["广告活动"],"surplus_zh":["广告组"]}})");
  // Naming the dataset blanks its field label 搜索词; the unmasked reading keeps the disclosure.
  const Json named = plan_query("ds_sp_targeting 近7天搜索词点击份额", example_cards(), shipped_rules());
  EXPECT_EQ(named["slots"], Json::object());
  EXPECT_EQ(write_json(named["dataset_candidates"][0]["grain_coverage"]),
            R"({"grain":{"slot_label_zh":"数据粒度","requested_zh":["搜索词"],"surplus_zh":["关键词"]}})");
}

// With three tied candidates, a limit of one keeps only the first in the contract's order. A limit
// of ten still returns just the three that match.
TEST(AskpilotExampleAccount, TopNLimitsTheCandidates) {
  const Json one =
      plan_query("品牌 品类", example_cards(), shipped_rules(), 1, {.recommend_default_dataset = false});
  EXPECT_EQ(candidate_lines(one), std::vector<std::string>{"ds_instant_overview 16 field:品牌,field:品类"});
  const Json many =
      plan_query("品牌 品类", example_cards(), shipped_rules(), 10, {.recommend_default_dataset = false});
  EXPECT_EQ(many["dataset_candidates"].size(), 3u);
}

// Rules whose ad-group label is padded so that the contract of "按广告活动看ACoS" has `bytes`
// bytes: the label appears once, as the grain surplus of the one candidate.
Json padded_rules(std::size_t bytes) {
  // The base size is measured with the unpadded rules. Each ASCII x then adds one byte, so bytes -
  // base needs bytes at or above the base size.
  Json rules = shipped_rules();
  const std::size_t base = compact_json_size(plan_query("按广告活动看ACoS", example_cards(), rules));
  rules["slots"]["grain"]["ad_group"]["label_zh"] = "广告组" + std::string(bytes - base, 'x');
  return rules;
}

// A contract of exactly MAX_OUTPUT_BYTES is returned. One byte more makes plan_query throw instead
// of returning a larger contract.
TEST(AskpilotExampleAccount, ByteCapAtTheLimitAndOneOver) {
  const Json at_limit = plan_query("按广告活动看ACoS", example_cards(), padded_rules(MAX_OUTPUT_BYTES));
  EXPECT_EQ(compact_json_size(at_limit), MAX_OUTPUT_BYTES);
  EXPECT_EQ(tests::error_of(
                [&] { plan_query("按广告活动看ACoS", example_cards(), padded_rules(MAX_OUTPUT_BYTES + 1)); }),
            "ValueError:planner_output_too_large");
}

TEST(AskpilotExampleAccount, RecommendationIsInsideTheByteCap) {
  // "库存" names one domain, so the intent is that domain's name: pad the name until the
  // contract with the recommendation has exactly the limit.
  const auto contract_with_domain = [](std::size_t length) {
    // The inventory domain is moved under a name of length d characters with its definition kept,
    // so only the intent's length changes.
    Json rules = shipped_rules();
    const Json inventory = rules["domains"]["inventory"];
    rules["domains"].erase("inventory");
    rules["domains"][std::string(length, 'd')] = inventory;
    return plan_query("库存", example_cards(), rules);
  };
  const Json short_name = contract_with_domain(1);
  ASSERT_TRUE(short_name.contains("default_dataset_recommendation"));
  // The one-character name is already counted in short_name, so each further character adds one
  // byte. If short_name were 30 bytes under the cap, fits would be 31 and at_limit would land
  // exactly on it.
  const std::size_t fits = 1 + MAX_OUTPUT_BYTES - compact_json_size(short_name);
  const Json at_limit = contract_with_domain(fits);
  EXPECT_EQ(compact_json_size(at_limit), MAX_OUTPUT_BYTES);
  Json bare = at_limit;
  bare.erase("default_dataset_recommendation");
  ASSERT_LT(compact_json_size(bare) + 1, MAX_OUTPUT_BYTES);  // one more byte still fits bare
  // One character more must fail, so the cap is applied with the recommendation included.
  EXPECT_EQ(tests::error_of([&] { contract_with_domain(fits + 1); }), "ValueError:planner_output_too_large");
}

// Each dataset row yields one card. The VC card carries its name, category, description and select
// column terms, with metric terms starting shipped_revenue, 发货收入, VC销售额 in that order. The
// component card keeps its query_component category and has no dimension terms, and no example
// names clash.
TEST(AskpilotExampleAccount, CardsCarryIdentityAndFieldTerms) {
  const Json& cards = example_cards();
  ASSERT_EQ(cards.size(), example_adapter().datasets_rows().size());
  const Json& vc = *std::find_if(cards.begin(), cards.end(),
                                 [](const Json& c) { return c["dataset_alias"] == "ds_vc_sales"; });
  EXPECT_EQ(vc["dataset_name"], "vc_sales_weekly_set");
  EXPECT_EQ(vc["dataset_category"], "normal");
  EXPECT_EQ(vc["description"], "亚马逊VC销售周报");
  EXPECT_EQ(vc["select_column_terms"], Json::array({"country_name", "站点"}));
  EXPECT_EQ(vc["metric_terms"][0], "shipped_revenue");
  EXPECT_EQ(vc["metric_terms"][1], "发货收入");
  EXPECT_EQ(vc["metric_terms"][2], "VC销售额");
  const Json& component = *std::find_if(cards.begin(), cards.end(),
                                        [](const Json& c) { return c["dataset_alias"] == "cmp_platform"; });
  EXPECT_EQ(component["dataset_category"], "query_component");
  EXPECT_EQ(component["dimension_terms"], Json::array());
  for (const Json& card : cards) EXPECT_FALSE(card.contains("name_conflict")) << card["dataset_alias"];
}

TEST(AskpilotLoadCards, ErrorsOfTheIndexAndOfValidationPassThrough) {
  // A datasets value that is not a list raises TypeError, and a payload without datasets is
  // rejected as having no cards.
  EXPECT_THROW(load_authorized_cards(host::PayloadMetadataAdapter(Json{{"datasets", "x"}})), TypeError);
  EXPECT_EQ(tests::error_of([&] { load_authorized_cards(host::PayloadMetadataAdapter(Json::object())); }),
            "ValueError:invalid_cards:authorized_cards_must_be_non_empty");
  // These two rows have an alias and a name that each differ only in case. Build_cards accepts
  // them, dropping the null description and turning the category other into normal, but validation
  // reports a duplicate identifier.
  const Json payload = {
      {"datasets",
       {{{"dataset_alias", "ds_a"}, {"dataset_name", "A"}, {"description", nullptr}},
        {{"dataset_alias", "DS_A"}, {"dataset_name", "a"}, {"dataset_category", "other"}}}}};
  const Json raw = host::build_cards(host::PayloadMetadataAdapter(payload));
  EXPECT_FALSE(raw[0].contains("description"));  // null description: no text to offer
  EXPECT_EQ(raw[1]["dataset_category"], "normal");
  EXPECT_EQ(tests::error_of([&] { load_authorized_cards(host::PayloadMetadataAdapter(payload)); }),
            "ValueError:invalid_cards:duplicate_identifier");
  // Names differing only in case under distinct aliases are not an error; both cards are marked
  // name_conflict.
  const Json conflict = {{"datasets",
                          {{{"dataset_alias", "ds_a"}, {"dataset_name", "Sales"}},
                           {{"dataset_alias", "ds_b"}, {"dataset_name", "SALES"}}}}};
  const Json cards = load_authorized_cards(host::PayloadMetadataAdapter(conflict));
  EXPECT_EQ(cards[0]["name_conflict"], true);
  EXPECT_EQ(cards[1]["name_conflict"], true);
}

// Accounts that differ in one list of rows only, each read through a new adapter built where
// the last one stood: cards kept between calls must follow the rows, whichever list changed.
TEST(AskpilotLoadCards, CardsFollowTheRowsNotTheAdapter) {
  // Each variant is one edit: the list of rows, the key to change in its first row, and the new
  // value.
  struct Variant {
    const char* rows;
    const char* key;
    Json value;
  };
  const std::vector<Variant> variants = {
      {"datasets", "description", "即时综合数据集（新）"},
      {"fields", "verbose_name", "统计日"},
      {"fields", "alt_verbose_names", Json::array({"统计日期", "日"})},
      {"select_columns", "verbose_name", "平台名"},
      {"select_columns", "column_name", "platform_code"},
  };
  // The unchanged account comes first, then one account per edit.
  std::vector<Json> payloads = {example_adapter().payload()};
  for (const Variant& v : variants) {
    Json p = example_adapter().payload();
    p[v.rows][0][v.key] = v.value;
    payloads.push_back(std::move(p));
  }
  std::vector<Json> expected;
  // Each expected card list is checked against all earlier ones, so every edit changes the cards
  // and a result kept from another account could not pass.
  for (const Json& p : payloads) {
    expected.push_back(load_authorized_cards(host::PayloadMetadataAdapter(p)));
    for (std::size_t i = 0; i + 1 < expected.size(); ++i) ASSERT_NE(expected[i], expected.back());
  }
  // Emplace destroys the previous adapter and builds the next in the optional's own storage. Each
  // adapter therefore sits at the address of the one before, so cards kept by adapter address
  // would be stale here.
  std::optional<host::PayloadMetadataAdapter> adapter;
  // Three rounds return to each account after the others have been read.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      adapter.emplace(payloads[i]);
      EXPECT_EQ(load_authorized_cards(*adapter), expected[i]) << "round " << round << " account " << i;
    }
  }
  // Rows that fail after the same account read well still fail, and a caller's copy is its own.
  Json bad = example_adapter().payload();
  // The second dataset row takes the first row's alias.
  bad["datasets"][1]["dataset_alias"] = bad["datasets"][0]["dataset_alias"];
  // Two rounds check that the failure repeats and is not replaced by cards kept from the valid
  // account.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(tests::error_of([&] { load_authorized_cards(host::PayloadMetadataAdapter(bad)); }),
              "ValueError:invalid_cards:duplicate_identifier");
  }
  // Editing the returned cards must not change what a later load returns.
  Json mine = load_authorized_cards(example_adapter());
  mine[0]["dataset_alias"] = "changed";
  EXPECT_EQ(load_authorized_cards(example_adapter()), example_cards());
}

TEST(AskpilotLoadCards, ThreadsReadingDifferentAccountsEachGetTheirOwn) {
  std::vector<Json> payloads;
  std::vector<Json> expected;
  for (int i = 0; i < 12; ++i) {  // more accounts than are kept
    Json p = example_adapter().payload();
    p["datasets"][0]["description"] = "账户" + std::to_string(i);
    // Expected cards come from build_cards directly, not from the loader under test.
    expected.push_back(host::build_cards(host::PayloadMetadataAdapter(p)));
    payloads.push_back(std::move(p));
  }
  // Each thread counts its mismatches in its own slot, so the counters need no lock and are read
  // only after every join.
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 60; ++n) {
        // Starting points five apart spread the four threads across the twelve accounts, so
        // threads read different accounts at once.
        const std::size_t i = (t * 5 + static_cast<std::size_t>(n)) % payloads.size();
        const Json cards = load_authorized_cards(host::PayloadMetadataAdapter(payloads[i]));
        // The description tells the accounts apart, since it is the only edit.
        if (cards[0]["description"] != expected[i][0]["description"] || cards.size() != expected[i].size()) {
          ++wrong[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

using tessaro::tests::nested_lists;

TEST(AskpilotLoadCards, RowsAreBoundedInDepthBeforeTheIndexCopiesThem) {
  for (const char* rows : {"datasets", "fields", "select_columns"}) {
    // An extra member of the first row, so that the rows are `depth` levels deep: the list
    // and the row make two.
    const auto payload = [&](std::size_t depth) {
      Json p = example_adapter().payload();
      p[rows][0]["notes"] = nested_lists(depth - 2);
      return p;
    };
    // Exactly MAX_JSON_DEPTH loads the same cards as the unchanged account, so the extra notes
    // member is ignored. One level more fails with an error naming the list.
    EXPECT_EQ(load_authorized_cards(host::PayloadMetadataAdapter(payload(MAX_JSON_DEPTH))), example_cards())
        << rows;
    EXPECT_EQ(tests::error_of(
                  [&] { load_authorized_cards(host::PayloadMetadataAdapter(payload(MAX_JSON_DEPTH + 1))); }),
              std::string("ValueError:") + rows + "_rows_too_deep");
  }
  // A dataset row that is itself a deep list, which the index would copy as it is.
  Json p = example_adapter().payload();
  // The row itself is a list MAX_JSON_DEPTH deep; inside the datasets list it is one level more
  // than allowed.
  p["datasets"][3] = nested_lists(MAX_JSON_DEPTH);
  EXPECT_EQ(tests::error_of([&] { load_authorized_cards(host::PayloadMetadataAdapter(p)); }),
            "ValueError:datasets_rows_too_deep");
}

TEST(AskpilotLoadCards, FieldLabelThatIsNotUtf8IsTheCardsOwnFault) {
  // The label of the first field of ds_sales_daily, the second dataset, a dimension.
  Json p = example_adapter().payload();
  for (Json& field : p["fields"]) {
    if (field["dataset_alias"] == "ds_sales_daily") {
      ASSERT_EQ(field["field_type"], "dimension");
      // The first ds_sales_daily field gets a label that is not valid UTF-8.
      field["verbose_name"] = "\xff\xfe";
      break;
    }
  }
  // The second dataset is card_1 in the error code, so card positions count from zero.
  ASSERT_EQ(p["datasets"][1]["dataset_alias"], "ds_sales_daily");
  const host::PayloadMetadataAdapter adapter(p);
  const std::string code = "ValueError:invalid_cards:card_1.dimension_terms_must_be_string_list";
  EXPECT_EQ(tests::error_of([&] { load_authorized_cards(adapter); }), code);
  // A planner handed the raw cards names the same card rather than failing on the bytes.
  EXPECT_EQ(tests::error_of([&] { plan_query("看销售额", host::build_cards(adapter), shipped_rules()); }),
            code);
}

}  // namespace
}  // namespace tessaro::askpilot
