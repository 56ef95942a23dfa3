// The date-window record: keys, default and unbounded windows, comparison periods, errors.

#include "test_util.h"

#include "tessaro/common/clock.h"
#include "tessaro/common/errors.h"
#include "tessaro/common/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using namespace datefence_test;
using tessaro::Json;
using tessaro::datefence::parse;
using tessaro::datefence::ParseOptions;

Json parse_on(const std::string& query, const char* today = TODAY) {
  return parse(query, ParseOptions{.today = day(today)});
}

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

TEST(DatefenceParse, UnboundedWindowGetsNoComparison) {
  const Json record = parse_on("历史以来 同比");
  EXPECT_TRUE(record["start"].is_null());
  EXPECT_TRUE(record["end"].is_null());
  EXPECT_EQ(record["unbounded"], true);
  EXPECT_EQ(record["is_default"], false);
  EXPECT_EQ(record["matched"], true);
  EXPECT_TRUE(record["comparison"].is_null());
}

TEST(DatefenceParse, YearSourceFollowsAnyYearInTheText) {
  EXPECT_EQ(parse_on("近7天 A2031型号")["year_source"], "explicit_query");
  EXPECT_EQ(parse_on("2025年")["year_source"], "explicit_query");
  EXPECT_EQ(parse_on("近7天")["year_source"], "python_current_date");
}

struct ComparisonCase {
  const char* query;
  const char* start;  // window
  const char* end;
  const char* type;  // nullptr: no comparison
  const char* cmp_start = nullptr;
  const char* cmp_end = nullptr;
  const char* cmp_label = nullptr;
  const char* today = TODAY;
};

void check(const std::vector<ComparisonCase>& cases) {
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

TEST(DatefenceParse, PeriodOverPeriod) {
  check({
      {"近7天环比", "2026-05-14", "2026-05-20", "period_over_period", "2026-05-07", "2026-05-13",
       "环比（上一个等长7天周期）"},
      {"上个月环比", "2026-04-01", "2026-04-30", "period_over_period", "2026-03-01", "2026-03-31",
       "环比（上一个自然月）"},
      {"本月环比", "2026-05-01", "2026-05-31", "period_over_period", "2026-04-01", "2026-04-30",
       "环比（上一个自然月）"},
      {"2026-03-01至2026-03-31环比", "2026-03-01", "2026-03-31", "period_over_period", "2026-02-01",
       "2026-02-28", "环比（上一个自然月）"},
      {"2026-05-01至2026-05-15环比", "2026-05-01", "2026-05-15", "period_over_period", "2026-04-16",
       "2026-04-30", "环比（上一个等长15天周期）"},
      {"昨天环比", "2026-05-19", "2026-05-19", "period_over_period", "2026-05-18", "2026-05-18",
       "环比（上一个等长1天周期）"},
      {"近30天较上期", "2026-04-21", "2026-05-20", "period_over_period", "2026-03-22", "2026-04-20",
       "环比（上一个等长30天周期）"},
      {"2024年2月前一周期", "2024-02-01", "2024-02-29", "period_over_period", "2024-01-01", "2024-01-31",
       "环比（上一个自然月）"},
      // The cue is read on the text as passed, negated or not.
      {"近7天 不要环比", "2026-05-14", "2026-05-20", "period_over_period", "2026-05-07", "2026-05-13",
       "环比（上一个等长7天周期）"},
      // 上周期 is a period-over-period cue beside this month.
      {"本月与上周期对比", "2026-05-01", "2026-05-31", "period_over_period", "2026-04-01", "2026-04-30",
       "环比（上一个自然月）"},
      {"上上个月环比", "2026-03-01", "2026-03-31", "period_over_period", "2026-02-01", "2026-02-28",
       "环比（上一个自然月）"},
      {"近十四天环比", "2026-05-07", "2026-05-20", "period_over_period", "2026-04-23", "2026-05-06",
       "环比（上一个等长14天周期）"},
      {"近7天", "2026-05-14", "2026-05-20", nullptr},
  });
}

TEST(DatefenceParse, YearOverYear) {
  check({
      {"2024年2月同比", "2024-02-01", "2024-02-29", "yoy", "2023-02-01", "2023-02-28", "同比（去年同期）"},
      {"2025年2月同比", "2025-02-01", "2025-02-28", "yoy", "2024-02-01", "2024-02-28", "同比（去年同期）"},
      {"近7天同比环比", "2026-05-14", "2026-05-20", "yoy", "2025-05-14", "2025-05-20", "同比（去年同期）"},
      // 去年同期 and 上年同期 ask for the comparison and leave the window alone.
      {"近30天同比去年同期", "2026-04-21", "2026-05-20", "yoy", "2025-04-21", "2025-05-20",
       "同比（去年同期）"},
      {"本月同比去年同期", "2026-05-01", "2026-05-31", "yoy", "2025-05-01", "2025-05-31", "同比（去年同期）"},
      {"本月对比上年同期", "2026-05-01", "2026-05-31", "yoy", "2025-05-01", "2025-05-31", "同比（去年同期）"},
      {"去年同期", "2026-04-21", "2026-05-20", "yoy", "2025-04-21", "2025-05-20", "同比（去年同期）"},
      {"去年3月同比", "2025-03-01", "2025-03-31", "yoy", "2024-03-01", "2024-03-31", "同比（去年同期）"},
  });
}

TEST(DatefenceParse, ExplicitPeriodWinsOverShifts) {
  check({
      {"2026年5月与2026年4月对比 环比", "2026-05-01", "2026-05-31", "explicit_period", "2026-04-01",
       "2026-04-30", "显式对比自然月"},
      {"对比6月(2026-06-01~2026-06-30)与5月(2026-05-01~2026-05-31)", "2026-06-01", "2026-06-30",
       "explicit_period", "2026-05-01", "2026-05-31", "显式对比周期"},
      {"2026年5月与去年5月对比", "2026-05-01", "2026-05-31", "explicit_period", "2025-05-01", "2025-05-31",
       "显式对比自然月"},
      // The only period after the cue is the window itself: the shift rules decide.
      {"2026年5月与2026年5月同比", "2026-05-01", "2026-05-31", "yoy", "2025-05-01", "2025-05-31",
       "同比（去年同期）"},
      {"本月较上月", "2026-05-01", "2026-05-31", "period_over_period", "2026-04-01", "2026-04-30",
       "环比（上一个自然月）"},
  });
}

TEST(DatefenceParse, ComparisonBeforeYearOneRaisesRangeError) {
  EXPECT_THROW(parse_on("近739000天环比"), tessaro::RangeError);
  EXPECT_NO_THROW(parse_on("近739000天"));
  EXPECT_THROW(parse_on("本月同比", "0001-06-15"), tessaro::RangeError);
  EXPECT_THROW(parse_on("本月环比", "0001-01-15"), tessaro::RangeError);
  EXPECT_THROW(parse_on("今天环比", "0001-01-01"), tessaro::RangeError);
  const Json record = parse_on("本月环比", "0001-02-15");
  EXPECT_EQ(record["comparison"]["start"], "0001-01-01");
}

TEST(DatefenceParse, BadInput) {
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

TEST(DatefenceParse, EachCallReturnsANewRecord) {
  Json first = parse_on("本月");
  first["start"] = "changed";
  EXPECT_EQ(parse_on("本月")["start"], "2026-05-01");
}

}  // namespace
