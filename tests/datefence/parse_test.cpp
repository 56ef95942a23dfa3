// The date-window record: keys, default and unbounded windows, comparison periods, errors.

#include "test_util.h"

#include "tessaro/common/clock.h"
#include "tessaro/common/errors.h"
#include "tessaro/common/json.h"
#include "tessaro/query/services/planner/datefence/datefence_examples.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <span>
#include <string>
#include <vector>

namespace {

using namespace datefence_test;
using tessaro::Json;
using tessaro::datefence::parse;
using tessaro::datefence::ParseOptions;

// Fixing today keeps every result independent of the real clock. The default is the shared TODAY,
// 2026-05-20.
Json parse_on(const std::string& query, const char* today = TODAY) {
  return parse(query, ParseOptions{.today = day(today)});
}

// The record keeps keys in insertion order, and this test pins the exact order for the record and
// for its comparison object.
TEST(DatefenceParse, RecordHasTwelveKeysInOrder) {
  const Json record = parse_on("近7天环比");
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"start", "end", "unbounded", "label_zh", "timezone",
                                            "reference_date", "reference_year", "resolution_source",
                                            "year_source", "is_default", "matched", "comparison"}));
  std::vector<std::string> comparison_keys;
  for (const auto& item : record["comparison"].items()) comparison_keys.push_back(item.key());
  EXPECT_EQ(comparison_keys, (std::vector<std::string>{"type", "start", "end", "label_zh"}));
}

// With no time words the window is the 30 days ending today inclusive: 2026-05-20 back 29 days
// gives 2026-04-21. is_default is true, matched is false and comparison is null.
TEST(DatefenceParse, EmptyRequestGivesTheDefaultWindow) {
  const Json expected = {
      {"start", "2026-04-21"},
      {"end", "2026-05-20"},
      {"unbounded", false},
      {"label_zh", "默认近30天（含今天，未识别到明确时间表述）"},
      {"timezone", "Asia/Shanghai"},
      {"reference_date", "2026-05-20"},
      {"reference_year", 2026},
      {"resolution_source", "python_datetime_asia_shanghai"},
      {"year_source", "python_current_date"},
      {"is_default", true},
      {"matched", false},
      {"comparison", nullptr},
  };
  EXPECT_EQ(parse_on(""), expected);
}

// An all-time phrase gives null start and end with unbounded true. A comparison cue in the same
// query is then ignored.
TEST(DatefenceParse, UnboundedWindowGetsNoComparison) {
  const Json record = parse_on("历史以来 同比");
  EXPECT_TRUE(record["start"].is_null());
  EXPECT_TRUE(record["end"].is_null());
  EXPECT_EQ(record["unbounded"], true);
  EXPECT_EQ(record["is_default"], false);
  EXPECT_EQ(record["matched"], true);
  EXPECT_TRUE(record["comparison"].is_null());
}

// Any four-digit year anywhere in the text, even inside a model code, sets year_source to
// explicit_query, even though the window itself comes from 近7天.
TEST(DatefenceParse, YearSourceFollowsAnyYearInTheText) {
  EXPECT_EQ(parse_on("近7天 A2031型号")["year_source"], "explicit_query");
  EXPECT_EQ(parse_on("2025年")["year_source"], "explicit_query");
  EXPECT_EQ(parse_on("近7天")["year_source"], "python_current_date");
}

namespace examples = tessaro::datefence::examples;

// A null type in an example means the record's comparison must be null. Otherwise all four
// comparison fields must match.
void check(std::span<const examples::ComparisonExample> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " @ " + c.today);
    const Json record = parse_on(c.query, c.today);
    EXPECT_EQ(record["start"], c.start);
    EXPECT_EQ(record["end"], c.end);
    if (c.type == nullptr) {
      EXPECT_TRUE(record["comparison"].is_null()) << tessaro::write_json(record["comparison"]);
      continue;
    }
    const Json expected = {
        {"type", c.type}, {"start", c.cmp_start}, {"end", c.cmp_end}, {"label_zh", c.cmp_label}};
    EXPECT_EQ(record["comparison"], expected);
  }
}

TEST(DatefenceParse, PeriodOverPeriod) { check(examples::PERIOD_OVER_PERIOD); }

TEST(DatefenceParse, YearOverYear) { check(examples::YEAR_OVER_YEAR); }

TEST(DatefenceParse, ExplicitPeriodWinsOverShifts) { check(examples::EXPLICIT_PERIODS); }

TEST(DatefenceParse, ComparisonBeforeYearOneRaisesRangeError) {
  // 近739000天 alone starts in year 3, but 环比 shifts back another 739000 days, past year 1. The same
  // limit hits 同比 and 环比 near year 1. On 0001-02-15, 本月环比 still reaches exactly 0001-01-01.
  EXPECT_THROW(parse_on("近739000天环比"), tessaro::RangeError);
  EXPECT_NO_THROW(parse_on("近739000天"));
  EXPECT_THROW(parse_on("本月同比", "0001-06-15"), tessaro::RangeError);
  EXPECT_THROW(parse_on("本月环比", "0001-01-15"), tessaro::RangeError);
  EXPECT_THROW(parse_on("今天环比", "0001-01-01"), tessaro::RangeError);
  const Json record = parse_on("本月环比", "0001-02-15");
  EXPECT_EQ(record["comparison"]["start"], "0001-01-01");
}

TEST(DatefenceParse, BadInput) {
  // Invalid or truncated UTF-8 and an impossible today raise ValueError. A today in year 0 or
  // 10000, and a count that overflows int64 or reaches before year 1, raise RangeError.
  EXPECT_THROW(parse("近7天\xff"), tessaro::ValueError);
  EXPECT_THROW(parse(std::string("\xe8\xbf", 2)), tessaro::ValueError);
  using namespace std::chrono;
  EXPECT_THROW(parse("", ParseOptions{.today = year{2026} / 2 / 30}), tessaro::ValueError);
  EXPECT_THROW(parse("", ParseOptions{.today = year{10000} / 1 / 1}), tessaro::RangeError);
  EXPECT_THROW(parse("", ParseOptions{.today = year{0} / 6 / 1}), tessaro::RangeError);
  EXPECT_THROW(parse_on("近18446744073709551617天"), tessaro::RangeError);
  EXPECT_THROW(parse_on("近99999999天"), tessaro::RangeError);
  // A NUL inside the text is an ordinary character.
  EXPECT_EQ(parse_on(std::string("近7天\0环比", sizeof("近7天\0环比") - 1))["label_zh"], "近7天（含今天）");
}

// The ScopedClock counts each read. Passing today must leave the count at zero while still driving
// the reference fields.
TEST(DatefenceParse, GivenTodayDoesNotReadTheClock) {
  int reads = 0;
  const tessaro::clock::ScopedClock clock([&reads] {
    ++reads;
    return tessaro::clock::TimePoint{};
  });
  const Json record = parse_on("今天", "2031-07-04");
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(record["reference_date"], "2031-07-04");
  EXPECT_EQ(record["reference_year"], 2031);
  EXPECT_EQ(record["start"], "2031-07-04");
}

// Each call builds its own record, so changing one returned record leaves later results untouched.
TEST(DatefenceParse, EachCallReturnsANewRecord) {
  Json first = parse_on("本月");
  first["start"] = "changed";
  EXPECT_EQ(parse_on("本月")["start"], "2026-05-01");
}

}  // namespace
