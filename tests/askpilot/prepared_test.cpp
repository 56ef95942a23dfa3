// What plan_query takes from outside: nesting depth at entry, and the preparation of cards and
// rules that requests share, which must answer exactly as preparing them afresh would.

#include "fixtures.h"

#include "tessaro/common/errors.h"
#include "tessaro/query/services/planner/askpilot/askpilot.h"
#include "tessaro/query/services/planner/askpilot/askpilot_internal.h"
#include "tessaro/query/services/planner/metadata_adapter.h"
#include "tests/support/errors.h"
#include "tests/support/example_account.h"
#include "tests/support/json.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tessaro::askpilot {
namespace {

using testing::card;
using testing::shipped_rules;

using tessaro::tests::nested_lists;

Json two_cards() {
  return Json::array({
      card("ds_sales", "sales_set", {{"description", "销售报表"}, {"metric_terms", {"销售额"}}}),
      card("ds_stock", "stock_set", {{"description", "库存快照"}, {"metric_terms", {"可售库存"}}}),
  });
}

std::string first_alias(const Json& contract) {
  const Json& candidates = contract.at("dataset_candidates");
  return candidates.empty() ? "" : candidates.at(0).at("dataset_alias").get<std::string>();
}

TEST(AskpilotPlanDepth, CardsAndRulesAreBoundedWhereTheyEnter) {
  // An extra card member and an extra rules section, nested so that the whole argument is
  // `depth` levels deep: the card list and the card make two levels, the rules object one.
  const auto cards_of_depth = [](std::size_t depth) {
    Json cards = two_cards();
    cards[1]["notes"] = nested_lists(depth - 2);
    return cards;
  };
  const auto rules_of_depth = [](std::size_t depth) {
    Json rules = shipped_rules();
    rules["notes"] = nested_lists(depth - 1);
    return rules;
  };
  EXPECT_EQ(first_alias(plan_query("库存快照", cards_of_depth(MAX_JSON_DEPTH), shipped_rules())), "ds_stock");
  EXPECT_EQ(first_alias(plan_query("库存快照", two_cards(), rules_of_depth(MAX_JSON_DEPTH))), "ds_stock");
  EXPECT_EQ(
      tests::error_of([&] { plan_query("库存快照", cards_of_depth(MAX_JSON_DEPTH + 1), shipped_rules()); }),
      "ValueError:cards_too_deep");
  EXPECT_EQ(tests::error_of([&] { plan_query("库存快照", two_cards(), rules_of_depth(MAX_JSON_DEPTH + 1)); }),
            "ValueError:rules_too_deep");
  // Far past the bound, as a hostile caller would send it: refused, not a crashed process.
  EXPECT_EQ(tests::error_of([&] { plan_query("库存快照", cards_of_depth(100'000), shipped_rules()); }),
            "ValueError:cards_too_deep");
}

TEST(AskpilotPlanUtf8, BadTermIsReportedAsTheCardsOwnFault) {
  Json cards = two_cards();
  cards[1]["dimension_terms"] = Json::array({"仓库", "\xff\xfe"});
  EXPECT_EQ(tests::error_of([&] { plan_query("库存快照", cards, shipped_rules()); }),
            "ValueError:invalid_cards:card_1.dimension_terms_must_be_string_list");
}

TEST(AskpilotContentKey, EqualExactlyForEqualValues) {
  const auto key = [](const Json& cards, const Json& rules = Json::object()) {
    std::string out;
    EXPECT_TRUE(detail::_content_key(cards, rules, out));
    return out;
  };
  const Json base = Json::parse(R"([{"a":"bc","n":1}])");
  EXPECT_EQ(key(base), key(Json::parse(R"([{"a":"bc","n":1}])")));
  // Values that differ in any way a later step could see get different keys.
  for (const char* other : {
           R"([{"a":"bc","n":1.0}])",  // an integer and a float of the same value
           R"([{"a":"bc","n":-1}])",
           R"([{"n":1,"a":"bc"}])",  // key order: validated cards keep it
           R"([{"ab":"c","n":1}])",  // where one text ends and the next begins
           R"([{"a":["bc"],"n":1}])",
           R"([{"a":"bc","n":true}])",
           R"([{"a":"bc"},{"n":1}])",
           R"([{"a":"bc","n":1},null])",
       }) {
    EXPECT_NE(key(base), key(Json::parse(other))) << other;
  }
  EXPECT_NE(key(Json(0.0)), key(Json(-0.0)));
  // The cards and the rules cannot trade content.
  EXPECT_NE(key(Json::array({1}), Json::array()), key(Json::array(), Json::array({1})));
  std::string unused;
  EXPECT_FALSE(detail::_content_key(Json::array({Json::binary({1, 2})}), Json::object(), unused));
}

TEST(AskpilotPreparedSelection, FollowsTheContentNotTheObject) {
  // One cards object changed in place between calls: each answer follows what it holds now.
  Json cards = two_cards();
  EXPECT_EQ(first_alias(plan_query("库存快照", cards, shipped_rules())), "ds_stock");
  cards[1]["description"] = "仓库存量";
  cards[0]["description"] = "库存快照";
  EXPECT_EQ(first_alias(plan_query("库存快照", cards, shipped_rules())), "ds_sales");
  // Cards that turned invalid are refused, though the same object passed before.
  cards[0]["dataset_category"] = "Normal";
  EXPECT_EQ(tests::error_of([&] { plan_query("库存快照", cards, shipped_rules()); }),
            "ValueError:invalid_cards:card_0_bad_category");
  // Changed rules are read anew with the same cards.
  Json rules = shipped_rules();
  const Json fresh = plan_query("库存快照", two_cards(), rules);
  rules["slots"]["grain"] = 5;
  EXPECT_EQ(tests::error_of([&] { plan_query("库存快照", two_cards(), rules); }),
            "ValueError:invalid_rules:slots.grain_must_be_object");
  EXPECT_EQ(plan_query("库存快照", two_cards(), shipped_rules()), fresh);
}

TEST(AskpilotPreparedSelection, ManyAccountsInTurnEachGetTheirOwnAnswer) {
  // More accounts than the preparations kept, asked in turn twice over and from several
  // threads: every answer names the account's own dataset.
  const auto account = [](int n) {
    return Json::array({card("ds_acct" + std::to_string(n), "set_" + std::to_string(n),
                             {{"description", "报表" + std::to_string(n)}}),
                        card("ds_other", "other_set")});
  };
  std::vector<Json> accounts;
  for (int n = 0; n < 12; ++n) accounts.push_back(account(n));
  const auto ask_all = [&](std::vector<std::string>& answers) {
    for (int round = 0; round < 2; ++round) {
      for (const Json& cards : accounts) {
        const std::string query = "看" + cards[0]["dataset_alias"].get<std::string>() + "的数据";
        answers.push_back(first_alias(plan_query(query, cards, shipped_rules())));
      }
    }
  };
  std::vector<std::string> expected;
  for (int round = 0; round < 2; ++round) {
    for (int n = 0; n < 12; ++n) expected.push_back("ds_acct" + std::to_string(n));
  }
  std::vector<std::vector<std::string>> answers(4);
  std::vector<std::thread> threads;
  for (auto& out : answers) threads.emplace_back([&ask_all, &out] { ask_all(out); });
  for (std::thread& thread : threads) thread.join();
  for (const auto& out : answers) EXPECT_EQ(out, expected);
}

TEST(AskpilotPreparedSelection, FactsGiveTheAnswersOfDerivingThemAgain) {
  using namespace detail;
  const host::PayloadMetadataAdapter adapter(host::read_metadata_payload(tests::example_account_path()));
  const PreparedSelection selection(load_authorized_cards(adapter), shipped_rules());
  const Profiles& profiles = selection.profiles;
  ASSERT_EQ(selection.facts.size(), profiles.size());
  for (const char* request : {"看ds_sales_daily的销量", "vc_sales_weekly_set 只看VC", "FBA库存快照",
                              "亚马逊VC销售周报的销售额", "SP搜索词的点击份额", "按店铺看利润和销售额",
                              "即时综合数据集的库存", "walmart的SP广告花费", "评分和评论数"}) {
    const std::string query = _normalize(request);
    EXPECT_EQ(_explicit_candidates(query, profiles, &selection.facts), _explicit_candidates(query, profiles))
        << request;
    EXPECT_EQ(_description_candidates(query, profiles, &selection.facts),
              _description_candidates(query, profiles))
        << request;
    const host::QuerySemantics semantics = extract_query_semantics(request, selection.rules);
    const ValueSet domains(semantics.domains.begin(), semantics.domains.end());
    const SlotSets slots = to_slot_sets(semantics.slots);
    EXPECT_EQ(_default_dataset_candidate(profiles, domains, slots, semantics.metrics, selection.rules,
                                         &selection.facts),
              _default_dataset_candidate(profiles, domains, slots, semantics.metrics, selection.rules))
        << request;
    const std::vector<std::string> residual = _query_tokens(request, {});
    for (std::size_t i = 0; i < profiles.size(); ++i) {
      const ProfileFacts* facts = &selection.facts[i];
      EXPECT_EQ(_covers(profiles[i], domains, slots, selection.rules, facts),
                _covers(profiles[i], domains, slots, selection.rules))
          << request << " " << i;
      // Every domain, covered or not, as the fallback of the default dataset asks.
      for (const auto& [domain, rule] : selection.rules["domains"].items()) {
        EXPECT_EQ(_domains_are_covered(profiles[i], {domain}, selection.rules, facts),
                  _domains_are_covered(profiles[i], {domain}, selection.rules))
            << domain << " " << i;
      }
      if (!_covers(profiles[i], domains, slots, selection.rules)) continue;
      EXPECT_EQ(_score_profile(profiles[i], domains, slots, residual, selection.rules, request, facts),
                _score_profile(profiles[i], domains, slots, residual, selection.rules, request))
          << request << " " << i;
    }
  }
}

}  // namespace
}  // namespace tessaro::askpilot
