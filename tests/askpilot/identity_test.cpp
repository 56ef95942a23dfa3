// The identity tiers: explicit names, Chinese descriptions and identity masking.

#include "fixtures.h"

#include "tessaro/common/text.h"
#include "tessaro/query/services/planner/askpilot/askpilot_internal.h"

#include <gtest/gtest.h>

namespace tessaro::askpilot {
namespace {

using namespace detail;
using testing::card;
using testing::profile;

// Each case pairs a query with an identifier. A hit needs a non-identifier character or the string
// edge on both sides, so a trailing "_v2", a leading "my_" or a trailing digit blocks it, while
// "-" and parentheses do not. Case is folded, inner spaces must match exactly, regex
// metacharacters count literally, and a blank identifier never hits. A Chinese identifier hits
// inside Chinese text with no boundary needed.
TEST(AskpilotIdentifier, StandsAloneBetweenNonIdentifierCharacters) {
  struct Case {
    const char* query;
    const char* identifier;
    bool found;
  } cases[] = {
      {"看ad_report的花费", "ad_report", true},
      {"ad_report_v2", "ad_report", false},
      {"my_ad_report", "ad_report", false},
      {"ad_report2", "ad_report", false},
      {"ad_report-2024", "ad_report", true},
      {"(ad_report)", "ad_report", true},
      {"AD_REPORT", "ad_report", true},
      {"查看 ad report", "Ad Report", true},
      {"查看 ad  report", "Ad Report", false},
      {"axb", "a.b", false},
      {"a.b", "a.b", true},
      {"x (a+b] y", "(a+b]", true},
      {"x(a+b]y", "(a+b]", false},
      {"a\\Eb", "a\\Eb", true},  // no \Q...\E: a literal \E cannot end the quoting
      {"something", "  ", false},
      {"亚马逊销售日报", "销售日报", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_identifier_in_query(c.query, c.identifier), c.found) << c.identifier << " in " << c.query;
  }
}

// The identifier carries a nested quantifier, and the query is 3000 letters ending in a character
// that can never match: the input that makes a backtracking regex engine run without end. The call
// must simply return false.
TEST(AskpilotIdentifier, PatternFromMetadataCannotRunAway) {
  // A hostile identifier is matched literally and under the match limit: no error, no hang.
  std::string identifier = "(a+)+$";
  identifier.append(20, 'a');
  std::string query(3000, 'a');
  query.push_back('!');
  EXPECT_FALSE(_identifier_in_query(query, identifier));
}

// Alias hits score 100 with reason explicit_alias and come before name hits at 90 with
// explicit_name. Within a group the order is by alias, not by position in the query, so alpha
// precedes beta; gamma is never named and is absent.
TEST(AskpilotExplicit, OrdersAliasHitsBeforeNameHits) {
  const Profiles profiles = {
      profile(card("zeta", "Ad Report"), {}),
      profile(card("beta", "Beta Sales"), {}),
      profile(card("alpha", "Alpha"), {}),
      profile(card("gamma", "Gamma"), {}),
  };
  const Json found = _explicit_candidates(host::normalize("ad report 和 beta 和 alpha"), profiles);
  ASSERT_EQ(found.size(), 3u);
  // The exact JSON shows that a candidate carries only alias, name, category, score and reasons,
  // in that order, and none of the card's term arrays.
  EXPECT_EQ(
      write_json(found[0]),
      R"({"dataset_alias":"alpha","dataset_name":"Alpha","dataset_category":"normal","score":100,"reasons":["explicit_alias"]})");
  EXPECT_EQ(found[1]["dataset_alias"], "beta");
  EXPECT_EQ(found[2]["dataset_alias"], "zeta");
  EXPECT_EQ(found[2]["score"], 90);
  EXPECT_EQ(found[2]["reasons"], Json::array({"explicit_name"}));
  EXPECT_TRUE(_explicit_candidates("nothing named", profiles).empty());
}

// Chinese words for enum, permission or allowed values, and the whole English word "enumerate",
// trigger it; "enumeration" shows the English word must stand alone.
TEST(AskpilotPermissionEnum, RecognisesPermissionWords) {
  EXPECT_TRUE(_permission_enum_requested("平台有哪些可用枚举值"));
  EXPECT_TRUE(_permission_enum_requested("列出权限值"));
  EXPECT_TRUE(_permission_enum_requested("cmp_platform 可选值"));
  EXPECT_TRUE(_permission_enum_requested("please enumerate"));
  EXPECT_FALSE(_permission_enum_requested("enumeration"));
  EXPECT_FALSE(_permission_enum_requested("平台的销售额"));
}

std::vector<std::string> aliases(const Json& candidates) {
  std::vector<std::string> out;
  for (const Json& c : candidates) out.push_back(c["dataset_alias"].get<std::string>());
  return out;
}

// In the first query "广告报表" lies inside the longer "亚马逊广告报表", so only long is kept, while the
// one-character description "花" still hits. A second, separate "广告报表" brings short back. The
// ASCII, empty and absent descriptions never hit.
TEST(AskpilotDescription, LongestNestedHitWins) {
  const Profiles profiles = {
      profile(card("short", "S", {{"description", "广告报表"}}), {}),
      profile(card("long", "L", {{"description", "亚马逊广告报表"}}), {}),
      profile(card("ascii", "X", {{"description", "Ad report"}}), {}),
      profile(card("empty", "E", {{"description", ""}}), {}),
      profile(card("absent", "A"), {}),
      profile(card("one", "O", {{"description", "花"}}), {}),
  };
  struct Case {
    const char* query;
    std::vector<std::string> found;
  } cases[] = {
      {"看亚马逊广告报表的花费", {"long", "one"}},
      {"看亚马逊广告报表，再看广告报表", {"long", "short"}},
      {"ad report", {}},
      {"没有命中", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(aliases(_description_candidates(host::normalize(c.query), profiles)), c.found) << c.query;
  }
  // The query is not normalized here, and three occurrences of one description still yield a
  // single candidate at 80 with reason explicit_chinese_description.
  const Json one = _description_candidates("广告报表 广告报表 广告报表", profiles);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(
      write_json(one[0]),
      R"({"dataset_alias":"short","dataset_name":"S","dataset_category":"normal","score":80,"reasons":["explicit_chinese_description"]})");
}

// Folding puts "abc" before "Zed", though in plain byte order uppercase Z would sort first.
TEST(AskpilotDescription, EqualDescriptionsBothCountSortedByFoldedAlias) {
  const Profiles profiles = {
      profile(card("Zed", "Z", {{"description", "库存快照"}}), {}),
      profile(card("abc", "A", {{"description", "库存快照"}}), {}),
  };
  EXPECT_EQ(aliases(_description_candidates("看库存快照", profiles)),
            (std::vector<std::string>{"abc", "Zed"}));
}

// The candidate's name, 7 Latin letters plus 4 Chinese characters, becomes 11 spaces, so code
// point positions stay put. The trailing "walmart" is only part of the name and stays, and
// ds_other's "只看" stays because ds_other is not a candidate.
TEST(AskpilotMasking, BlanksFragmentsCharacterForCharacter) {
  const Profiles profiles = {
      profile(card("ds_walmart_sales", "Walmart销售明细"), {}),
      profile(card("ds_other", "Other", {{"description", "只看"}}), {}),
  };
  const Json candidates = Json::array({Json{{"dataset_alias", "ds_walmart_sales"}}});
  const std::string query = host::normalize("Walmart销售明细 只看walmart");
  const std::string masked = _semantic_query_without_candidate_identity(query, candidates, profiles);
  EXPECT_EQ(masked, std::string(11, ' ') + " 只看walmart");
  EXPECT_EQ(cp_length(masked), cp_length(query));
  EXPECT_EQ(_semantic_query_without_candidate_identity(query, Json::array(), profiles), query);
}

// Masking "搜索词" first would leave "表现" behind. So the 5-character description goes first, then
// each 3-character "搜索词" turns into 3 spaces; the empty dimension term is skipped.
TEST(AskpilotMasking, LongerFragmentsFirstAndEveryOccurrence) {
  const Profiles profiles = {
      profile(card("ds_st", "search_terms_set",
                   {{"description", "搜索词表现"}, {"dimension_terms", {"搜索词", "搜索词表现", ""}}}),
              {})};
  const Json candidates = Json::array({Json{{"dataset_alias", "ds_st"}}});
  EXPECT_EQ(_semantic_query_without_candidate_identity("搜索词表现 看搜索词和搜索词", candidates, profiles),
            "      看   和   ");
}

}  // namespace
}  // namespace tessaro::askpilot
