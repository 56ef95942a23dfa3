// The planner contract, the scorer and the decision flow over small card sets.

#include "fixtures.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/text.h"
#include "tessaro/query/services/planner/askpilot/askpilot.h"
#include "tessaro/query/services/planner/askpilot/askpilot_internal.h"
#include "tests/support/errors.h"

#include <gtest/gtest.h>

namespace tessaro::askpilot {
namespace {

using namespace detail;
using testing::card;
using testing::profile;
using testing::shipped_rules;
using testing::slots;

// missing_information holds `missing` only when it is non-empty. next_action is clarify_query only
// for a missing "query", clarify_dataset for any other clarify_required, and get_tablecoach for
// candidate_ready even when dataset_selection is still listed.
TEST(AskpilotResult, BuildsTheContract) {
  struct Case {
    const char* status;
    std::optional<std::string> missing;
    Json missing_information;
    const char* next_action;
  } cases[] = {
      {"candidate_ready", std::nullopt, Json::array(), "get_tablecoach"},
      {"candidate_ready", "dataset_selection", Json::array({"dataset_selection"}), "get_tablecoach"},
      {"clarify_required", std::nullopt, Json::array(), "clarify_dataset"},
      {"clarify_required", "", Json::array(), "clarify_dataset"},
      {"clarify_required", "query", Json::array({"query"}), "clarify_query"},
      {"clarify_required", "business_scope", Json::array({"business_scope"}), "clarify_dataset"},
  };
  for (const Case& c : cases) {
    const Json contract = _result(c.status, "sales", Json::object(), Json::array(), c.missing);
    EXPECT_EQ(contract["missing_information"], c.missing_information) << c.status;
    EXPECT_EQ(contract["next_action"], c.next_action) << c.status;
  }
  // Of five candidates only d0 to d2 reach the contract, and d0 loses its internal _semantic_rank
  // key while keeping score; the literal also fixes the key order of the whole contract.
  Json five = Json::array();
  for (int i = 0; i < 5; ++i) five.push_back(Json{{"dataset_alias", "d" + std::to_string(i)}});
  five[0] = Json{{"dataset_alias", "d0"}, {"_semantic_rank", {0, 0, 0, 0, 0}}, {"score", 9}};
  const Json contract = _result("candidate_ready", "mixed", Json{{"grain", {"keyword"}}}, five, std::nullopt);
  EXPECT_EQ(
      write_json(contract),
      R"({"contract":"planner_contract_v2","planner_status":"candidate_ready","query_execution_allowed":false,)"
      R"("intent":"mixed","slots":{"grain":["keyword"]},"dataset_candidates":[{"dataset_alias":"d0","score":9},)"
      R"({"dataset_alias":"d1"},{"dataset_alias":"d2"}],"missing_information":[],"next_action":"get_tablecoach"})");
  // Slots that are not an object, candidates that are not an array, or a candidate that is not an
  // object each raise TypeError.
  EXPECT_THROW(_result("x", "y", Json::array(), Json::array(), std::nullopt), TypeError);
  EXPECT_THROW(_result("x", "y", Json::object(), Json::object(), std::nullopt), TypeError);
  EXPECT_THROW(_result("x", "y", Json::object(), Json::array({1}), std::nullopt), TypeError);
}

// A contract padded through its intent to exactly `bytes` bytes of compact JSON.
Json contract_of_size(std::size_t bytes, const Json& candidates) {
  // The base is the size with an empty intent. Each ASCII 'i' added to the intent adds one byte,
  // so the result is exactly `bytes`, which therefore must be at least the base.
  const std::size_t base =
      compact_json_size(_result("clarify_required", "", Json::object(), candidates, "x"));
  return _result("clarify_required", std::string(bytes - base, 'i'), Json::object(), candidates, "x");
}

TEST(AskpilotResult, ByteCapAtTheLimitAndOneOver) {
  EXPECT_EQ(compact_json_size(contract_of_size(MAX_OUTPUT_BYTES, Json::array())), MAX_OUTPUT_BYTES);
  EXPECT_THROW(contract_of_size(MAX_OUTPUT_BYTES + 1, Json::array()), ValueError);
  // Chinese text counts three bytes a character.
  const std::size_t base = compact_json_size(_result("c", "", Json::object(), Json::array(), std::nullopt));
  // The room is filled with room % 3 ASCII bytes and room / 3 Chinese characters of three UTF-8
  // bytes each. For a room of 100 that is 1 'i' plus 33 characters, 100 bytes, so the cap counts
  // bytes rather than characters.
  const std::size_t room = MAX_OUTPUT_BYTES - base;
  std::string intent(room % 3, 'i');
  for (std::size_t i = 0; i < room / 3; ++i) intent += "字";
  EXPECT_EQ(compact_json_size(_result("c", intent, Json::object(), Json::array(), std::nullopt)),
            MAX_OUTPUT_BYTES);
  EXPECT_THROW(_result("c", intent + "i", Json::object(), Json::array(), std::nullopt), ValueError);
}

// The candidate's _semantic_rank is stripped, so base covers only its visible keys. A final size
// of base plus the fragment plus the intent shows the recommendation object is the only addition.
TEST(AskpilotResult, RecommendationCountsAgainstTheCap) {
  const Json candidate = Json{{"dataset_alias", "ds_instant"},
                              {"dataset_name", "i"},
                              {"dataset_category", "normal"},
                              {"score", 80},
                              {"reasons", {"default_instant_comprehensive"}},
                              {"grain_coverage", Json::object()},
                              {"_semantic_rank", 0}};
  const std::string recommendation =
      R"(,"default_dataset_recommendation":{"kind":"instant_comprehensive","confirmation_required":true})";
  const std::size_t base = compact_json_size(
      _result("candidate_ready", "", Json::object(), Json::array({candidate}), std::nullopt));
  const auto with_intent = [&](std::size_t length) {
    Json input = Json::object();
    input["intent"] = std::string(length, 'i');
    return _with_default_dataset_recommendation(input, candidate);
  };
  // fits is the intent length that leaves the contract, recommendation included, exactly at the
  // cap.
  const std::size_t fits = MAX_OUTPUT_BYTES - base - recommendation.size();
  EXPECT_EQ(compact_json_size(with_intent(fits)), MAX_OUTPUT_BYTES);
  // The bare contract still fits; with the recommendation it does not.
  EXPECT_EQ(tests::error_of([&] { with_intent(fits + 1); }), "ValueError:planner_output_too_large");
}

TEST(AskpilotScore, AddsWeightsInReasonOrder) {
  const Json rules = shipped_rules();
  CardProfile p = profile(
      card("ds_x", "X", {{"metric_terms", {"品牌花费", "品类", "店铺"}}}), {"advertising", "sales"},
      {{"ad_type", "fixed", {"sb", "sp"}}, {"platform", "filterable", {"amazon", "amazon_sc", "amazon_vc"}}});
  // The profile text is set by hand so that 品牌 and 复购 count as text hits.
  p.text = "ds_x 品牌 复购";
  const Json scored = _score_profile(p, {"sales", "advertising", "inventory"},
                                     slots({{"ad_type", {"sp", "sd"}}, {"platform", {"amazon_vc"}}}),
                                     {"品牌", "复购", "品类", "店铺"}, rules, "请求");
  // The total is 149. Each requested domain the card declares adds 40, and inventory is not
  // declared. The fixed ad_type overlapping the request in sp adds 15, and the filterable platform
  // offering amazon_vc adds 8. Each residual word in the profile text adds 15, and each field hit
  // adds 8.
  EXPECT_EQ(scored["score"], 2 * 40 + 15 + 8 + 2 * 15 + 2 * 8);
  EXPECT_EQ(scored["reasons"],
            Json::array({"domain:advertising", "domain:sales", "ad_type:sp", "filter:platform:amazon_vc",
                         "text:品牌", "text:复购", "field:品牌", "field:品类"}));
  EXPECT_EQ(scored["_semantic_rank"], Json::array({1, 0, 1, 1, 0}));
  // The card's fixed sb, which was not requested, is reported as surplus under its Chinese label.
  EXPECT_EQ(scored["grain_coverage"]["ad_type"]["surplus_zh"], Json::array({"品牌推广"}));

  // An empty profile with nothing requested scores 0 with no reasons.
  const CardProfile empty = profile(card("ds_e", "E"), {});
  const Json zero = _score_profile(empty, {}, {}, {}, rules, "");
  EXPECT_EQ(zero["score"], 0);
  EXPECT_EQ(zero["reasons"], Json::array());

  CardProfile long_text = profile(card("ds_l", "L"), {});
  const std::string word(60, 'w');
  long_text.text = word;
  // A 60-character residual word appears in its reason cut to 48 characters.
  EXPECT_EQ(_score_profile(long_text, {}, {}, {word}, rules, "")["reasons"],
            Json::array({"text:" + std::string(48, 'w')}));
}

TEST(AskpilotScore, DefaultAdReportBonus) {
  const CardProfile sp =
      profile(card("ds_sp", "S", {{"description", "SP广告数据集"}, {"metric_terms", {"广告花费"}}}),
              {"advertising"}, {{"ad_type", "fixed", {"sp"}}});
  // The profile text is the normalized alias, so no text bonus applies. 40 for the domain and 15
  // for ad_type leave 15 from the default ad report bonus, whose reason comes last.
  const Json scored =
      _score_profile(sp, {"advertising"}, slots({{"ad_type", {"sp"}}}), {}, shipped_rules(), "SP广告花费");
  EXPECT_EQ(scored["score"], 40 + 15 + 15);
  EXPECT_EQ(scored["reasons"].back(), "default_ad_report");
}

// A small account for the flow's own edge cases.
Json small_cards() {
  // Four cards, one of them a query_component listing platform permissions, each with a Chinese
  // description for the description tier.
  return Json::array({
      card("ds_ad_report", "Ad Report",
           {{"description", "广告报表"}, {"metric_terms", {"广告花费", "点击量"}}}),
      card("ds_sales", "sales_daily_set",
           {{"description", "亚马逊VC销售周报"}, {"metric_terms", {"销售额"}}}),
      card("cmp_platform", "platform_component_set",
           {{"dataset_category", "query_component"},
            {"description", "平台权限"},
            {"dimension_terms", {"平台"}}}),
      card("ds_inventory", "inventory_set", {{"description", "库存快照"}, {"metric_terms", {"可售库存"}}}),
  });
}

Json plan(std::string_view query, int top_n = 3, bool recommend = true) {
  // The default dataset recommendation stays on unless a test turns it off.
  return plan_query(query, small_cards(), shipped_rules(), top_n, {.recommend_default_dataset = recommend});
}

std::vector<std::string> aliases(const Json& contract) {
  std::vector<std::string> out;
  for (const Json& c : contract["dataset_candidates"]) out.push_back(c["dataset_alias"].get<std::string>());
  return out;
}

TEST(AskpilotPlan, ChecksArgumentsAndLimits) {
  // Cards must be an array and rules an object, else TypeError.
  EXPECT_THROW(plan_query("x", Json::object(), shipped_rules()), TypeError);
  EXPECT_THROW(plan_query("x", small_cards(), Json::array()), TypeError);
  // A 4096-byte query is still accepted.
  EXPECT_NO_THROW(plan(std::string(4096, 'x')));
  // The length is checked before the cards.
  EXPECT_EQ(tests::error_of([&] { plan_query(std::string(4097, 'x'), Json::array(), shipped_rules()); }),
            "ValueError:query_too_long");
  EXPECT_EQ(tests::error_of([&] { plan("x", 0); }), "ValueError:invalid_top_n");
  EXPECT_THROW(plan_query("x", small_cards(), Json{{"domains", 1}}), ValueError);
  // A lone 0xFF byte is not valid UTF-8, so the query is rejected as a ValueError.
  EXPECT_THROW(plan_query(std::string("\xff"), small_cards(), shipped_rules()), ValueError);
}

TEST(AskpilotPlan, ListsAtMostMaxCandidatesWhateverTopNAsks) {
  // Four datasets named at once: the contract lists the first three by folded alias, for any
  // top_n from three up, and fewer only when top_n asks for fewer.
  const std::string query = "ds_ad_report 和 ds_sales 和 ds_inventory 和 cmp_platform";
  for (const int top_n : {3, 4, 10, 1000}) {
    EXPECT_EQ(aliases(plan(query, top_n)),
              (std::vector<std::string>{"cmp_platform", "ds_ad_report", "ds_inventory"}))
        << top_n;
  }
  EXPECT_EQ(aliases(plan(query, 2)), (std::vector<std::string>{"cmp_platform", "ds_ad_report"}));
}

// A query of only spaces still yields a full contract asking for the query, with intent unknown
// and empty slots; the second check shows the cards are validated even then.
TEST(AskpilotPlan, BlankRequestAsksForTheQueryAfterCheckingCards) {
  EXPECT_EQ(
      write_json(plan("   ")),
      R"({"contract":"planner_contract_v2","planner_status":"clarify_required","query_execution_allowed":false,)"
      R"("intent":"unknown","slots":{},"dataset_candidates":[],"missing_information":["query"],"next_action":"clarify_query"})");
  EXPECT_EQ(tests::error_of([&] { plan_query("   ", Json::array(), shipped_rules()); }),
            "ValueError:invalid_cards:authorized_cards_must_be_non_empty");
}

// Named but unknown datasets, even beside a known one, report
// dataset_not_available_in_current_scope with no candidates. Two known names, or a lone
// query_component, ask for business_dataset, and top_n 1 trims the list; words for allowed values
// make the component ready. A term the named card lacks asks for dataset_constraints. The
// description tier behaves alike under direct_description, asking for dataset_selection when two
// descriptions hit.
TEST(AskpilotPlan, OutcomesOfTheIdentityTiers) {
  struct Case {
    const char* query;
    int top_n;
    const char* status;
    const char* intent;
    std::vector<std::string> candidates;
    const char* missing;
  } cases[] = {
      {"看custom_sales的数据",
       3,
       "clarify_required",
       "direct_dataset",
       {},
       "dataset_not_available_in_current_scope"},
      {"ds_ad_report 和 ds_other_report",
       3,
       "clarify_required",
       "direct_dataset",
       {},
       "dataset_not_available_in_current_scope"},
      {"ds_ad_report 和 sales_daily_set",
       3,
       "clarify_required",
       "direct_dataset",
       {"ds_ad_report", "ds_sales"},
       "business_dataset"},
      {"ds_ad_report 和 sales_daily_set",
       1,
       "clarify_required",
       "direct_dataset",
       {"ds_ad_report"},
       "business_dataset"},
      {"cmp_platform 有哪些", 3, "clarify_required", "direct_dataset", {"cmp_platform"}, "business_dataset"},
      {"cmp_platform 有哪些可选值", 3, "candidate_ready", "direct_dataset", {"cmp_platform"}, nullptr},
      {"ds_inventory 的广告花费",
       3,
       "clarify_required",
       "direct_dataset",
       {"ds_inventory"},
       "dataset_constraints"},
      {"ds_ad_report 的点击量", 3, "candidate_ready", "direct_dataset", {"ds_ad_report"}, nullptr},
      {"Ad Report 花费", 3, "candidate_ready", "direct_dataset", {"ds_ad_report"}, nullptr},
      {"广告报表和库存快照",
       3,
       "clarify_required",
       "direct_description",
       {"ds_ad_report", "ds_inventory"},
       "dataset_selection"},
      {"看广告报表的点击量", 3, "candidate_ready", "direct_description", {"ds_ad_report"}, nullptr},
      {"库存快照里的广告花费",
       3,
       "clarify_required",
       "direct_description",
       {"ds_inventory"},
       "dataset_constraints"},
      {"平台权限", 3, "clarify_required", "direct_description", {"cmp_platform"}, "business_dataset"},
      {"平台权限的允许值", 3, "candidate_ready", "direct_description", {"cmp_platform"}, nullptr},
  };
  for (const Case& c : cases) {
    const Json contract = plan(c.query, c.top_n);
    EXPECT_EQ(contract["planner_status"], c.status) << c.query;
    EXPECT_EQ(contract["intent"], c.intent) << c.query;
    EXPECT_EQ(aliases(contract), c.candidates) << c.query;
    EXPECT_EQ(contract["missing_information"], c.missing ? Json::array({c.missing}) : Json::array())
        << c.query;
    // No identity-tier outcome carries a default dataset recommendation, though plan leaves it
    // enabled.
    EXPECT_FALSE(contract.contains("default_dataset_recommendation")) << c.query;
  }
}

// The VC inside the named description is masked before slots are read, so no platform slot
// appears; the separate 只看VC fills platform with amazon_vc.
TEST(AskpilotPlan, NamedDatasetTextIsNotAFilterButTheUsersWordsAre) {
  const Json named = plan("亚马逊VC销售周报的销售额");
  EXPECT_EQ(named["intent"], "direct_description");
  EXPECT_EQ(named["slots"], Json::object());
  const Json narrowed = plan("亚马逊VC销售周报 只看VC");
  EXPECT_EQ(narrowed["slots"], Json({{"platform", {"amazon_vc"}}}));
  EXPECT_EQ(narrowed["planner_status"], "candidate_ready");
}

}  // namespace
}  // namespace tessaro::askpilot

namespace tessaro::askpilot {
namespace {

// Unlike plan, this helper takes the cards and puts recommend before top_n.
Json typed(std::string_view query, const Json& cards, bool recommend = true, int top_n = 3) {
  return plan_query(query, cards, testing::shipped_rules(), top_n, {.recommend_default_dataset = recommend});
}

// Each entry is alias and score joined by a space, so tests check both order and score.
std::vector<std::string> scored(const Json& contract) {
  std::vector<std::string> out;
  for (const Json& c : contract["dataset_candidates"]) {
    out.push_back(c["dataset_alias"].get<std::string>() + " " + std::to_string(c["score"].get<int>()));
  }
  return out;
}

TEST(AskpilotTypedSelection, LeadOfEightDecidesSevenAsks) {
  // Both declare the sales domain (40); residual words add 15 in the dataset text and 8 in
  // the field terms.
  const Json clear = Json::array({
      testing::card("ds_a", "a_set", {{"description", "销售复购率报表"}, {"metric_terms", {"客单价"}}}),
      testing::card("ds_b", "b_set", {{"description", "销售客单价报表"}}),
      // Scores highest, but is fixed to a platform nobody asked for: a worse rank.
      testing::card("ds_c", "c_set", {{"description", "亚马逊销售复购率客单价报表"}}),
  });
  // ds_a scores 40 + 15 for 复购率 in its description + 8 for the 客单价 metric term = 63. ds_b scores
  // 40 + 15 for 客单价 = 55. The lead of 8 makes it ready, and ds_c is not listed.
  const Json ready = typed("销售额 复购率 客单价", clear);
  EXPECT_EQ(ready["planner_status"], "candidate_ready");
  EXPECT_EQ(scored(ready), (std::vector<std::string>{"ds_a 63", "ds_b 55"}));
  EXPECT_EQ(ready["missing_information"], Json::array());

  const Json close = Json::array({
      testing::card("ds_a", "a_set", {{"description", "销售复购率报表"}}),
      testing::card("ds_b", "b_set", {{"description", "销售报表"}, {"metric_terms", {"客单价"}}}),
  });
  // ds_a is 40 + 15 = 55 and ds_b 40 + 8 = 48, a lead of 7, so the planner asks which dataset to
  // use; with top_n 1 only the leader is listed.
  const Json asks = typed("销售额 复购率 客单价", close);
  EXPECT_EQ(asks["planner_status"], "clarify_required");
  EXPECT_EQ(scored(asks), (std::vector<std::string>{"ds_a 55", "ds_b 48"}));
  EXPECT_EQ(asks["missing_information"], Json::array({"dataset_selection"}));
  EXPECT_EQ(scored(typed("销售额 复购率 客单价", close, true, 1)), std::vector<std::string>{"ds_a 55"});

  const Json tie = Json::array({
      testing::card("ds_z", "z_set", {{"description", "销售报表"}}),
      testing::card("DS_Y", "y_set", {{"description", "销售明细"}}),
  });
  // Both score 40 from the domain alone; the tie gives clarify_required, and DS_Y precedes ds_z by
  // folded alias.
  const Json tied = typed("销售额", tie);
  EXPECT_EQ(tied["planner_status"], "clarify_required");
  EXPECT_EQ(scored(tied), (std::vector<std::string>{"DS_Y 40", "ds_z 40"}));
}

TEST(AskpilotTypedSelection, ResidualRankingOfASingleDataset) {
  const Json one = Json::array({testing::card("ds_a", "a_set", {{"metric_terms", {"复购率"}}})});
  // With a single card, 8 from the metric term 复购率 alone is enough to be ready; a word the card
  // lacks leaves no candidate and asks for business_scope.
  const Json hit = typed("复购率", one);
  EXPECT_EQ(hit["planner_status"], "candidate_ready");
  EXPECT_EQ(scored(hit), std::vector<std::string>{"ds_a 8"});
  const Json miss = typed("客单价", one);
  EXPECT_EQ(miss["missing_information"], Json::array({"business_scope"}));
  EXPECT_EQ(miss["dataset_candidates"], Json::array());
}

TEST(AskpilotTypedSelection, EveryCoveringDatasetTooSpecific) {
  const Json ads = Json::array({
      testing::card("ds_sp", "sp_set", {{"description", "SP广告数据集"}, {"metric_terms", {"广告花费"}}}),
      testing::card("ds_sb", "sb_set", {{"description", "SB广告数据集"}, {"metric_terms", {"广告花费"}}}),
      testing::card("cmp_ad", "ad_component_set",
                    {{"dataset_category", "query_component"}, {"description", "广告权限"}}),
  });
  // The request names no ad type, so the planner asks for dataset_constraints and the
  // query_component card is not offered. Once SB is named, ds_sb's 70 is 40 for the domain, 15 for
  // ad_type and 15 for the default ad report bonus.
  const Json constrained = typed("广告花费", ads);
  EXPECT_EQ(constrained["missing_information"], Json::array({"dataset_constraints"}));
  // Naming the ad type settles it, with the default ad report bonus.
  EXPECT_EQ(scored(typed("SB的广告花费", ads)), std::vector<std::string>{"ds_sb 70"});
}

TEST(AskpilotTypedSelection, RuledOutInstantDatasetIsNeverTheAnswer) {
  const Json cards = Json::array({
      testing::card("ds_instant", "instant_set",
                    {{"description", "即时综合数据集"}, {"metric_terms", {"销售额"}}}),
      testing::card("ds_sales", "sales_set",
                    {{"description", "亚马逊销售报表"}, {"metric_terms", {"销售额"}}}),
  });
  const Json recommended = typed("销售额", cards);
  // With the recommendation on, the instant card is the only candidate, at 80.
  EXPECT_EQ(scored(recommended), std::vector<std::string>{"ds_instant 80"});
  EXPECT_TRUE(recommended.contains("default_dataset_recommendation"));
  // Without the recommendation the instant dataset still competes, and fits closest: the
  // other one is fixed to a platform the request does not name.
  EXPECT_EQ(scored(typed("销售额", cards, false)), std::vector<std::string>{"ds_instant 0"});
  // Ruled out in words: it neither is recommended nor answers.
  const Json ruled_out = typed("不用即时综合数据集，看销售额", cards);
  // Once the instant card is ruled out in words, ds_sales is listed on its 40 for the sales
  // domain, and no recommendation is attached.
  EXPECT_EQ(scored(ruled_out), std::vector<std::string>{"ds_sales 40"});
  EXPECT_FALSE(ruled_out.contains("default_dataset_recommendation"));
}

}  // namespace
}  // namespace tessaro::askpilot
