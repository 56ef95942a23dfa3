// Calendar helpers, the numeral table and the module's patterns.

#include "test_util.h"

#include "tessaro/common/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace datefence_test;
namespace detail = tessaro::datefence::detail;
using tessaro::to_u32;

// all_patterns must yield exactly 25 compiled expressions. The group_count check only touches each
// one, and a failing check prints that pattern's source text.
TEST(DatefencePatterns, EveryPatternCompiles) {
  const auto patterns = detail::all_patterns();
  EXPECT_EQ(patterns.size(), 25u);
  for (const auto* re : patterns) EXPECT_GE(re->group_count(), 0) << re->pattern();
}

// Each text names one alternative of a guarded pattern, so that every alternative is tried.
constexpr const char* EVERY_ALTERNATIVE[] = {
    // all-time phrases
    "历史以来",
    "有史以来",
    "所有时间",
    "全部时间",
    "全时段",
    "全部历史",
    "历史全量",
    "全量历史",
    "不限时间",
    "不限日期",
    "不卡时间",
    "不卡日期",
    "不添加任何时间",
    "不加日期",
    "不需要任何日期筛选",
    // negation words
    "拒绝",
    "排除",
    "不要",
    "不用",
    "不加",
    "不添加",
    "不需要",
    "不按",
    "不含",
    "不带",
    "不分",
    "不显示",
    "不展示",
    "无需",
    "禁止",
    "别用",
    "别加",
    "忽略",
    "去掉",
    "去除",
    "非",
    "勿",
    // range connectors
    "2026-1-1至1-2",
    "2026-1-1到1-2",
    "2026-1-1~1-2",
    "2026-1-1～1-2",
    "2026-1-1—1-2",
    "2026-1-1–1-2",
    "2026年1月1日 至 2026年1月2日",
    // quarters
    "2026Q1",
    "2026 q2",
    "2026年第一季度",
    "2026第4季度",
    "本季度",
    "本季",
    "这个季度",
    "上季度",
    "上个季度",
    "上一季度",
    // months
    "6月",
    "2026年6月份",
    "本月",
    "这个月",
    "上月",
    "上个月",
    "上上月",
    // years
    "2026年",
    "2026年全年",
    "今年",
    "本年",
    "去年",
    "上年",
    "2031",
    // last N
    "近7天",
    "最近两周",
    "近 3 个月",
    "近7DAYS",
    "最近1日",
    "近 7 tian",
    "近2day",
    // days and weeks
    "昨天",
    "昨日",
    "今天",
    "今日",
    "当天",
    "本周",
    "这周",
    "上周",
    // comparison cues
    "对比",
    "对比期",
    "比较",
    "与",
    "较",
    "vs",
    "VS.",
    "Vs",
    "同比",
    "去年同期",
    "上年同期",
    "环比",
    "上一个",
    "上期",
    "前周期",
    "前一周期",
    "较上",
    "与上",
    "对比上",
};

// Two rules are checked for every guarded pattern. Any text it matches must also contain at least
// one of that pattern's cue bits, and at least one text must match it. So EVERY_ALTERNATIVE
// together with both example tables has to keep reaching every pattern.
TEST(DatefencePatterns, GuardedPatternsMatchOnlyTextsHoldingTheirCues) {
  namespace examples = tessaro::datefence::examples;
  // The text list is the hand-written alternatives followed by each query of the window and
  // comparison example tables.
  std::vector<std::string> texts(std::begin(EVERY_ALTERNATIVE), std::end(EVERY_ALTERNATIVE));
  for (const auto& group : examples::WINDOW_EXAMPLES) {
    for (const auto& example : group) texts.emplace_back(example.query);
  }
  for (const auto& group : examples::COMPARISON_EXAMPLES) {
    for (const auto& example : group) texts.emplace_back(example.query);
  }
  const auto patterns = detail::guarded_patterns();
  // matched runs parallel to patterns and counts, per pattern index, how many texts it found.
  std::vector<int> matched(patterns.size());
  for (const auto& text : texts) {
    const std::u32string subject = to_u32(text);
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      if (!patterns[i].pattern().search(subject)) continue;
      ++matched[i];
      // cues_in gives a bit mask of the cues present in the text. An AND of zero means the pattern
      // matched a text that holds none of the cues it is listed under.
      EXPECT_NE(detail::cues_in(subject) & patterns[i].cues, 0u)
          << patterns[i].pattern().pattern() << " in " << text;
    }
  }
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    // A zero count means no text exercises that pattern any more. Add a text naming its
    // alternative to EVERY_ALTERNATIVE.
    EXPECT_GT(matched[i], 0) << "no text tries " << patterns[i].pattern().pattern();
  }
}

// _num reads plain digit runs, with leading zeros dropped and fullwidth digits accepted. It also
// reads table numerals and compound numerals such as 十四, 二十五 and 九十九. 一 or 两 as the tens digit, 两
// as the units digit, a doubled 十, an extra trailing digit, two bare digits, 一百, a trailing
// non-numeral and the empty string all give nullopt.
TEST(DatefenceNum, DigitsAndWholeNumerals) {
  struct Case {
    std::u32string text;
    std::optional<std::int64_t> value;
  };
  const std::vector<Case> cases = {
      {U"7", 7},
      {U"30", 30},
      {U"0", 0},
      {U"007", 7},
      {U"７", 7},
      {U"十五", 15},
      {U"两", 2},
      {U"十", 10},
      {U"二十", 20},
      {U"九十", 90},
      {U"", std::nullopt},
      {U"一百", std::nullopt},
      {U"7天", std::nullopt},
      // Compound numerals from 十一 to 九十九 are read, not only the table's entries.
      {U"十四", 14},
      {U"十二", 12},
      {U"二十五", 25},
      {U"四十", 40},
      {U"九十九", 99},
      {U"十一", 11},
      {U"一十", std::nullopt},
      {U"两十", std::nullopt},
      {U"十十", std::nullopt},
      {U"二十五五", std::nullopt},
      {U"十两", std::nullopt},
      {U"五五", std::nullopt},
  };
  for (const auto& c : cases) {
    // The message prints the failing text in UTF-8, since a u32string cannot be streamed directly.
    EXPECT_EQ(detail::_num(c.text), c.value) << tessaro::to_utf8(c.text);
  }
}

// A digit run whose value is beyond int64 raises RangeError rather than giving nullopt. A 29-digit
// run of zeros still reads as 0, so the limit goes by value, not by number of digits.
TEST(DatefenceNum, DigitRunBeyondInt64RaisesRangeError) {
  EXPECT_THROW(detail::_num(U"18446744073709551617"), tessaro::RangeError);
  EXPECT_EQ(detail::_num(U"00000000000000000000000000000"), 0);
}

// CN_NUM keeps 16 entries and does not hold 十四. The 14 in the case above therefore comes from
// _num's own compound reading, not from a table lookup.
TEST(DatefenceNum, TableHoldsSixteenWholeNumerals) {
  EXPECT_EQ(detail::CN_NUM.size(), 16u);
  bool has_shisi = false;
  for (const auto& [text, value] : detail::CN_NUM) has_shisi |= text == U"十四";
  EXPECT_FALSE(has_shisi);
}

TEST(DatefenceCalendar, FmtPadsMonthDayAndYear) {
  // _fmt pads the year to four digits and the month and day to two, so year 3, January 27 prints
  // as 0003-01-27.
  EXPECT_EQ(detail::_fmt(day("2026-03-09")), "2026-03-09");
  EXPECT_EQ(detail::_fmt(day("0003-01-27")), "0003-01-27");
}

TEST(DatefenceCalendar, ClampLastYear) {
  // _clamp_last_year keeps month and day one year back. 29 February falls to 28 February when the
  // year before is not a leap year, and year 1 has no year before it, so it raises RangeError.
  EXPECT_EQ(detail::_clamp_last_year(day("2024-02-29")), day("2023-02-28"));
  EXPECT_EQ(detail::_clamp_last_year(day("2025-02-28")), day("2024-02-28"));
  EXPECT_EQ(detail::_clamp_last_year(day("2025-03-01")), day("2024-03-01"));
  EXPECT_THROW(detail::_clamp_last_year(day("0001-06-15")), tessaro::RangeError);
}

TEST(DatefenceCalendar, QuarterAndMonthWindows) {
  using P = detail::DatePair;
  // Quarter q spans months 3q-2 to 3q. Windows end on the real last day, so February ends on the
  // 29th in 2024 and the 28th in 2026. An out-of-range quarter or month is a ValueError, while
  // years 0 and 10000 raise RangeError.
  EXPECT_EQ(detail::_quarter_window(2026, 1), P(day("2026-01-01"), day("2026-03-31")));
  EXPECT_EQ(detail::_quarter_window(2026, 4), P(day("2026-10-01"), day("2026-12-31")));
  EXPECT_EQ(detail::_quarter_window(2024, 1).second, day("2024-03-31"));
  EXPECT_EQ(detail::_month_window(2024, 2), P(day("2024-02-01"), day("2024-02-29")));
  EXPECT_EQ(detail::_month_window(2026, 2).second, day("2026-02-28"));
  EXPECT_EQ(detail::_month_window(2026, 12), P(day("2026-12-01"), day("2026-12-31")));
  EXPECT_THROW(detail::_quarter_window(2026, 5), tessaro::ValueError);
  EXPECT_THROW(detail::_month_window(2026, 0), tessaro::ValueError);
  EXPECT_THROW(detail::_month_window(0, 1), tessaro::RangeError);
  EXPECT_THROW(detail::_quarter_window(10000, 1), tessaro::RangeError);
}

// _parsed_date takes the three captured numeral strings and yields a date only when all three read
// as numbers and form a real date. 30 February, month 13, month or day 0, a non-digit or empty
// field, and year 0 give no date instead of throwing.
TEST(DatefenceCalendar, ParsedDate) {
  struct Case {
    std::u32string y, m, d;
    const char* expected;  // nullptr: no date
  };
  const std::vector<Case> cases = {
      {U"2026", U"2", U"30", nullptr},
      {U"2026", U"02", U"09", "2026-02-09"},
      {U"2026", U"13", U"1", nullptr},
      {U"2026", U"0", U"1", nullptr},
      {U"2026", U"1", U"0", nullptr},
      {U"2024", U"2", U"29", "2024-02-29"},
      {U"２０２６", U"０３", U"０１", "2026-03-01"},  // fullwidth digits
      {U"2026", U"x", U"1", nullptr},
      {U"0", U"1", U"1", nullptr},
      {U"2026", U"", U"1", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = detail::_parsed_date(c.y, c.m, c.d);
    // fmt_or_null turns a missing date into "null", so both expectations compare as strings.
    EXPECT_EQ(fmt_or_null(got), c.expected ? c.expected : "null")
        << tessaro::to_utf8(c.y) << "/" << tessaro::to_utf8(c.m) << "/" << tessaro::to_utf8(c.d);
  }
}

// Collects the matched text of each month match that _calendar_month_matches keeps, in text order.
std::vector<std::string> month_texts(const std::u32string& text) {
  std::vector<std::string> out;
  for (const auto& m : detail::_calendar_month_matches(text)) out.push_back(m.str());
  return out;
}

// A bare month is dropped when it is preceded within eight characters by a threshold word such as
// 超, 超过 or 库龄. It is also dropped when followed by 以上 or 份数量, when written as 个月, or when preceded
// by 近 or 最近. A month number that ends a longer digit run is dropped too, so 13月 and 36月 keep
// nothing. A leading year keeps the match even with 以上 after it.
TEST(DatefenceCalendar, CalendarMonthMatchesDropThresholds) {
  using V = std::vector<std::string>;
  struct Case {
    std::u32string text;
    V kept;
  };
  const std::vector<Case> cases = {
      {U"6月销量", {"6月"}},
      {U"超6月", {}},
      {U"超过 6月", {}},
      {U"库龄6月", {}},
      {U"6月以上", {}},
      {U"6月份数量", {}},
      {U"2026年6月以上", {"2026年6月"}},
      {U"库龄6个月以上", {}},
      {U"超       6月", {}},        // seven blanks: still inside the eight characters
      {U"超        6月", {"6月"}},  // eight blanks push the threshold word out
      {U"超过一点点的时间6月", {"6月"}},
      {U"3月和4月", {"3月", "4月"}},
      {U"2026 年 6 月份", {"2026 年 6 月份"}},
      // A month number is never the tail of a longer number.
      {U"13月", {}},
      {U"2026年13月", {}},
      {U"36月", {}},
      // A leading zero keeps the year with its month.
      {U"2025年06月", {"2025年06月"}},
      {U"06月", {"06月"}},
      // 近 N月 is a count of months.
      {U"近3月", {}},
      {U"最近 6月", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(month_texts(c.text), c.kept) << tessaro::to_utf8(c.text);
  }
}

// The year comes from the match itself when written. 去年 or 上年 right before the month, blanks
// allowed, give today's year minus one. 明年, or 去年的 with a character between, fall back to today's
// year, which is 2026 under TODAY.
TEST(DatefenceCalendar, MonthMatchYear) {
  const Date today = day(TODAY);
  struct Case {
    std::u32string text;
    int year;
  };
  const std::vector<Case> cases = {
      {U"2025年06月", 2025}, {U"6月", 2026},     {U"去年3月", 2025},
      {U"上年 3月", 2025},   {U"明年3月", 2026}, {U"去年的3月", 2026},
  };
  for (const auto& c : cases) {
    const auto matches = detail::_calendar_month_matches(c.text);
    // ASSERT ends the test on a wrong count, so front() is never read from an empty result.
    ASSERT_EQ(matches.size(), 1u) << tessaro::to_utf8(c.text);
    EXPECT_EQ(detail::_month_match_year(c.text, matches.front(), today), c.year) << tessaro::to_utf8(c.text);
  }
}

// found checks the UTF-8 text through contains. first_match searches the UTF-32 form instead.
bool found(const tessaro::Regex& re, const char* text) { return re.contains(std::string(text)); }

std::string first_match(const tessaro::Regex& re, const char* text) {
  const auto subject = to_u32(text);
  const auto m = re.search(subject);
  return m ? m->str() : std::string("<none>");
}

TEST(DatefencePatterns, AllTimePhrases) {
  // An optional 任何 may sit between 不加, 不添 or 不需要 and 日期 or 时间. Yet 不需要日期 with nothing after it is
  // not an all-time phrase, and neither is a plain 近7天.
  const auto& re = detail::ALL_TIME_RE();
  for (const char* text : {"不加日期筛选看销量", "不添日期", "不添加时间", "不加任何日期",
                           "不需要任何时间筛选", "历史全量", "不卡日期"}) {
    EXPECT_TRUE(found(re, text)) << text;
  }
  EXPECT_FALSE(found(re, "不需要日期"));
  EXPECT_FALSE(found(re, "近7天"));
}

TEST(DatefencePatterns, NegatedSpanPattern) {
  // A span runs from the negation word to a clause mark such as ，, while blanks and a 、 list stay
  // inside. The 不要 case is cut after 14 characters including the negation word. 别 and 非 inside 区别,
  // 类别, 非常 or 除非 start no span.
  const auto& re = detail::NEGATED_SPAN_RE();
  EXPECT_EQ(first_match(re, "不要GMV，只看订单"), "不要GMV");
  EXPECT_EQ(first_match(re, "不要 GMV 、 订单"), "不要 GMV 、 订单");
  EXPECT_EQ(first_match(re, "非6月"), "非6月");
  EXPECT_EQ(first_match(re, "不要一二三四五六七八九十一二三四"), "不要一二三四五六七八九十一二");
  for (const char* text : {"区别用户的数据", "类别加总", "非常好", "除非必要"}) {
    EXPECT_FALSE(found(re, text)) << text;
  }
}

TEST(DatefencePatterns, MonthAndRangePatterns) {
  // MONTH_RE allows blanks between the year, 年, the number and 月份. Group 1 is the year and group 2
  // is the month.
  const auto subject = to_u32("2026 年 6 月份");
  const auto m = detail::MONTH_RE().search(subject);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(), "2026 年 6 月份");
  EXPECT_EQ(m->str(1), "2026");
  EXPECT_EQ(m->str(2), "6");

  const auto& range = detail::ABSOLUTE_RANGE_RE();
  const auto no_year = to_u32("2026-6-1~6-30");
  const auto r = range.search(no_year);
  ASSERT_TRUE(r);
  // An end written without a year leaves group 4 unset and puts its month in group 5.
  EXPECT_FALSE(r->has(4));
  EXPECT_EQ(r->str(5), "6");
  // The range pattern matches 2026-13-45 as readily as a real date, so the pattern itself never
  // checks calendar validity.
  for (const char* text : {"2026/06/01 — 2026/06/30", "2026.6.1到2026.6.30", "2026年6月1日至2026年6月30日",
                           "2026-13-45 至 2026-14-50"}) {
    EXPECT_EQ(first_match(range, text), text);
  }
}

TEST(DatefencePatterns, CueWords) {
  // The comparison cue accepts vs in any letter case, with an optional trailing dot.
  for (const char* text : {"VS", "vs.", "Vs", "对比期", "比较"}) {
    EXPECT_EQ(first_match(detail::COMPARISON_CUE_RE(), text), text);
  }
  for (const char* text : {"前周期", "前一周期", "较上", "与上"}) {
    EXPECT_TRUE(found(detail::COMPARE_PREV_RE(), text)) << text;
  }
  for (const char* text : {"同比", "去年同期", "上年同期"}) {
    EXPECT_TRUE(found(detail::COMPARE_YOY_RE(), text)) << text;
  }
}

}  // namespace
