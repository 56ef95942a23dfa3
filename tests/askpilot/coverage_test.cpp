// Coverage, residual words, grain coverage, rank keys and the default instant dataset.

#include "fixtures.h"

#include "tessaro/common/errors.h"
#include "tessaro/query/services/planner/askpilot/askpilot_internal.h"

#include <gtest/gtest.h>

namespace tessaro::askpilot {
namespace {

using namespace detail;
using testing::card;
using testing::profile;
using testing::shipped_rules;
using testing::slots;

// Shorthand for the shipped rules. Cases that need other rules copy them into a local Json, as
// custom and without_table do, and edit that copy, so the returned rules are never edited.
const Json& rules() { return shipped_rules(); }

// A profile covers a domain when it declares it, or when the rules' terms for that domain occur in
// its field terms. Here card b's metric term 广告费用 contains the custom term 广告费. The empty term
// beside it does not match 销售额, so an empty term is not counted as a match. Description patterns
// are cleared, so only the terms are in play.
TEST(AskpilotCoverage, DomainsDeclaredOrShownByFields) {
  const CardProfile declared = profile(card("a", "A"), {"advertising"});
  const CardProfile by_fields = profile(card("b", "B", {{"metric_terms", {"广告费用"}}}), {});
  const CardProfile without = profile(card("c", "C", {{"metric_terms", {"销售额"}}}), {});
  EXPECT_TRUE(_domains_are_covered(declared, {"advertising"}, rules()));
  // An empty set of requested domains is covered by any profile, even one with no domain evidence.
  EXPECT_TRUE(_domains_are_covered(without, {}, rules()));
  Json custom = rules();
  custom["domains"]["advertising"]["terms"] = Json::array({"广告费", ""});
  custom["domains"]["advertising"]["description_patterns"] = Json::array();
  EXPECT_TRUE(_domains_are_covered(by_fields, {"advertising"}, custom));
  EXPECT_FALSE(_domains_are_covered(without, {"advertising"}, custom));
  // A requested domain the rules do not define raises KeyError instead of returning false.
  EXPECT_THROW(_domains_are_covered(without, {"no_such_domain"}, custom), KeyError);
}

// Each case builds a profile with one slot and asks whether every requested value lies within what
// the slot supports. Platform groups expand on both sides: supported amazon becomes amazon_sc and
// amazon_vc, which contains the request amazon_vc. Supported amazon_sc misses requested amazon,
// whose members include amazon_vc. Only fixed and filterable slots can cover. A slot with nothing
// supported covers nothing, not even an empty request, while an empty request against a non-empty
// slot is covered.
TEST(AskpilotCoverage, SlotsAreCoveredWhenRequestedValuesLieWithin) {
  struct Case {
    const char* name;
    testing::SlotSpec spec;
    ValueSet requested;
    bool covered;
  } cases[] = {
      {"group covers member", {"platform", "fixed", {"amazon"}}, {"amazon_vc"}, true},
      {"member misses group", {"platform", "fixed", {"amazon_sc"}}, {"amazon"}, false},
      {"unlisted platform as itself", {"platform", "fixed", {"walmart"}}, {"walmart"}, true},
      {"filterable", {"platform", "filterable", {"amazon_sc", "amazon_vc"}}, {"amazon"}, true},
      {"unsupported", {"ad_type", "unsupported", {"sp"}}, {"sp"}, false},
      {"unknown", {"ad_type", "unknown", {"sp"}}, {"sp"}, false},
      {"empty supported", {"grain", "fixed", {}}, {}, false},
      {"empty request", {"grain", "fixed", {"keyword"}}, {}, true},
      {"wider grain", {"grain", "fixed", {"keyword", "search_term"}}, {"search_term"}, true},
  };
  for (const Case& c : cases) {
    const CardProfile p = profile(card("a", "A"), {}, {c.spec});
    // The case name goes into the failure message so a failing row can be found in the table.
    EXPECT_EQ(_slot_is_covered(p, c.spec.slot, c.requested, rules()), c.covered) << c.name;
  }
  // Expansion replaces a platform group by its members and keeps values that are not groups, such
  // as walmart, as they are. The same value under the grain slot is left alone, so groups are
  // looked up per slot.
  EXPECT_EQ(_expanded_values("platform", {"amazon", "walmart"}, rules()),
            (ValueSet{"amazon_sc", "amazon_vc", "walmart"}));
  EXPECT_EQ(_expanded_values("grain", {"amazon"}, rules()), ValueSet{"amazon"});
}

// Candidates found by description are checked against the requested domains and slots through
// their profiles, looked up by dataset_alias. A platform request passes although the profile has
// no platform slot, while an uncovered grain or domain fails. An empty candidate list passes
// whatever is requested.
TEST(AskpilotCoverage, IdentityCandidatesIgnoreThePlatformSlot) {
  const Profiles profiles = {profile(card("a", "A"), {"sales"}, {{"grain", "fixed", {"keyword"}}})};
  const Json candidates = Json::array({Json{{"dataset_alias", "a"}}});
  EXPECT_TRUE(_description_candidates_cover_constraints(candidates, profiles, {"sales"},
                                                        slots({{"platform", {"amazon_vc"}}}), rules()));
  EXPECT_FALSE(_description_candidates_cover_constraints(candidates, profiles, {"sales"},
                                                         slots({{"grain", {"search_term"}}}), rules()));
  EXPECT_FALSE(_description_candidates_cover_constraints(candidates, profiles, {"inventory"}, {}, rules()));
  EXPECT_TRUE(_description_candidates_cover_constraints(Json::array(), profiles, {"inventory"}, {}, rules()));
}

// The residual words are what is left after the matched terms and other words are removed. Removed
// words include the openers 请帮我 and 帮我, trailing words such as 趋势 and 怎么样, 数据, the number 2024,
// and show and by. Matching ignores case, so ACoS removes acos, but it takes whole tokens only, so
// acos7d stays. Output is lower-cased (TOP10 gives top10), keeps first-seen order and drops
// repeats, so 品牌 品牌 gives one 品牌.
TEST(AskpilotResidualWords, StripsPrefixesSuffixesAndMatchedTerms) {
  struct Case {
    const char* query;
    ValueSet matched;
    std::vector<std::string> words;
  } cases[] = {
      {"请帮我查看广告花费趋势", {"广告花费"}, {"查看"}},
      {"请帮我查询", {}, {"查询"}},
      {"帮我看数据", {}, {}},
      {"广告花费", {"广告花费"}, {}},
      {"show sp acos by campaign", {"ACoS"}, {"sp", "campaign"}},
      {"acos7d 表现", {"acos"}, {"acos7d"}},
      {"2024 q3 销量", {}, {"q3", "销量"}},
      {"品牌 品牌", {}, {"品牌"}},
      {"毛利TOP10品牌", {"毛利"}, {"top10", "品牌"}},
      {"退款率怎么样", {}, {"退款率"}},
  };
  for (const Case& c : cases) EXPECT_EQ(_query_tokens(c.query, c.matched), c.words) << c.query;
}

// A default ad report needs the requested ad types to equal the card's one fixed ad type exactly,
// no requested grain, and a card metric term in the query: SP的广告花费 matches 广告花费. Adding a grain,
// asking for sp and sb, or requesting no slots gives false. A query holding only the one-character
// term 花 and the Latin acos also gives false.
TEST(AskpilotDefaultAdReport, NeedsExactAdTypesNoGrainAndAChineseMetric) {
  const CardProfile sp =
      profile(card("ds_sp", "S",
                   {{"description", "SP搜索词广告数据集"}, {"metric_terms", {"花", "广告花费", "ACoS"}}}),
              {"advertising"}, {{"ad_type", "fixed", {"sp"}}});
  EXPECT_TRUE(_default_ad_report(sp, slots({{"ad_type", {"sp"}}}), "SP的广告花费"));
  EXPECT_FALSE(_default_ad_report(sp, slots({{"ad_type", {"sp"}}, {"grain", {"keyword"}}}), "SP的广告花费"));
  EXPECT_FALSE(_default_ad_report(sp, slots({{"ad_type", {"sp", "sb"}}}), "SP的广告花费"));
  EXPECT_FALSE(_default_ad_report(sp, slots({{"ad_type", {"sp"}}}), "SP的花 acos"));
  EXPECT_FALSE(_default_ad_report(sp, {}, "SP的广告花费"));
  // Cards two and other both declare no domains and are never default reports. Two holds two ad
  // types, and other has one ad type but the description 广告报表, unlike sp's.
  const CardProfile two =
      profile(card("ds_two", "T", {{"description", "广告数据集"}, {"metric_terms", {"广告花费"}}}), {},
              {{"ad_type", "fixed", {"sp", "sb"}}});
  EXPECT_FALSE(_default_ad_report(two, slots({{"ad_type", {"sp"}}}), "SP的广告花费"));
  const CardProfile other =
      profile(card("ds_o", "O", {{"description", "广告报表"}, {"metric_terms", {"广告花费"}}}), {},
              {{"ad_type", "fixed", {"sp"}}});
  EXPECT_FALSE(_default_ad_report(other, slots({{"ad_type", {"sp"}}}), "SP的广告花费"));
}

// For each fixed slot, the coverage lists the Chinese slot label, the requested values and the
// supported values left unrequested, all by their label_zh. Grain search_term leaves 关键词 as
// surplus, and ad_type sp leaves 品牌推广 and 展示型推广. The filterable platform slot is not reported,
// though amazon_vc was requested.
TEST(AskpilotGrainCoverage, ReportsFixedSurplusWithChineseLabels) {
  const CardProfile p = profile(card("a", "A"), {},
                                {{"ad_type", "fixed", {"sb", "sd", "sp"}},
                                 {"grain", "fixed", {"keyword", "search_term"}},
                                 {"platform", "filterable", {"amazon", "amazon_sc", "amazon_vc"}}});
  const SlotSets reading =
      slots({{"grain", {"search_term"}}, {"platform", {"amazon_vc"}}, {"ad_type", {"sp"}}});
  EXPECT_EQ(
      write_json(_extra_slot_terms(p, &reading, rules())),
      R"({"grain":{"slot_label_zh":"数据粒度","requested_zh":["搜索词"],"surplus_zh":["关键词"]},)"
      R"("ad_type":{"slot_label_zh":"广告类型","requested_zh":["商品推广"],"surplus_zh":["品牌推广","展示型推广"]}})");
  // No reading gives an empty object, not null.
  EXPECT_EQ(_extra_slot_terms(p, nullptr, rules()), Json::object());
  const SlotSets all = slots({{"grain", {"keyword", "search_term", "campaign"}}});
  // A request naming every fixed grain value, plus campaign which the slot lacks, leaves no
  // surplus and so no entry.
  EXPECT_EQ(_extra_slot_terms(p, &all, rules()), Json::object());

  const CardProfile both = profile(card("b", "B"), {}, {{"platform", "fixed", {"amazon_sc", "amazon_vc"}}});
  const SlotSets group = slots({{"platform", {"amazon"}}});
  // The group amazon expands to both fixed members, so nothing is surplus. When the fixed slot
  // holds the group itself beside walmart, the request is labelled by the group's name 亚马逊 and
  // walmart is the surplus.
  EXPECT_EQ(_extra_slot_terms(both, &group, rules()), Json::object());
  const CardProfile wide = profile(card("c", "C"), {}, {{"platform", "fixed", {"amazon", "walmart"}}});
  EXPECT_EQ(write_json(_extra_slot_terms(wide, &group, rules())),
            R"({"platform":{"slot_label_zh":"平台","requested_zh":["亚马逊"],"surplus_zh":["沃尔玛"]}})");
}

// With several readings of one query, each slot's coverage comes from the reading with the longer
// surplus. For grain, masked requests ad_group and campaign, leaving one value; raw requests only
// campaign, leaving ad_group and keyword, so raw wins. Ad_type appears only in raw. A candidate
// whose alias has no profile gets no grain_coverage key.
TEST(AskpilotGrainCoverage, MergesReadingsByLongerSurplus) {
  const Profiles profiles = {
      profile(card("a", "A"), {},
              {{"grain", "fixed", {"ad_group", "campaign", "keyword"}}, {"ad_type", "fixed", {"sb", "sp"}}})};
  const SlotSets masked = slots({{"grain", {"ad_group", "campaign"}}});
  const SlotSets raw = slots({{"grain", {"campaign"}}, {"ad_type", {"sp"}}});
  Json candidates = Json::array({Json{{"dataset_alias", "a"}}, Json{{"dataset_alias", "missing"}}});
  _attach_slot_coverage(candidates, profiles, {masked, raw}, rules());
  EXPECT_EQ(candidates[0]["grain_coverage"]["grain"]["surplus_zh"], Json::array({"广告组", "关键词"}));
  EXPECT_EQ(candidates[0]["grain_coverage"]["grain"]["requested_zh"], Json::array({"广告活动"}));
  EXPECT_EQ(candidates[0]["grain_coverage"]["ad_type"]["surplus_zh"], Json::array({"品牌推广"}));
  EXPECT_FALSE(candidates[1].contains("grain_coverage"));

  // Equal surplus lengths, two each here (campaign leaves ad_group and keyword, keyword leaves
  // ad_group and campaign), keep the first reading, so the request stays 广告活动.
  Json equal = Json::array({Json{{"dataset_alias", "a"}}});
  const SlotSets first = slots({{"grain", {"campaign"}}});
  const SlotSets second = slots({{"grain", {"keyword"}}});
  _attach_slot_coverage(equal, profiles, {first, second}, rules());
  EXPECT_EQ(equal[0]["grain_coverage"]["grain"]["requested_zh"], Json::array({"广告活动"}));

  // With no readings at all, a matched candidate still gets an empty coverage object.
  Json none = Json::array({Json{{"dataset_alias", "a"}}});
  _attach_slot_coverage(none, profiles, {}, rules());
  EXPECT_EQ(none[0]["grain_coverage"], Json::object());
}

// The rank key has five integer parts compared in order, lower ranking first. Its first part
// counts fixed surplus values, so kw, which also holds keyword, gets 1 where st gets 0.
TEST(AskpilotRank, KeysCountSurplusAndSpecificity) {
  const CardProfile st = profile(card("st", "ST"), {"advertising"}, {{"grain", "fixed", {"search_term"}}});
  const CardProfile kw =
      profile(card("kw", "KW"), {"advertising"}, {{"grain", "fixed", {"keyword", "search_term"}}});
  const SlotSets request = slots({{"grain", {"search_term"}}});
  EXPECT_EQ(_semantic_rank(st, {"advertising"}, request, rules()), (RankKey{0, 0, 0, 0, 0}));
  EXPECT_EQ(_semantic_rank(kw, {"advertising"}, request, rules()), (RankKey{1, 0, 0, 0, 0}));
  // The first part outweighs every later one: a 5 in the second part still ranks ahead of one
  // surplus value.
  EXPECT_LT((RankKey{0, 5, 0, 0, 0}), (RankKey{1, 0, 0, 0, 0}));

  // With nothing requested, the counts are as follows: a filterable platform slot holding the
  // amazon group and both its members counts 0; one filterable or fixed platform counts 1; two
  // fixed platforms count 2; three filterable ad types count 3.
  struct Case {
    const char* name;
    testing::SlotSpec spec;
    int unrequested;
  } cases[] = {
      {"filterable platforms", {"platform", "filterable", {"amazon", "amazon_sc", "amazon_vc"}}, 0},
      {"one filterable platform", {"platform", "filterable", {"amazon_vc"}}, 1},
      {"fixed one platform", {"platform", "fixed", {"amazon_vc"}}, 1},
      {"fixed two platforms", {"platform", "fixed", {"amazon_sc", "amazon_vc"}}, 2},
      {"filterable ad types", {"ad_type", "filterable", {"sb", "sd", "sp"}}, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_unrequested_specificity(profile(card("a", "A"), {}, {c.spec}), {}), c.unrequested) << c.name;
  }

  const CardProfile group_fixed =
      profile(card("g", "G"), {}, {{"platform", "fixed", {"amazon_sc", "amazon_vc"}}});
  const CardProfile group_filter =
      profile(card("f", "F"), {}, {{"platform", "filterable", {"amazon", "amazon_sc", "amazon_vc"}}});
  const SlotSets group = slots({{"platform", {"amazon"}}});
  // With amazon requested, a fixed slot of its two members ranks as all zeros, while the
  // filterable slot that also lists the group puts 1 in the fourth part.
  EXPECT_EQ(_semantic_rank(group_fixed, {}, group, rules()), (RankKey{0, 0, 0, 0, 0}));
  EXPECT_EQ(_semantic_rank(group_filter, {}, group, rules()), (RankKey{0, 0, 0, 1, 0}));

  // The fifth part is 1 while the profile declares a domain that was not requested, and 0 once
  // both are requested. An unknown slot name such as color raises KeyError.
  const CardProfile two_domains = profile(card("d", "D"), {"advertising", "sales"});
  EXPECT_EQ(_semantic_rank(two_domains, {"sales"}, {}, rules())[4], 1);
  EXPECT_EQ(_semantic_rank(two_domains, {"sales", "advertising"}, {}, rules())[4], 0);
  EXPECT_THROW(_semantic_rank(two_domains, {}, slots({{"color", {"red"}}}), rules()), KeyError);

  // This counts the values of each profile slot the request does not name. Kw's two grain values
  // give 2 with nothing requested and 0 once grain is requested, even with only keyword. A profile
  // without slots gives 0.
  EXPECT_EQ(_unrequested_business_specificity(kw, slots({{"grain", {"keyword"}}, {"ad_type", {"sp"}}})), 0);
  EXPECT_EQ(_unrequested_business_specificity(profile(card("e", "E"), {}), {}), 0);
  EXPECT_EQ(_unrequested_business_specificity(kw, {}), 2);
}

// The compatibility table lists, per ad type, the platforms it may run on, and here sd is limited
// to amazon_sc. Requested platforms are expanded first, so amazon with sd fails on its member
// amazon_vc, while amazon_sc with sd passes. Requests without an ad type pass. Walmart with sp
// fails under the shipped entries, and an ad type absent from the table raises KeyError.
TEST(AskpilotCompatibility, PlatformsMustBeAllowedForEveryAdType) {
  Json custom = rules();
  custom["compatibility"]["ad_type_platform"]["sd"] = Json::array({"amazon_sc"});
  EXPECT_TRUE(_semantics_are_compatible({}, custom));
  EXPECT_TRUE(_semantics_are_compatible(slots({{"platform", {"walmart"}}}), custom));
  EXPECT_TRUE(_semantics_are_compatible(slots({{"platform", {"amazon"}}, {"ad_type", {"sp"}}}), custom));
  EXPECT_FALSE(_semantics_are_compatible(slots({{"platform", {"amazon"}}, {"ad_type", {"sd"}}}), custom));
  EXPECT_TRUE(_semantics_are_compatible(slots({{"platform", {"amazon_sc"}}, {"ad_type", {"sd"}}}), custom));
  EXPECT_FALSE(_semantics_are_compatible(slots({{"platform", {"walmart"}}, {"ad_type", {"sp"}}}), custom));
  EXPECT_THROW(_semantics_are_compatible(slots({{"platform", {"amazon"}}, {"ad_type", {"xx"}}}), custom),
               KeyError);
  // The table is needed as soon as platforms are requested, with or without an ad type.
  Json without_table = rules();
  // Removing the whole compatibility key leaves grain-only requests unaffected.
  without_table.erase("compatibility");
  EXPECT_TRUE(_semantics_are_compatible(slots({{"grain", {"keyword"}}}), without_table));
  EXPECT_THROW(_semantics_are_compatible(slots({{"platform", {"walmart"}}}), without_table), LookupError);
}

// Fragments are kept when they occur in the text, ignoring case (sku finds SKU), in the order
// given and with repeats. An empty list gives an empty result.
TEST(AskpilotFragments, KeepOrderAndDuplicates) {
  EXPECT_TRUE(_matching_fragments({}, "text").empty());
  EXPECT_EQ(_matching_fragments({"品牌", "sku", "品牌", "x"}, "按品牌和SKU"),
            (std::vector<std::string>{"品牌", "sku", "品牌"}));
}

// This card is named and described as the instant comprehensive dataset, with metric terms for
// sales and advertising and a platform select column. The default-dataset tests build their
// profiles from it.
const Json instant_card = card("ds_instant", "instant_set",
                               {{"description", "即时综合数据集"},
                                {"metric_terms", {"销售额", "广告花费"}},
                                {"select_column_terms", {"platform_name", "平台"}}});

// The name or description is compared with 即时综合数据集 after trimming spaces, so padded values still
// match. A query_component card with that name is refused, and the shorter description 综合数据集 does
// not match.
TEST(AskpilotDefaultDataset, RecognisedByNameOrDescription) {
  EXPECT_TRUE(_is_default_dataset_profile(profile(instant_card, {})));
  EXPECT_TRUE(_is_default_dataset_profile(profile(card("x", " 即时综合数据集"), {})));
  EXPECT_TRUE(_is_default_dataset_profile(profile(card("y", "Y", {{"description", "即时综合数据集 "}}), {})));
  EXPECT_FALSE(_is_default_dataset_profile(
      profile(card("z", "即时综合数据集", {{"dataset_category", "query_component"}}), {})));
  EXPECT_FALSE(_is_default_dataset_profile(profile(card("w", "W", {{"description", "综合数据集"}}), {})));
}

// Exactly one profile must be the instant dataset. Its candidate has score 80, the reason
// default_instant_comprehensive, empty grain coverage and rank 0, though the other profile
// declares sales.
TEST(AskpilotDefaultDataset, CandidateOnlyWhenTheOneInstantDatasetCoversTheRequest) {
  const Profiles profiles = {profile(instant_card, {}, {{"ad_type", "fixed", {"sp"}}}),
                             profile(card("ds_other", "other"), {"sales"})};
  const Json found = _default_dataset_candidate(profiles, {}, {}, {}, rules());
  EXPECT_EQ(
      write_json(found),
      R"({"dataset_alias":"ds_instant","dataset_name":"instant_set","dataset_category":"normal",)"
      R"("score":80,"reasons":["default_instant_comprehensive"],"grain_coverage":{},"_semantic_rank":0})");

  // Advertising counts as covered by the field term 广告花费, and walmart through the platform select
  // column. A grain the card lacks, an ad type beyond its sp, or a metric such as 库存 outside its
  // terms rejects it.
  struct Case {
    const char* name;
    ValueSet domains;
    SlotSets slots;
    std::vector<std::string> metrics;
    bool found;
  } cases[] = {
      {"metric covered", {}, {}, {"销售额"}, true},
      {"metric not covered", {}, {}, {"库存"}, false},
      {"domain by field evidence", {"advertising"}, {}, {}, true},
      {"domain not shown", {"inventory"}, {}, {}, false},
      {"platform through the platform filter column", {}, slots({{"platform", {"walmart"}}}), {}, true},
      {"grain not covered", {}, slots({{"grain", {"keyword"}}}), {}, false},
      {"ad type covered", {}, slots({{"ad_type", {"sp"}}}), {}, true},
      {"ad type not covered", {}, slots({{"ad_type", {"sb"}}}), {}, false},
  };
  for (const Case& c : cases) {
    // A rejected request gives a value that is not an object.
    EXPECT_EQ(_default_dataset_candidate(profiles, c.domains, c.slots, c.metrics, rules()).is_object(),
              c.found)
        << c.name;
  }

  // Two instant datasets give null, whatever the request.
  const Profiles two = {profile(instant_card, {}), profile(card("ds_b", "即时综合数据集"), {})};
  EXPECT_TRUE(_default_dataset_candidate(two, {}, {}, {}, rules()).is_null());
}

// Without a candidate, the contract comes back unchanged. With one, the status becomes
// candidate_ready and the candidates become the single instant candidate, without its
// _semantic_rank. Missing_information is emptied, next_action becomes get_tablecoach, and a
// recommendation requiring confirmation is added, while intent and slots are kept.
TEST(AskpilotDefaultDataset, RecommendationReplacesTheAnswer) {
  const Json result = _result("clarify_required", "sales", Json{{"platform", {"amazon"}}},
                              Json::array({Json{{"dataset_alias", "x"}, {"score", 3}}}), "business_scope");
  const Json same = _with_default_dataset_recommendation(result, nullptr);
  EXPECT_EQ(same, result);

  const Json candidate = _default_dataset_candidate({profile(instant_card, {})}, {}, {}, {}, rules());
  const Json replaced = _with_default_dataset_recommendation(result, candidate);
  EXPECT_EQ(
      write_json(replaced),
      R"({"contract":"planner_contract_v2","planner_status":"candidate_ready","query_execution_allowed":false,)"
      R"("intent":"sales","slots":{"platform":["amazon"]},"dataset_candidates":[{"dataset_alias":"ds_instant",)"
      R"("dataset_name":"instant_set","dataset_category":"normal","score":80,"reasons":["default_instant_comprehensive"],)"
      R"("grain_coverage":{}}],"missing_information":[],"next_action":"get_tablecoach",)"
      R"("default_dataset_recommendation":{"kind":"instant_comprehensive","confirmation_required":true}})");

  // A contract without intent gets typed_selection, and empty slots stay an empty object.
  Json bare = result;
  bare.erase("intent");
  bare["slots"] = Json::object();
  const Json defaulted = _with_default_dataset_recommendation(bare, candidate);
  EXPECT_EQ(defaulted["intent"], "typed_selection");
  EXPECT_EQ(defaulted["slots"], Json::object());
}

}  // namespace
}  // namespace tessaro::askpilot
