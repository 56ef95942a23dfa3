// The rules resource, the text functions and the module's compiled tables.

#include "tessaro/common/errors.h"
#include "tessaro/common/regex.h"
#include "tessaro/common/text.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"
#include "tessaro/query/services/planner/resources.h"
#include "tests/support/errors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tessaro::askbrief::detail {
namespace {

// Normalization folds case fully, so one character may become two, as ß becomes ss. It maps
// full-width letters to ASCII and removes every whitespace shown here, including tabs, newlines,
// no-break and ideographic spaces, between words too. CJK characters pass unchanged, and all-blank
// text becomes empty.
TEST(AskbriefText, NormalizeEnum) {
  const struct {
    const char* value;
    const char* expected;
  } cases[] = {
      {"Amazon SC", "amazonsc"},
      {"amazonsc", "amazonsc"},
      {"AMAZON SC", "amazonsc"},
      {"ＡＭＡＺＯＮ\u3000ＳＣ", "amazonsc"},      // full width, ideographic space
      {"\tAmazon\u00a0Seller  Central\n", "amazonsellercentral"},
      {"亚马逊 SC", "亚马逊sc"},
      {"Straße", "strasse"},                        // full case folding
      {"", ""},
      {"   \u3000", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(_normalize_enum(c.value), c.expected) << c.value;

  // The Json overload takes only strings: a number or null raises TypeError, while invalid UTF-8
  // bytes raise ValueError.
  EXPECT_EQ(_normalize_enum(Json("Amazon VC")), "amazonvc");
  EXPECT_EQ(tests::error_of([] { _normalize_enum(Json(12)); }), "TypeError:value_must_be_string");
  EXPECT_EQ(tests::error_of([] { _normalize_enum(Json(nullptr)); }), "TypeError:value_must_be_string");
  EXPECT_EQ(tests::error_of([] { _normalize_enum(std::string_view("\xff")); }), "ValueError:invalid_utf8");
}

// Deduplication keeps the first occurrence in order and compares by exact value, so "A" and "a",
// or 1 and "1", both stay. Null, the empty text and the other falsy values shown (false, 0, 0.0,
// an empty list or object) are dropped, and equal nested lists collapse to one.
TEST(AskbriefText, Deduplicate) {
  const struct {
    Json values;
    Json expected;
  } cases[] = {
      {Json::array({"b", "", "a", "b", nullptr, "a"}), Json::array({"b", "a"})},
      {Json::array({"A", "a"}), Json::array({"A", "a"})},
      {Json::array(), Json::array()},
      {Json::array({false, 0, 0.0, Json::array(), Json::object(), "x"}), Json::array({"x"})},
      {Json::array({1, "1", 1, Json::array({"k"}), Json::array({"k"})}), Json::array({1, "1", Json::array({"k"})})},
  };
  for (const auto& c : cases) EXPECT_EQ(_deduplicate(c.values), c.expected) << c.values.dump();

  // The source list is left as it was, and a Json that is not a list raises TypeError.
  const Json source = Json::array({"a", "a"});
  (void)_deduplicate(source);
  EXPECT_EQ(source, Json::array({"a", "a"}));
  EXPECT_EQ(tests::error_of([] { _deduplicate(Json("ab")); }), "TypeError:values_must_be_list");

  // The string-vector overload drops the empty text and repeats, comparing case-sensitively, so
  // "B" stays beside "b".
  EXPECT_EQ(_deduplicate(std::vector<std::string>{"b", "", "a", "b", "a", "B"}),
            (std::vector<std::string>{"b", "a", "B"}));
}

// _load_rules_resource reads the resource again on each call. An override in scope is seen, the
// shipped text comes back when the guard ends, and changing a returned document does not affect
// the next load.
TEST(AskbriefRulesResource, ReadAnewAtEveryCall) {
  const Json shipped = _load_rules_resource();
  ASSERT_TRUE(shipped.is_object());
  EXPECT_TRUE(shipped["platform_scope"].contains("members"));
  EXPECT_TRUE(shipped["platform_scope"].contains("filter_values"));
  {
    const host::resources::ScopedResourceOverride other(std::string(host::resources::INTENT_RULES),
                                                       R"({"version":2})");
    EXPECT_EQ(_load_rules_resource(), Json({{"version", 2}}));
  }
  EXPECT_EQ(_load_rules_resource(), shipped);
  // Every call hands out a document of its own.
  Json changed = _load_rules_resource();
  changed["platform_scope"] = nullptr;
  EXPECT_EQ(_load_rules_resource(), shipped);
}

// A JSON array or text is refused with TypeError, malformed JSON with ValueError, and an
// unreadable resource with an OsError naming it. The text null loads as null without error, which
// the lambda requires.
TEST(AskbriefRulesResource, Failures) {
  const struct {
    const char* text;  // nullptr: unreadable
    const char* error;
  } cases[] = {
      {"[1, 2]", "TypeError:rules_resource_must_be_object"},
      {"\"rules\"", "TypeError:rules_resource_must_be_object"},
      {"null", ""},
      {"{\"a\":", "ValueError:invalid_json"},
      {nullptr, "OsError:resource_not_found:intent_rules.json"},
  };
  for (const auto& c : cases) {
    const std::string name(host::resources::INTENT_RULES);
    // Both branches yield the same guard type, and the guard holds its override for one loop
    // iteration.
    auto guard = c.text ? host::resources::ScopedResourceOverride(name, c.text)
                        : host::resources::ScopedResourceOverride::unreadable(name);
    const std::string error = tests::error_of([] {
      const Json rules = _load_rules_resource();
      if (!rules.is_null()) FAIL() << "expected null";
    });
    // Only the leading part, as long as the expected code, is compared, so detail after the code
    // is allowed.
    EXPECT_EQ(error.substr(0, std::string(c.error).size()), c.error) << (c.text ? c.text : "unreadable");
  }
}

// Every pattern of the module compiles, and the named groups come out in the order the
// row-count reading relies on.
TEST(AskbriefTables, PatternsCompile) {
  // Each pattern is reached through its accessor, which must compile it, and any group count
  // passes.
  for (const Regex* re : {&CHART_REFERENCE_PATTERN(), &STANDARD_UUID_PATTERN(), &LIMIT_RE(), &DESC_RE(), &ASC_RE(),
                          &ORDER_FIELD_RE()}) {
    EXPECT_GE(re->group_count(), 0) << re->pattern();
  }
  // Each of the three count phrasings fills a different group: a CJK numeral before 名 fills group
  // 1, a number after TOP fills group 2, and a number in the 只要…条 phrase fills group 3.
  const std::u32string text = to_u32("销售额前十名，TOP 5，只要20条");
  const std::vector<Match> counts = LIMIT_RE().find_all(text);
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts[0].str(1), "十");
  EXPECT_EQ(counts[1].str(2), "5");
  EXPECT_EQ(counts[2].str(3), "20");

  const std::u32string order_text = to_u32("按销售额从高到低排");
  const std::optional<Match> order = ORDER_FIELD_RE().search(order_text);
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(order->str(1), "销售额");

  const std::u32string chart_text = to_u32("看看 Chart ID: abc_12-XY");
  const std::optional<Match> chart = CHART_REFERENCE_PATTERN().search(chart_text);
  ASSERT_TRUE(chart.has_value());
  EXPECT_EQ(chart->str(1), "abc_12-XY");
  // A UUID directly after an ASCII letter is not found. One after a CJK character and before
  // punctuation is found, with upper-case hex digits accepted.
  EXPECT_FALSE(STANDARD_UUID_PATTERN().contains(std::string_view("a123e4567-e89b-12d3-a456-426614174000")));
  EXPECT_TRUE(STANDARD_UUID_PATTERN().contains(std::string_view("图123e4567-E89B-12d3-a456-426614174000。")));
}

TEST(AskbriefTables, LookupText) {
  EXPECT_EQ(lookup_text(BLOCK_REASON_MESSAGES, "block_platform_enum_ambiguous"),
            "平台权限枚举值同时命中多个平台语义，禁止猜测，本次未执行查询。");
  EXPECT_EQ(lookup_text(BLOCK_REASON_MESSAGES, "construct_query"), std::nullopt);
  EXPECT_EQ(lookup_text(FILTER_OPERATOR_ZH, "gte"), "大于等于");
  // Iterating the policy yields its keys in this fixed, unsorted order, so the table keeps
  // insertion order.
  const Json& policy = FILTER_VALUE_MATCH_POLICY();
  std::vector<std::string> keys;
  for (auto it = policy.begin(); it != policy.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"strategy", "normalizations", "exact_match_is_exclusive",
                                            "exact_match_confirmation_required", "substring_match_allowed",
                                            "no_exact_match_action", "rule_zh"}));
}

}  // namespace
}  // namespace tessaro::askbrief::detail
