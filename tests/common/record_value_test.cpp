/*
 * Checks the record helpers and the value conversions. The record helpers tell an absent member
 * from a null or empty one. The conversions follow the host language: truthiness, the text_form
 * print style, and to_integer with its truncation, string reading and error kinds.
 */
#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/value.h"
#include "tests/support/errors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace tessaro {
namespace {

// member_or gives the default only for an absent key, so a null stays null. member_is_missing
// counts both absent and null as missing, but not "". has_member and find_member answer "no" for
// non-objects instead of throwing.
TEST(Record, AbsentNullAndEmptyAreToldApart) {
  const Json row = {{"present", "x"}, {"null", nullptr}, {"empty", ""}};
  EXPECT_EQ(member_or(row, "absent", "d"), Json("d"));
  EXPECT_TRUE(member_or(row, "null", "d").is_null());
  EXPECT_EQ(member_or(row, "empty", "d"), Json(""));
  EXPECT_TRUE(member_or_null(row, "absent").is_null());
  EXPECT_TRUE(member_is_missing(row, "absent"));
  EXPECT_TRUE(member_is_missing(row, "null"));
  EXPECT_FALSE(member_is_missing(row, "empty"));
  EXPECT_TRUE(has_member(row, "null"));
  EXPECT_FALSE(has_member(Json::array(), "x"));
  EXPECT_EQ(find_member(Json("text"), "x"), nullptr);
  EXPECT_TRUE(require_member(row, "null").is_null());
  try {
    require_member(row, "absent");
    FAIL();
  } catch (const KeyError& e) {
    // The KeyError message is the bare key, with kind "KeyError".
    EXPECT_STREQ(e.what(), "absent");
    EXPECT_EQ(e.kind(), "KeyError");
  }
}

TEST(Record, EmptyValuesAndIntegers) {
  // Empty means null, "", [] or {}. Zero, false, a space and a list holding null are not empty.
  for (const Json& v : {Json(), Json(""), Json::array(), Json::object()}) EXPECT_TRUE(is_empty_value(v)) << v;
  for (const Json& v : {Json(0), Json(false), Json(" "), Json::array({nullptr})}) {
    EXPECT_FALSE(is_empty_value(v)) << v;
  }
  EXPECT_TRUE(is_integer(Json(3)));
  // Booleans and whole-valued floats such as 3.0 do not count as integers.
  EXPECT_FALSE(is_integer(Json(true)));
  EXPECT_FALSE(is_integer(Json(3.0)));
}

TEST(Value, TruthinessFollowsTheHostLanguage) {
  // "0" is true as a non-empty string, and NaN is true because it is not zero.
  const std::pair<Json, bool> cases[] = {
      {Json(), false},
      {Json(false), false},
      {Json(0), false},
      {Json(0.0), false},
      {Json(""), false},
      {Json::array(), false},
      {Json::object(), false},
      {Json("0"), true},
      {Json(-1), true},
      {Json(0.5), true},
      {Json(true), true},
      {Json::array({0}), true},
      {Json(std::nan("")), true},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(truthy(value), expected) << value;
}

TEST(Value, TextFormFollowsTheHostLanguage) {
  // At top level a string prints bare; inside a container it is quoted. It switches to double
  // quotes when it holds an apostrophe, as with "it's". Null and booleans print as None, True and
  // False.
  const std::pair<Json, const char*> cases[] = {
      {Json(), "None"},
      {Json(true), "True"},
      {Json(false), "False"},
      {Json(12), "12"},
      {Json(-7), "-7"},
      {Json(1.0), "1.0"},
      {Json(1e16), "1e+16"},
      {Json("文本"), "文本"},
      {Json::array({"a", 1, nullptr, true}), "['a', 1, None, True]"},
      {Json::object({{"k", "it's"}, {"n", Json::array()}}), "{'k': \"it's\", 'n': []}"},
      {Json("a\nb"), "a\nb"},
      {Json::array({"a\nb\\"}), "['a\\nb\\\\']"},
      // Inside a list, characters the host does not print are escaped by their code point:
      // non-ASCII white space, separators, controls, format and private-use characters.
      {Json::array({"a\u00a0b\u3000c\u2028\u0085"}), "['a\\xa0b\\u3000c\\u2028\\x85']"},
      {Json::array({"\x01\x7f\u200b\ue000\U000F0000"}), "['\\x01\\x7f\\u200b\\ue000\\U000f0000']"},
      {Json::array({"中 文é😀\t"}), "['中 文é😀\\t']"},
      {Json::object({{"\u3000", "x"}}), "{'\\u3000': 'x'}"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(text_form(value), expected) << value;
}

TEST(Value, IntegerConversionTruncates) {
  // Floats truncate toward zero, so 3.9 gives 3 and -3.9 gives -3. Strings may carry surrounding
  // white space (U+3000 included), a sign, single underscores between digits and full-width
  // digits.
  const std::pair<Json, std::int64_t> cases[] = {
      {Json(3), 3},
      {Json(3.9), 3},
      {Json(-3.9), -3},
      {Json(true), 1},
      {Json(false), 0},
      {Json(" 42 "), 42},
      {Json("-17"), -17},
      {Json("+5"), 5},
      {Json("1_000"), 1000},
      {Json("４２"), 42},
      {Json("\u3000"
            "7\u3000"),
       7},
      {Json("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(to_integer(value), expected) << value;
}

TEST(Value, IntegerConversionErrors) {
  // Refused text: letters, empty, doubled, leading or trailing underscores, a decimal point and a
  // bare sign.
  for (const Json& bad :
       {Json("x"), Json(""), Json("1__0"), Json("_1"), Json("1_"), Json("1.5"), Json("+")}) {
    EXPECT_THROW(to_integer(bad), ValueError) << bad;
  }
  EXPECT_THROW(to_integer(Json(std::nan(""))), ValueError);
  EXPECT_THROW(to_integer(Json(std::numeric_limits<double>::infinity())), RangeError);
  // 1e19 and the text 9223372036854775808 are just past the int64 maximum, so they are range
  // errors, not value errors.
  EXPECT_THROW(to_integer(Json(1e19)), RangeError);
  EXPECT_THROW(to_integer(Json("9223372036854775808")), RangeError);
  // With a field name, a null is a TypeError named after the field: "limit" gives
  // limit_must_be_integer.
  EXPECT_EQ(tests::error_of([&] { to_integer(Json(), "limit"); }), "TypeError:limit_must_be_integer");
  EXPECT_THROW(to_integer(Json::array()), TypeError);
}

}  // namespace
}  // namespace tessaro
