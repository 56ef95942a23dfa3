// Module patterns and the validation of decision cards.

#include "fixtures.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/text.h"
#include "tessaro/query/services/planner/askpilot/askpilot.h"
#include "tessaro/query/services/planner/askpilot/askpilot_internal.h"
#include "tests/support/errors.h"

#include <gtest/gtest.h>

#include <functional>

namespace tessaro::askpilot {
namespace {

using testing::card;

// Matches run on the UTF-32 form of the text, so each CJK character is one code point, and the
// whole text of each match is returned.
std::vector<std::string> all_matches(const Regex& re, std::string_view text) {
  const std::u32string subject = to_u32(text);
  std::vector<std::string> out;
  for (const Match& m : re.find_all(subject)) out.push_back(m.str());
  return out;
}

// Runs of ASCII letters and digits and runs of CJK characters become separate tokens, while
// punctuation and kana form none.
TEST(AskpilotPatterns, TokenRunsSplitAsciiFromCjk) {
  EXPECT_EQ(all_matches(TOKEN_RE(), "ACoS达标 top10"), (std::vector<std::string>{"ACoS", "达标", "top10"}));
  EXPECT_EQ(all_matches(TOKEN_RE(), "销量，カナ!x"), (std::vector<std::string>{"销量", "x"}));
}

// A name beginning with custom_ or ending in _set is found in any letter case and right next to
// CJK text. It is not found inside a longer identifier, and a bare prefix or suffix is not enough.
TEST(AskpilotPatterns, TechnicalDatasetNamesStandAlone) {
  struct Case {
    const char* text;
    std::vector<std::string> found;
  } cases[] = {
      {"看custom_sales", {"custom_sales"}},
      {"ad_daily_set 的花费", {"ad_daily_set"}},
      {"AD_DAILY_SET", {"AD_DAILY_SET"}},
      {"my_custom_x", {}},
      {"ad_settings", {}},
      {"_set", {}},
      {"custom_", {}},
      {"custom_abc_set", {"custom_abc_set"}},
  };
  for (const Case& c : cases) EXPECT_EQ(all_matches(TECHNICAL_DATASET_NAME_RE(), c.text), c.found) << c.text;
}

// Returns the ValueError message, or an empty text when the cards pass; other exception types
// propagate out of the test.
std::string validation_error(const Json& cards) {
  try {
    detail::_validate_cards(cards);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

// The order of checks shows in the cases: each card's alias, name, category, description and
// remarks are checked before aliases are compared across cards, and duplicates are found before
// term lists are checked. An alias must be a non-blank text of at most MAX_TEXT_LENGTH characters
// without a trailing blank. Aliases differing only in case collide, a category must match in case,
// and a description may be absent but not null.
TEST(AskpilotCardValidation, ReportsTheFirstViolation) {
  // Each value is one character over its limit, and the description limit is 4096.
  const std::string long_alias(MAX_TEXT_LENGTH + 1, 'a');
  const std::string long_text = std::string(4096, 'x') + "x";
  struct Case {
    const char* name;
    Json cards;
    std::string code;
  } cases[] = {
      {"not a list", Json::object(), "invalid_cards:authorized_cards_must_be_non_empty"},
      {"empty list", Json::array(), "invalid_cards:authorized_cards_must_be_non_empty"},
      {"card not a map", Json::array({card("a", "A"), "x"}), "invalid_cards:card_1_must_be_object"},
      {"alias missing", Json::array({Json{{"dataset_name", "A"}, {"dataset_category", "normal"}}}),
       "invalid_cards:card_0_bad_alias"},
      {"alias blank", Json::array({card(" \u3000", "A")}), "invalid_cards:card_0_bad_alias"},
      {"alias trailing blank", Json::array({card("ad_report ", "A")}), "invalid_cards:card_0_bad_alias"},
      {"alias too long", Json::array({card(long_alias, "A")}), "invalid_cards:card_0_bad_alias"},
      {"alias number", Json::array({card("a", "A", {{"dataset_alias", 7}})}),
       "invalid_cards:card_0_bad_alias"},
      {"name blank", Json::array({card("a", "")}), "invalid_cards:card_0_bad_name"},
      {"category case", Json::array({card("a", "A", {{"dataset_category", "Normal"}})}),
       "invalid_cards:card_0_bad_category"},
      {"category null", Json::array({card("a", "A", {{"dataset_category", nullptr}})}),
       "invalid_cards:card_0_bad_category"},
      {"description null", Json::array({card("a", "A", {{"description", nullptr}})}),
       "invalid_cards:card_0_bad_description"},
      {"description too long", Json::array({card("a", "A", {{"description", long_text}})}),
       "invalid_cards:card_0_bad_description"},
      {"remarks number", Json::array({card("a", "A", {{"remarks", 1}})}), "invalid_cards:card_0_bad_remarks"},
      {"duplicate alias by case", Json::array({card("Ad_Report", "A"), card("ad_report", "B")}),
       "invalid_cards:duplicate_identifier"},
      {"bad description before duplicate",
       Json::array({card("a", "A"), card("A", "B", {{"description", nullptr}})}),
       "invalid_cards:card_1_bad_description"},
      {"duplicate before bad term list",
       Json::array({card("a", "A"), card("A", "B", {{"metric_terms", "x"}})}),
       "invalid_cards:duplicate_identifier"},
      {"term list of a text", Json::array({card("a", "A", {{"metric_terms", "花费"}})}),
       "invalid_cards:card_0.metric_terms_must_be_string_list"},
      {"term list with a number", Json::array({card("a", "A", {{"select_column_terms", {"x", 1}}})}),
       "invalid_cards:card_0.select_column_terms_must_be_string_list"},
      // Bytes that are not UTF-8 are no text, in a term list as in a description.
      {"term not UTF-8", Json::array({card("a", "A"), card("b", "B", {{"dimension_terms", {"平台", "\xff\xfe"}}})}),
       "invalid_cards:card_1.dimension_terms_must_be_string_list"},
      {"description not UTF-8", Json::array({card("a", "A", {{"description", "\xe5\xb9"}})}),
       "invalid_cards:card_0_bad_description"},
  };
  for (const Case& c : cases) EXPECT_EQ(validation_error(c.cards), c.code) << c.name;
}

// Both limits are inclusive. The duplicate check folds case but not width, so the full-width alias
// and "ab" do not collide.
TEST(AskpilotCardValidation, AcceptsBoundaryValues) {
  const Json cards = Json::array({
      card(std::string(MAX_TEXT_LENGTH, 'a'), "A", {{"description", std::string(4096, 'x')}}),
      card("ａｂ", "B"),  // full width: another alias than "ab"
      card("ab", "C"),
  });
  EXPECT_EQ(validation_error(cards), "");
}

// The result is a new list and the input is untouched. Unknown keys keep their place, null or
// absent term lists become empty lists, and cards whose names are equal ignoring case get
// name_conflict set to true. Validating the output again gives it back unchanged.
TEST(AskpilotCardValidation, CopiesCardsFillsTermListsAndFlagsNameConflicts) {
  Json input = Json::array({
      Json{{"dataset_alias", "a"},
           {"extra", 1},
           {"dataset_name", "Sales"},
           {"dataset_category", "normal"},
           {"metric_terms", nullptr}},
      Json{{"dataset_alias", "b"}, {"dataset_name", "SALES"}, {"dataset_category", "normal"}},
      Json{{"dataset_alias", "c"}, {"dataset_name", "Other"}, {"dataset_category", "query_component"}},
  });
  const Json before = input;
  const Json out = detail::_validate_cards(input);
  EXPECT_EQ(input, before);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(write_json(out[0]),
            R"({"dataset_alias":"a","extra":1,"dataset_name":"Sales","dataset_category":"normal",)"
            R"("metric_terms":[],"dimension_terms":[],"select_column_terms":[],"name_conflict":true})");
  EXPECT_EQ(out[1]["name_conflict"], true);
  EXPECT_FALSE(out[2].contains("name_conflict"));
  EXPECT_FALSE(out[0].contains("description"));  // an absent description stays absent
  EXPECT_EQ(detail::_validate_cards(out), out);
}

// A null list becomes an empty one, and empty entries are kept. Anything but a list of UTF-8 texts
// raises a ValueError prefixed by invalid_cards: and ending with the path given.
TEST(AskpilotCardValidation, StringListHelper) {
  EXPECT_EQ(detail::_validate_string_list(nullptr, "x"), Json::array());
  EXPECT_EQ(detail::_validate_string_list(Json::array({"a", ""}), "x"), Json::array({"a", ""}));
  for (const Json& bad : {Json::array({1}), Json::array({"\xff"}), Json("a")}) {
    EXPECT_EQ(tests::error_of([&] { detail::_validate_string_list(bad, "card_3.metric_terms"); }),
              "ValueError:invalid_cards:card_3.metric_terms_must_be_string_list");
  }
}

}  // namespace
}  // namespace tessaro::askpilot
