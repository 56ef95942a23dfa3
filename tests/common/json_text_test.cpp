/*
 * Fixes the JSON text rules of the writers and readers. Floats print as the shortest round-trip
 * form. Four layouts exist, non-ASCII text is written raw, and key sorting follows code points.
 * NaN and the infinities are written except in the canonical sorted_compact form. The readers keep
 * key order, keep the first place but the last value of a repeated key, and allow only white space
 * after the value. They cap nesting at MAX_JSON_DEPTH and report every refusal as a ValueError
 * starting with invalid_json. parse_json_allowing_non_finite also reads bare NaN and Infinity as
 * numbers.
 */
#include "tessaro/common/errors.h"
#include "tessaro/common/json.h"
#include "tests/support/errors.h"
#include "tests/support/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace tessaro {
namespace {

struct FloatCase {
  double value;
  const char* text;
};

TEST(JsonText, FloatsAreWrittenAsTheShortestRepr) {
  // Plain digits with ".0" are kept up to 1e15, and 1e16 switches to an exponent. 0.0001 stays
  // decimal but 0.00001 becomes 1e-05. Exponents carry a sign and at least two digits.
  const FloatCase cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-05, "1.5e-05"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {100.0, "100.0"},
      {12345.678, "12345.678"},
  };
  for (const auto& c : cases) {
    // A Json built from a double stays a float, so 1.0 prints as "1.0", not "1".
    EXPECT_EQ(write_json(Json(c.value)), c.text) << c.text;
  }
}

TEST(JsonText, TheFourFormsLayOutMembersAsDocumented) {
  // Members are inserted as b, a, c, d, e. compact and spaced keep that order, and sorted_compact
  // sorts at every level, including y before z inside e.
  Json record = Json::object();
  record["b"] = 1;
  record["a"] = Json::array({true, nullptr, "x"});
  record["c"] = Json::object();
  record["d"] = Json::array();
  record["e"] = Json::object({{"z", 1}, {"y", Json::array({1})}});

  EXPECT_EQ(write_json(record, JsonForm::compact),
            R"({"b":1,"a":[true,null,"x"],"c":{},"d":[],"e":{"z":1,"y":[1]}})");
  EXPECT_EQ(write_json(record, JsonForm::spaced),
            R"({"b": 1, "a": [true, null, "x"], "c": {}, "d": [], "e": {"z": 1, "y": [1]}})");
  EXPECT_EQ(write_json(record, JsonForm::sorted_compact),
            R"({"a":[true,null,"x"],"b":1,"c":{},"d":[],"e":{"y":[1],"z":1}})");
  // indented uses one space per level and leaves empty containers as {} and [].
  EXPECT_EQ(write_json(record, JsonForm::indented),
            "{\n \"b\": 1,\n \"a\": [\n  true,\n  null,\n  \"x\"\n ],\n \"c\": {},\n \"d\": [],\n"
            " \"e\": {\n  \"z\": 1,\n  \"y\": [\n   1\n  ]\n }\n}");
  // compact_json_size must equal the length in bytes of the compact text.
  EXPECT_EQ(compact_json_size(record), write_json(record).size());
}

TEST(JsonText, NonAsciiIsWrittenAsItIsAndControlsAreEscaped) {
  const Json text = "近7天\"\\\n\t\x01\x1f\x7f\u2028";
  // Only characters below 0x20, the quote and the backslash are escaped; DEL and U+2028 are
  // written raw.
  EXPECT_EQ(write_json(text), "\"近7天\\\"\\\\\\n\\t\\u0001\\u001f\x7f\u2028\"");
  // 5 bytes: three UTF-8 bytes for the character plus two quotes.
  EXPECT_EQ(compact_json_size(Json("近")), 5u);
}

TEST(JsonText, SortedKeysFollowCodePointOrder) {
  Json record = Json::object();
  record["中"] = 1;
  record["Z"] = 2;
  record["a"] = 3;
  record["é"] = 4;
  // Code point order puts Z (0x5A) before a (0x61) and é (U+00E9) before 中 (U+4E2D).
  EXPECT_EQ(write_json(record, JsonForm::sorted_compact), R"({"Z":2,"a":3,"é":4,"中":1})");
}

TEST(JsonText, NonFiniteFloatsAreWrittenExceptInTheCanonicalForm) {
  const Json values = Json::array(
      {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()});
  EXPECT_EQ(write_json(values, JsonForm::spaced), "[NaN, Infinity, -Infinity]");
  EXPECT_EQ(write_json(values), "[NaN,Infinity,-Infinity]");
  // The canonical form refuses non-finite numbers instead of writing words that standard JSON
  // lacks.
  EXPECT_THROW(write_json(values, JsonForm::sorted_compact), ValueError);
}

TEST(JsonText, InvalidUtf8IsRefused) {
  // Invalid UTF-8 is refused in string values and in keys, by the writer and by the size count
  // alike.
  EXPECT_THROW(write_json(Json(std::string("\xff"))), ValueError);
  Json record = Json::object();
  record[std::string("\xc3")] = 1;
  EXPECT_THROW(compact_json_size(record), ValueError);
}

TEST(JsonText, LargeIntegersKeepTheirDigits) {
  // Both extremes keep every digit, so integers are not passed through a double.
  EXPECT_EQ(write_json(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(write_json(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
}

TEST(JsonText, ParseKeepsKeyOrderAndRejectsMalformedText) {
  const Json parsed = parse_json(R"({"z":1,"a":{"y":2,"b":3}})");
  EXPECT_EQ(write_json(parsed), R"({"z":1,"a":{"y":2,"b":3}})");
  // A number too large for a double is malformed text too, not an escaping library error.
  for (const char* text : {"{", "1e400", "[-1e999]"}) {
    try {
      parse_json(text);
      FAIL() << "no error for " << text;
    } catch (const ValueError& e) {
      // Only the prefix is fixed; the rest of the message may vary by input.
      EXPECT_EQ(std::string(e.what()).rfind("invalid_json", 0), 0u) << text;
    }
  }
}

// The reader stops at nothing but the end of the text: a NUL byte is no end of input, and
// nothing but JSON white space may follow the value.
TEST(JsonText, OnlyWhiteSpaceMayFollowTheValue) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"[1]\0garbage"s, false},  {"[1]\0"s, false},        {"{}\0{}"s, false}, {"[NaN]\0junk"s, false},
      {"\0[1]"s, false},         {"[1] x"s, false},        {"[1]\f"s, false},  {"[1] \n"s, true},
      {" \t\r\n[1]\r\n"s, true}, {"\"a\\u0000b\""s, true},
  };
  for (const auto& c : cases) {
    // Both readers apply the same rule for what may follow the value.
    for (const auto reader : {&parse_json, &parse_json_allowing_non_finite}) {
      // error_of gives "Kind:message", or "" when nothing was thrown.
      const std::string error = tests::error_of([&] { (void)reader(c.text); });
      if (c.accepted) {
        EXPECT_EQ(error, "") << testing::PrintToString(c.text);
      } else {
        EXPECT_TRUE(error.starts_with("ValueError:invalid_json"))
            << testing::PrintToString(c.text) << " " << error;
      }
    }
  }
  // The escape becomes a real NUL, so the string has three characters.
  EXPECT_EQ(parse_json("\"a\\u0000b\""), Json("a\0b"s));
}

// A file's bytes are read as the host reads a file: UTF-8 text first, then its reader, which
// takes a byte-order mark for a character before the value.
TEST(JsonText, FileBytesMustBeUtf8JsonWithoutAByteOrderMark) {
  // The file reader accepts bare NaN and non-ASCII text.
  EXPECT_EQ(decode_json_file(R"({"a": NaN, "b": "咖啡"})").at("b"), "咖啡");
  EXPECT_TRUE(std::isnan(decode_json_file("[NaN]").at(0).get<double>()));
  // A bad byte is reported as invalid_utf8, not invalid_json.
  EXPECT_EQ(tests::error_of([] { (void)decode_json_file("{\"a\": \"\xff\"}"); }), "ValueError:invalid_utf8");
  // A byte-order mark is refused both before and after the value.
  for (const std::string text : {"\xEF\xBB\xBF{}", "\xEF\xBB\xBF[NaN]", "{} \xEF\xBB\xBF"}) {
    EXPECT_TRUE(tests::error_of([&] { (void)decode_json_file(text); }).starts_with("ValueError:invalid_json"))
        << testing::PrintToString(text);
  }
}

// The reader builds values as the library's own reader would, wide records included: keys in
// the order of the text, a repeated key in its first place with its last value.
TEST(JsonText, RecordsReadAsTheLibraryReadsThem) {
  // A thousand members, then repeats of k0 and a nested k500, check that repeated keys behave the
  // same in a wide record.
  std::string wide = "{";
  for (int i = 0; i < 1000; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  wide += R"("k0":"again","k500":{"x":[1,{"k0":2,"k0":3}]},"last":null})";
  for (const std::string& text :
       {std::string(R"({"b":1,"a":2,"b":3})"), std::string(R"({"a":{"x":1},"c":[],"a":[2,{"y":{},"y":[]}]})"),
        std::string(R"([{"z":1,"y":2,"x":3,"w":4,"v":5,"u":6,"t":7,"s":8,"r":9,"z":0}])"), wide}) {
    const Json read = parse_json(text);
    // The expected value comes from the library's own Json::parse, so the two readers must agree
    // in value and in written order.
    const Json expected = Json::parse(text);
    EXPECT_EQ(read, expected) << text.substr(0, 60);
    EXPECT_EQ(write_json(read), write_json(expected)) << text.substr(0, 60);
  }
  // b keeps its first place but takes its last value, 3.
  EXPECT_EQ(write_json(parse_json(R"({"b":1,"a":2,"b":3})")), R"({"b":3,"a":2})");
}

using tessaro::tests::nested_lists;

TEST(JsonText, NestingDepthCountsListsAndRecords) {
  // A scalar has depth 0. Each list or record adds one: [1,{"a":[2]},[]] reaches 3 through the
  // inner [2], and {"a":{},"b":[[[]]]} reaches 4.
  EXPECT_EQ(json_nesting_depth(Json("x")), 0u);
  EXPECT_EQ(json_nesting_depth(Json::array()), 1u);
  EXPECT_EQ(json_nesting_depth(parse_json(R"([1,{"a":[2]},[]])")), 3u);
  EXPECT_EQ(json_nesting_depth(parse_json(R"({"a":{},"b":[[[]]]})")), 4u);
  // Stops counting once past the limit.
  EXPECT_EQ(json_nesting_depth(nested_lists(40), 10), 11u);
}

TEST(JsonText, DepthAtTheBoundPassesAndOneMoreIsRefusedByName) {
  EXPECT_NO_THROW(require_json_depth(nested_lists(MAX_JSON_DEPTH), "params"));
  // The error is built from the given name, so "params" gives params_too_deep.
  EXPECT_EQ(tests::error_of([&] { require_json_depth(nested_lists(MAX_JSON_DEPTH + 1), "params"); }),
            "ValueError:params_too_deep");
}

TEST(JsonText, ParseRefusesWhatCannotBeReadWithItsOwnError) {
  const std::string deep_ok = std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']');
  // Exactly MAX_JSON_DEPTH levels are accepted.
  EXPECT_EQ(json_nesting_depth(parse_json(deep_ok)), MAX_JSON_DEPTH);
  // Brackets inside strings do not count.
  EXPECT_NO_THROW(parse_json(R"({"a":")" + std::string(2000, '[') + R"(\"["})"));
  const std::string too_deep = std::string(MAX_JSON_DEPTH + 1, '[') + std::string(MAX_JSON_DEPTH + 1, ']');
  const std::string very_deep = std::string(60'000, '[');
  // One level too deep, 60,000 unclosed brackets, numbers that overflow a double and a bad UTF-8
  // byte are all refused with the same invalid_json prefix.
  for (const std::string& text :
       {too_deep, very_deep, std::string("1e999"), std::string(R"({"fingerprint":1e400})"),
        std::string("-1e400"), std::string("\"\xff\"")}) {
    try {
      parse_json(text);
      ADD_FAILURE() << text.substr(0, 40);
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("invalid_json", 0), 0u) << e.what();
    }
  }
}

TEST(JsonText, TheHostDialectReadsBareNonFiniteWordsAsNumbers) {
  // The words are read only as bare values. "NaN" inside a string, even after an escaped quote as
  // in "c", stays text.
  const Json read = parse_json_allowing_non_finite(
      R"({"a": [NaN, Infinity, -Infinity], "b": "NaN", "c": "x\" NaN", "d": 1.5})");
  const auto& a = read["a"];
  EXPECT_TRUE(std::isnan(a[0].get<double>()));
  EXPECT_EQ(a[1].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(a[2].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(read["b"], "NaN");
  EXPECT_EQ(read["c"], "x\" NaN");
  EXPECT_EQ(read["d"], 1.5);
  // Without the words, the result equals the strict reader's.
  EXPECT_EQ(parse_json_allowing_non_finite(R"({"z": 1, "a": 2})"), parse_json(R"({"z": 1, "a": 2})"));
  // A string made of a NUL and tag-like text is kept as a string, and the bare NaN beside it still
  // reads as a number.
  const Json other_tag = parse_json_allowing_non_finite(R"(["\u0000tessaro-non-finite-1:NaN", NaN])");
  EXPECT_EQ(other_tag[0], std::string(1, '\0') + "tessaro-non-finite-1:NaN");
  EXPECT_TRUE(std::isnan(other_tag[1].get<double>()));
  // Strings spelling several tags out, and near misses of one, are read back as they stand.
  const Json many_tags = parse_json_allowing_non_finite(
      R"(["\u0000tessaro-non-finite-0:a", "\u0000tessaro-non-finite-1:b", "\u0000tessaro-non-finite-2", Infinity])");
  EXPECT_EQ(many_tags[0], std::string(1, '\0') + "tessaro-non-finite-0:a");
  EXPECT_EQ(many_tags[1], std::string(1, '\0') + "tessaro-non-finite-1:b");
  EXPECT_EQ(many_tags[2], std::string(1, '\0') + "tessaro-non-finite-2");
  EXPECT_EQ(many_tags[3].get<double>(), std::numeric_limits<double>::infinity());
  // Anything else the strict reader refuses stays refused, with the strict reader's error: the
  // words only as whole values, never as keys, and no string stands in for them.
  for (const std::string text : {"{NaN: 1}", "[NaNa]", "[-NaN]", "[nan]", "[NaN,]",
                                 R"(["\u0000\u0074essaro-non-finite-0:NaN", NaN])"}) {
    // If the strict reader did not throw, strict stays empty, and the comparison below still
    // requires the same text.
    std::string strict;
    try {
      parse_json(text);
    } catch (const ValueError& e) {
      strict = e.what();
    }
    try {
      parse_json_allowing_non_finite(text);
      ADD_FAILURE() << text;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), strict) << text;
    }
  }
}

}  // namespace
}  // namespace tessaro
