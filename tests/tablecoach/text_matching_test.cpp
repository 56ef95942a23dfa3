// Text primitives, field scores, field tests and the module's patterns.
#include "tessaro/common/errors.h"
#include "tessaro/common/json.h"
#include "tessaro/common/regex.h"
#include "tessaro/common/text.h"
#include "tessaro/query/services/planner/tablecoach/tablecoach.h"
#include "tessaro/query/services/planner/tablecoach/tablecoach_internal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tessaro::tablecoach::detail {
namespace {

Json J(const char* text) { return Json::parse(text); }

TEST(Normalize, TextsAndOtherValues) {
  struct Case {
    Json value;
    std::string normalized;
    std::string case_kept;
  };
  const Case cases[] = {
      {nullptr, "", ""},
      {5, "", ""},  // a number is not turned into its digits
      {J("[\"a\"]"), "", ""},
      {true, "", ""},
      {"  ＡＣｏＳ\u3000", "acos", "ACoS"},  // full-width letters, ideographic space
      {"Ad_Spend ", "ad_spend", "Ad_Spend"},
      {"广告 花费", "广告 花费", "广告 花费"},  // inner blanks stay
      {"Straße", "strasse", "Straße"},          // full case folding
      {"毛利率（%）", "毛利率(%)", "毛利率(%)"},
      {"\x1f销量\u0085", "销量", "销量"},  // the host's white space at both ends
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_normalize(c.value), c.normalized) << c.value;
    EXPECT_EQ(_normalize_case_sensitive(c.value), c.case_kept) << c.value;
  }
  // The fast road for ASCII and CJK text agrees with the full normalisation.
  for (const char* text :
       {"Hello World ", "广告花费ACOS 2024年", "\t\n 销售额\r", "㐀䶿一鿿", "A_b-C.d"}) {
    EXPECT_EQ(_normalize_text(text), normalize_text(text)) << text;
  }
}

TEST(Tokens, AsciiWordsAndChinesePieces) {
  struct Case {
    const char* text;
    TokenSet tokens;
  };
  const Case cases[] = {
      {"查看广告花费 acos", {"acos", "查看", "看广", "广告", "告花", "花费"}},
      {"acos率", {"acos", "率"}},
      {"2024年销量", {"2024", "年销", "销量"}},
      {"ad_spend-total", {"ad", "spend", "total"}},
      {"ＡＣＯＳ", {"acos"}},
      {"销", {"销"}},
      {"𠀀𠀁", {}},  // the CJK extension planes are no Chinese runs
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(_tokens(Json(c.text)), c.tokens) << c.text;
  EXPECT_TRUE(_tokens(Json(nullptr)).empty());
}

// The hand-written scanner of the tokens must agree with the module's two patterns.
TEST(Tokens, AgreeWithTheModulePatterns) {
  for (const char* text :
       {"查看广告花费 acos", "a1_b2 销量 x 㐀 鿿 ꀀ", "top10 ACoS达标", "你好，世界 hi"}) {
    const std::string normalized = _normalize(Json(text));
    const std::u32string subject = to_u32(normalized);
    TokenSet expected;
    for (const Match& m : ASCII_WORD_RE().find_all(subject)) expected.insert(m.str());
    for (const Match& m : CHINESE_RE().find_all(subject)) {
      const std::u32string run = m.u32();
      if (run.size() == 1) expected.insert(to_utf8(run));
      for (std::size_t i = 0; i + 1 < run.size(); ++i) expected.insert(to_utf8(run.substr(i, 2)));
    }
    EXPECT_EQ(_tokens(Json(text)), expected) << text;
  }
}

TEST(ContainsIdentifier, WholeWordsOnly) {
  struct Case {
    const char* text;
    const char* identifier;
    bool found;
  };
  const Case cases[] = {
      {"show ad_spend by day", "ad_spend", true},
      {"ad_spend_total", "ad_spend", false},
      {"看ad_spend数据", "ad_spend", true},
      {"ad_spend_total, ad_spend", "ad_spend", true},  // a later occurrence is free
      {"xad_spend", "ad_spend", false},
      {"AD_spend", "ad_spend", false},  // used exactly as passed
      {"ad_spend", "ad_spend", true},
      {"aaa", "aa", false},  // overlapping occurrences all touch
      {"a aa", "aa", true},
      {"", "x", false},
      {"a€b", "", false},  // an empty name touches a letter at every position but one
      {"€", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_contains_identifier(c.text, c.identifier), c.found) << c.text << " / " << c.identifier;
  }
}

TEST(FieldLabels, PrimaryThenAlternates) {
  struct Case {
    const char* row;
    std::vector<Json> labels;
  };
  const Case cases[] = {
      {R"j({"verbose_name": "销量", "alt_verbose_names": ["销售数量", "", null, 0, 7]})j",
       {"销量", "销售数量", "None", "0", "7"}},
      {R"j({"verbose_name": "销量", "alt_verbose_names": "销售数量"})j",
       {"销量"}},                                    // a single text adds nothing
      {R"j({"alt_verbose_names": ["a"]})j", {"a"}},  // absent primary gives "" (dropped)
      {R"j({"verbose_name": null, "alt_verbose_names": {"x": 1}})j", {}},
      {R"j({"verbose_name": 0})j", {}},
      {R"j({"verbose_name": 12})j", {12}},  // kept unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(_field_labels(J(c.row)), c.labels) << c.row;
}

TEST(FieldScore, Scale) {
  struct Case {
    const char* row;
    const char* query;
    int score;
  };
  const Case cases[] = {
      // the technical name as a whole word wins whatever the labels
      {R"j({"field_name": "ad_spend", "verbose_name": "无关"})j", "show AD_SPEND by day", 100},
      {R"j({"field_name": "ad_spend", "verbose_name": "广告花费"})j", "ad_spend_total", 0},
      // whole label: 90 + length, counted at most 9
      {R"j({"field_name": "x", "verbose_name": "一二三四五六七八九十甲乙"})j", "看一二三四五六七八九十甲乙",
       99},
      {R"j({"field_name": "x", "verbose_name": "广告花费"})j", "查看广告花费", 94},
      {R"j({"field_name": "x", "verbose_name": "费"})j", "查看广告花费", 91},
      // base name before the parenthesis: 80 + length
      {R"j({"field_name": "x", "verbose_name": "广告花费(美元)"})j", "查看广告花费", 84},
      {R"j({"field_name": "x", "verbose_name": "广告花费（美元）"})j", "查看广告花费", 84},
      // a base of one character never takes the base rule; the unit gives no tokens
      {R"j({"field_name": "x", "verbose_name": "率(%)"})j", "acos率 看看", 1},
      {R"j({"field_name": "x", "verbose_name": "退款率(美元)"})j", "美元", 0},
      // shared tokens of the base
      {R"j({"field_name": "x", "verbose_name": "广告点击率"})j", "点击率和花费", 2},
      // the best label counts, alternates included
      {R"j({"field_name": "x", "verbose_name": "曝光量", "alt_verbose_names": ["展示量", "曝光"]})j",
       "看下曝光", 92},
      {R"j({"field_name": "x", "verbose_name": "曝光量", "alt_verbose_names": "曝光"})j", "看下曝光", 1},
      {R"j({"verbose_name": null})j", "任何", 0},
      {R"j({"field_name": 5, "verbose_name": "5"})j", "5", 91},
  };
  for (const auto& c : cases) {
    const std::string query = _normalize(Json(c.query));
    EXPECT_EQ(_field_score(J(c.row), query, _tokens(Json(query))), c.score) << c.row << " / " << c.query;
  }
}

TEST(FieldTests, FormulaDateSnapshot) {
  struct Case {
    const char* row;
    bool formula;
    bool date;
    bool snapshot;
  };
  const Case cases[] = {
      {R"j({"field_name": "a", "has_formula_config": "1"})j", true, false, false},
      {R"j({"field_name": "a", "has_formula_config": 1})j", false, false, false},
      {R"j({"field_name": "a", "has_formula_config": "0", "summary_expression": " ", "detail_expression": ""})j",
       false, false, false},
      {R"j({"field_name": "a", "has_formula_config": "0", "detail_expression": "x/y"})j", true, false, false},
      {R"j({"field_name": "a", "summary_expression": null})j", true, false,
       false},  // a present null is not blank
      {R"j({"field_name": "a", "summary_expression": 0})j", true, false, false},
      {R"j({"field_name": "update_count"})j", false, true, false},
      {R"j({"field_name": "Create_TIME"})j", false, true, false},
      {R"j({"field_name": "ｄａｔｅ"})j", false, false, false},  // names are not NFKC-normalised
      {R"j({"field_name": "x", "verbose_name": "下单日期"})j", false, true, false},
      {R"j({"field_name": "x", "verbose_name": "x", "alt_verbose_names": ["日期"]})j", false, false, false},
      {R"j({"field_name": "x", "snapshot_metric": "1"})j", false, false, true},
      {R"j({"field_name": "x", "snapshot_metric": 1})j", false, false, false},
      {R"j({"field_name": "x", "snapshot_metric": true})j", false, false, false},
      {R"j({})j", false, false, false},
  };
  for (const auto& c : cases) {
    const Json row = J(c.row);
    EXPECT_EQ(_is_formula(row), c.formula) << c.row;
    EXPECT_EQ(_is_date_field(row), c.date) << c.row;
    EXPECT_EQ(_is_snapshot(row), c.snapshot) << c.row;
  }
}

TEST(Patterns, DepartmentValue) {
  struct Case {
    const char* text;
    bool found;
  };
  const Case cases[] = {
      {"项目三部的销售额", true},
      {"看下12部上月", true},
      {"３部", true},  // Unicode digits
      {"部门为运营二组", true},
      {"部门：Ops_1", true},
      {"部门 是 A-team 的", true},
      {"分析华南区的数据", true},
      {"查看 美国站 的情况", false},  // a blank inside the value breaks it
      {"获取广告的情况", true},
      {"部门", false},
      {"查看的数据", false},
      {"销售额", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DEPARTMENT_VALUE_RE().contains(std::string_view(c.text)), c.found) << c.text;
  }
  EXPECT_TRUE(ASCII_WORD_RE().contains(std::string_view("ab")));
  EXPECT_FALSE(ASCII_WORD_RE().contains(std::string_view("AB")));  // applied to case-folded text only
  EXPECT_FALSE(CHINESE_RE().contains(std::string_view("𠀀")));
  EXPECT_TRUE(CHINESE_RE().contains(std::string_view("㐀")));
}

}  // namespace
}  // namespace tessaro::tablecoach::detail
