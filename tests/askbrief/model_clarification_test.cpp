// Clarification messages, candidate cards and field suggestions.

#include "tessaro/common/errors.h"
#include "tessaro/common/text.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"
#include "tests/support/errors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

namespace tessaro::askbrief::detail {
namespace {

using tests::error_of;

// Builds a dataset candidate record with the three keys the clarification and card code read. The
// category defaults to "normal", which never counts as a component, and the reasons default to an
// empty list.
Json candidate(const char* alias, Json reasons = Json::array(), const char* category = "normal") {
  return Json{{"dataset_alias", alias}, {"dataset_category", category}, {"reasons", std::move(reasons)}};
}

// Puts the candidates under "dataset_candidates". That is the only key these tests give a
// selection.
Json selection_of(Json candidates) { return Json{{"dataset_candidates", std::move(candidates)}}; }

// The expected texts are looked up from the same message tables the code uses, so these cases keep
// passing if the wording changes. Only the choice among the general, component and name-conflict
// texts is pinned here.
TEST(AskbriefModelClarification, Messages) {
  const std::string general(*lookup_text(CLARIFICATION_MESSAGES, "business_dataset"));
  const std::string component(*lookup_text(BUSINESS_DATASET_MESSAGES, "query_component"));
  const std::string conflict(*lookup_text(BUSINESS_DATASET_MESSAGES, "name_conflict"));
  // Aliases a and b have exactly the same name. Aliases c and d differ only in letter width, case
  // and surrounding spaces, so they collide only after normalisation. Alias e has an empty name.
  // The aliases "x" and "unnamed" have no entry at all.
  const Json names = Json{{"a", "广告报表"}, {"b", "广告报表"}, {"c", " ＡＤ报表 "}, {"d", "ad报表"}, {"e", ""}};
  const struct {
    const char* name;
    const char* code;
    Json selection;
    std::string message;
  } cases[] = {
      {"another code ignores the candidates", "field_identity",
       selection_of(Json::array({candidate("x", {}, "query_component")})),
       std::string(*lookup_text(CLARIFICATION_MESSAGES, "field_identity"))},
      {"an unknown code", "no_such_code", Json::object(), "需要补充查询条件。"},
      {"an empty code", "", Json::object(), "需要补充查询条件。"},
      {"codes are exact", "Business_Dataset", Json::object(), "需要补充查询条件。"},
      {"no candidates", "business_dataset", Json::object(), general},
      {"a component wins over a shared name", "business_dataset",
       selection_of(Json::array({candidate("a"), candidate("b"), candidate("x", {}, "query_component")})), component},
      {"names equal after normalisation", "business_dataset", selection_of(Json::array({candidate("c"), candidate("d")})),
       conflict},
      {"candidates without names share nothing", "business_dataset",
       selection_of(Json::array({candidate("e"), candidate("unnamed")})), general},
      {"a category that only looks like a component", "business_dataset",
       selection_of(Json::array({candidate("a", {}, " Query_Component"), candidate("c")})), general},
  };
  // Any code other than business_dataset gets its own table text and ignores the candidates. Codes
  // are matched exactly, so an unknown, empty or differently cased code falls back to the fixed
  // text. For business_dataset, a component candidate wins over a shared name, but only when its
  // category is exactly "query_component". Names missing or empty never count as shared.
  for (const auto& c : cases) EXPECT_EQ(_clarification_message(c.code, c.selection, names), c.message) << c.name;
}

// _reason_zh reduces a whole reasons list to one label. A domain: or filter: prefix, the exact tag
// explicit_alias_v2, or the default-recommendation tag each pick a specific label. Empty lists,
// field: reasons and component_penalty fall back to the generic label. The plain explicit_alias
// tag does not give the exact-hit label.
TEST(AskbriefModelClarification, ReasonLabels) {
  const struct {
    Json reasons;
    const char* label;
  } cases[] = {
      {Json::array(), "语义相关"},
      {Json::array({"component_penalty", "field:销量"}), "语义相关"},
      {Json::array({"field:销量", "domain:sales"}), "业务域相关"},
      {Json::array({"filter:店铺", "explicit_alias"}), "筛选条件相关"},
      {Json::array({"explicit_alias_v2"}), "技术标识精确命中"},
      {Json::array({"default_instant_comprehensive"}), "未指定数据集时的兼容优先推荐"},
  };
  // These cases have no names, so a failure prints the reasons list itself.
  for (const auto& c : cases) EXPECT_EQ(_reason_zh(c.reasons), c.label) << c.reasons.dump();
}

TEST(AskbriefModelClarification, CandidateCards) {
  // The aliases a1 to a4 share one name. Aliases w and n differ only in width, case and a trailing
  // space. The alias blank is spaces only, and empty is an empty string. Any other alias, such as
  // "missing", has no entry.
  const Json names = Json{{"a1", "销售明细"}, {"a2", "销售明细"}, {"a3", "销售明细"}, {"a4", "销售明细"}, {"b", "广告报表"},
                          {"w", "ＧＭＶ表"},   {"n", "gmv表 "},    {"blank", "  "},    {"empty", ""}};
  // Only a1 has a real summary. The summary of b is empty, and the dump below shows that an empty
  // summary adds no summary_zh key.
  const Json summaries = Json{{"a1", "3 个维度"}, {"b", ""}};
  // Reduces the cards to their display names, so each case can check both which candidates got a
  // card and what numbering suffix they got.
  const auto names_of = [&](const Json& candidates) {
    std::vector<std::string> out;
    for (const Json& card : _candidate_cards_zh(selection_of(candidates), names, summaries)) {
      out.push_back(card.at("name_zh").get<std::string>());
    }
    return out;
  };
  const struct {
    const char* name;
    Json candidates;
    std::vector<std::string> cards;
  } cases[] = {
      {"no candidates", Json::array(), {}},
      {"A, A, B", Json::array({candidate("a1"), candidate("a2"), candidate("b")}),
       {"销售明细（同名第 1/2 个）", "销售明细（同名第 2/2 个）", "广告报表"}},
      {"a fourth candidate gets no card and is not counted",
       Json::array({candidate("a1"), candidate("a2"), candidate("a3"), candidate("a4")}),
       {"销售明细（同名第 1/3 个）", "销售明细（同名第 2/3 个）", "销售明细（同名第 3/3 个）"}},
      {"a group by normal form keeps each spelling", Json::array({candidate("w"), candidate("n")}),
       {"ＧＭＶ表（同名第 1/2 个）", "gmv表 （同名第 2/2 个）"}},
      {"a candidate without a name is skipped and not counted",
       Json::array({candidate("a1"), candidate("empty"), candidate("missing")}), {"销售明细"}},
      {"a blank name gets a card and never a number", Json::array({candidate("blank"), candidate("blank")}), {"  ", "  "}},
  };
  // At most three cards are made. Candidates that share a normalised name get a "（同名第 i/n 个）"
  // suffix, where n counts only candidates that got a card: four equal names give 1/3 to 3/3. Each
  // card keeps its own spelling. Empty or unknown names get no card and are not counted, so a1
  // alone is unnumbered. Blank names do get cards but are never numbered.
  for (const auto& c : cases) EXPECT_EQ(names_of(c.candidates), c.cards) << c.name;

  // The reasons of a1 include a domain: entry, so its card gets the domain label. The reasons of b
  // are null, which reads like an empty list and gives the generic label.
  const Json cards = _candidate_cards_zh(
      selection_of(Json::array({candidate("a1", Json::array({"field:x", "domain:sales"})), candidate("b", nullptr)})), names,
      summaries);
  // Comparing the dump pins the key order name_zh, reason_zh, summary_zh. It also shows that the
  // empty summary of b is left out rather than written as "".
  EXPECT_EQ(cards.dump(), R"([{"name_zh":"销售明细","reason_zh":"业务域相关","summary_zh":"3 个维度"},)"
                          R"({"name_zh":"广告报表","reason_zh":"语义相关"}])");
  // A candidate that is not an object stops the whole call with a TypeError instead of being
  // skipped.
  EXPECT_EQ(error_of([&] { _candidate_cards_zh(selection_of(Json::array({"a1"})), names, summaries); }),
            "TypeError:dataset_candidate_must_be_object");
}

TEST(AskbriefModelClarification, Bigrams) {
  // The text is normalised first (width folded, lowercased, trimmed), so " ＡB c " becomes "ab c"
  // and gives the pairs "ab", "b " and " c". The inner space survives.
  EXPECT_EQ(_bigrams(" ＡB c "), (std::set<std::u32string>{U"ab", U"b ", U" c"}));
  // A single character has no pair and stands in for itself. Blank text gives nothing, and
  // repeated pairs collapse because the result is a set.
  EXPECT_EQ(_bigrams("费"), std::set<std::u32string>{U"费"});
  EXPECT_EQ(_bigrams("  "), std::set<std::u32string>{});
  EXPECT_EQ(_bigrams("aaaa"), std::set<std::u32string>{U"aa"});
}

TEST(AskbriefModelClarification, FieldSuggestions) {
  // Builds an authorised-labels record. A string becomes {"verbose_name": s}, and any other Json
  // is kept as given, so label-less records and non-records can be fed in.
  const auto labels = [](std::vector<Json> dimensions, std::vector<Json> metrics) {
    const auto as_fields = [](const std::vector<Json>& list) {
      Json out = Json::array();
      for (const Json& label : list) out.push_back(label.is_string() ? Json{{"verbose_name", label}} : label);
      return out;
    };
    return Json{{"dimensions", as_fields(dimensions)}, {"metrics", as_fields(metrics)}};
  };
  // Flattens each suggestion to "requested:c1,c2," in the order given, so a single string
  // comparison checks both which candidates were offered and their ranking.
  const auto suggested = [](const Json& suggestions) {
    std::vector<std::string> out;
    for (const Json& s : suggestions) {
      std::string line = s.at("requested").get<std::string>() + ":";
      for (const Json& c : s.at("candidates_zh")) line += c.get<std::string>() + ",";
      out.push_back(line);
    }
    return out;
  };
  // The pool has a dimension with no label, an empty metric label, and "花费" under both lists.
  const Json pool = labels({"花费", Json{{"field_name", "x"}}}, {"广告花费", "广告销售额", "广告点击量", "", "花费"});
  const struct {
    const char* name;
    std::vector<std::string> unknown;
    Json labels;
    std::vector<std::string> suggestions;
  } cases[] = {
      {"the worked example", {"广告花销"}, pool, {"广告花销:广告花费,广告点击量,广告销售额,"}},
      {"nothing unknown", {}, pool, {}},
      {"a blank name gets no suggestion", {"", "  ", "广告花销"}, pool, {"广告花销:广告花费,广告点击量,广告销售额,"}},
      {"an empty pool", {"广告花销"}, labels({}, {}), {"广告花销:"}},
      {"one character scores only against itself", {"费"}, labels({"费", "花费"}, {}), {"费:费,"}},
      {"normal form matches, ties by the label text", {"ＧＭＶ"}, labels({"gmv", "GMV增长"}, {"GMV"}),
       {"ＧＭＶ:GMV,GMV增长,gmv,"}},
      {"a fourth label and a zero score are never offered", {"广告花费"},
       labels({"广告活动", "广告组", "广告位", "广告费"}, {"库存"}), {"广告花费:广告位,广告活动,广告组,"}},
      {"repeats give repeats, the name echoed as written", {" Ad ", " Ad "}, labels({"AD"}, {}),
       {" Ad :AD,", " Ad :AD,"}},
      {"entries that are no records are passed over", {"广告"}, Json{{"dimensions", Json::array()}, {"metrics", Json::array({"广告", 3})}},
       {"广告:"}},
  };
  // For "广告花销", the label 广告花费 shares two bigrams (广告, 告花), while 广告点击量 and 广告销售额 share one each
  // and tie; 花费 shares none. Ties are ordered by the stored label text, so "GMV" comes before
  // "GMV增长", which comes before "gmv". At most three labels are offered, and a zero score is never
  // offered. Blank requests are dropped, repeats are echoed as written, and non-record entries are
  // passed over.
  for (const auto& c : cases) EXPECT_EQ(suggested(_field_suggestions(c.unknown, c.labels)), c.suggestions) << c.name;
}

}  // namespace
}  // namespace tessaro::askbrief::detail
