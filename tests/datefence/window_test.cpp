// The window rules: request → window, label and default flag.

#include "test_util.h"

#include "tessaro/common/errors.h"
#include "tessaro/query/services/planner/datefence/datefence_examples.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace datefence_test;
namespace detail = tessaro::datefence::detail;

namespace examples = tessaro::datefence::examples;

// check calls _window directly, so only the window, label and default flag are compared here, not
// the comparison. An unbounded window shows as "null" through fmt_or_null.
void check(std::span<const examples::WindowExample> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " @ " + c.today);
    const auto w = detail::_window(tessaro::to_u32(c.query), day(c.today));
    EXPECT_EQ(fmt_or_null(w.start), c.start);
    EXPECT_EQ(fmt_or_null(w.end), c.end);
    EXPECT_EQ(w.label, c.label);
    EXPECT_EQ(w.is_default, c.is_default);
  }
}

TEST(DatefenceWindow, DefaultAndAllTime) { check(examples::DEFAULT_AND_ALL_TIME); }

TEST(DatefenceWindow, NegatedAllTimePhraseAsksForNoUnboundedWindow) {
  check(examples::NEGATED_ALL_TIME_PHRASES);
}

TEST(DatefenceWindow, ExplicitRanges) { check(examples::EXPLICIT_RANGES); }

TEST(DatefenceWindow, Quarters) { check(examples::QUARTERS); }

TEST(DatefenceWindow, NamedMonths) { check(examples::NAMED_MONTHS); }

TEST(DatefenceWindow, Years) { check(examples::YEARS); }

TEST(DatefenceWindow, LastN) { check(examples::LAST_N); }

TEST(DatefenceWindow, DaysAndWeeks) { check(examples::DAYS_AND_WEEKS); }

TEST(DatefenceWindow, Months) { check(examples::MONTHS); }

TEST(DatefenceWindow, RuleOrderDecides) { check(examples::RULE_ORDER); }

TEST(DatefenceWindow, NegatedPhrasesAreBlanked) { check(examples::NEGATED_PHRASES); }

// Returns piece concatenated times times; zero or a negative count gives an empty string.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Texts that once cost time quadratic in their length (every all-time phrase checked against
// the whole text before it; a year and a run of blanks tried split by split until the match
// limit refused the request) keep the answers their short forms get.
TEST(DatefenceWindow, LongRepetitiveTextsKeepTheirWindow) {
  struct Case {
    std::string query;
    const char* start;
    const char* end;
    const char* label;
  };
  const std::vector<Case> cases = {
      {repeat("不是全时段", 3000) + "近7天", "2026-05-14", "2026-05-20", "近7天（含今天）"},
      {repeat("不是全时段", 3000) + "全时段", "null", "null", examples::ALL_TIME_LABEL},
      {repeat("忽略全时段，", 2000) + "看上个月", "2026-04-01", "2026-04-30", "上月（自然月）"},
      // The last phrase reaches past the end of its span.
      {repeat("忽略全时段，", 2000) + "忽略一二三四五六七八九十一全时段", "null", "null",
       examples::ALL_TIME_LABEL},
      {"2026" + std::string(3000, ' ') + "的销量", "2026-04-21", "2026-05-20", examples::DEFAULT_LABEL},
      {"2026" + std::string(3000, ' ') + "Q1", "2026-01-01", "2026-03-31", "2026年第1季度"},
      {"2026" + std::string(3000, ' ') + "年" + std::string(3000, ' ') + "第二季度", "2026-04-01",
       "2026-06-30", "2026年第2季度"},
  };
  // Only the first 40 bytes go into the trace, because the queries run to thousands of characters.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 40));
    const auto w = detail::_window(tessaro::to_u32(c.query), day(TODAY));
    EXPECT_EQ(fmt_or_null(w.start), c.start);
    EXPECT_EQ(fmt_or_null(w.end), c.end);
    EXPECT_EQ(w.label, c.label);
  }
}

// Every query here pushes the start before year 1 or past int64 and must raise RangeError rather
// than wrap.
TEST(DatefenceWindow, DatesOutsideTheCalendarRaiseRangeError) {
  const Date today = day(TODAY);
  for (const char* query : {"近99999999天", "近3650000天", "近18446744073709551617天",
                            "近99999999999999999999999999周", "近9223372036854775807个月", "近1000000周"}) {
    EXPECT_THROW(detail::_window(tessaro::to_u32(query), today), tessaro::RangeError) << query;
  }
  // Each of these starts before year 1: 昨天 on 0001-01-01, 上个月 in January of year 1, 去年 in year 1,
  // and the default 30 days from 0001-01-10.
  EXPECT_THROW(detail::_window(U"昨天", day("0001-01-01")), tessaro::RangeError);
  EXPECT_THROW(detail::_window(U"上个月", day("0001-01-20")), tessaro::RangeError);
  EXPECT_THROW(detail::_window(U"去年", day("0001-05-20")), tessaro::RangeError);
  EXPECT_THROW(detail::_window(U"", day("0001-01-10")), tessaro::RangeError);
  // The furthest reachable start is still a date.
  const auto w = detail::_window(U"近739000天", day(TODAY));
  EXPECT_EQ(fmt_or_null(w.start), "0003-01-27");
}

}  // namespace
