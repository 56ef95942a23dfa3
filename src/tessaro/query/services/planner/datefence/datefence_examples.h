#pragma once
// Worked examples of date-window resolution: requests with the window, and the comparison
// period, that each one gets on a fixed day. The tests check every one of them and the
// benchmark runs them all, so that what is measured is what is checked.

#include <span>

namespace tessaro::datefence::examples {

// The day taken as today unless an example names another: a Wednesday.
inline constexpr const char* TODAY = "2026-05-20";

inline constexpr const char* DEFAULT_LABEL = "默认近30天（含今天，未识别到明确时间表述）";
inline constexpr const char* ALL_TIME_LABEL = "全部时间（用户明确要求不加日期筛选）";

// A request and its window; dates as "%Y-%m-%d", "null" for no bound.
struct WindowExample {
  const char* query;
  const char* start;
  const char* end;
  const char* label;
  bool is_default = false;
  const char* today = TODAY;
};

// A request, its window and its comparison period (none when `type` is null).
struct ComparisonExample {
  const char* query;
  const char* start;
  const char* end;
  const char* type;
  const char* cmp_start = nullptr;
  const char* cmp_end = nullptr;
  const char* cmp_label = nullptr;
  const char* today = TODAY;
};

// No time expression gives the default window; an all-time phrase gives no bounds.
inline constexpr WindowExample DEFAULT_AND_ALL_TIME[] = {
    {"", "2026-04-21", "2026-05-20", DEFAULT_LABEL, true},
    {"看看销量", "2026-04-21", "2026-05-20", DEFAULT_LABEL, true},
    {"历史以来的销量", "null", "null", ALL_TIME_LABEL},
    // The phrase's own words are the negation: still no date filter.
    {"不加日期筛选看销量", "null", "null", ALL_TIME_LABEL},
    {"不限时间", "null", "null", ALL_TIME_LABEL},
    {"不需要日期筛选，近7天", "null", "null", ALL_TIME_LABEL},
};

// An all-time phrase that the user negates asks for no unbounded window.
inline constexpr WindowExample NEGATED_ALL_TIME_PHRASES[] = {
    {"不是全部时间，只看近7天", "2026-05-14", "2026-05-20", "近7天（含今天）"},
    {"并非历史以来，看本月", "2026-05-01", "2026-05-31", "本月（整月，1日至月末）"},
    {"而非 所有时间，近7天", "2026-05-14", "2026-05-20", "近7天（含今天）"},
    {"不要全部时间，看上个月", "2026-04-01", "2026-04-30", "上月（自然月）"},
    {"非全时段", "2026-04-21", "2026-05-20", DEFAULT_LABEL, true},
    // Wholly inside a negated span that began before it.
    {"忽略不限时间的要求，看上个月", "2026-04-01", "2026-04-30", "上月（自然月）"},
    {"排除历史以来的数据", "2026-04-21", "2026-05-20", DEFAULT_LABEL, true},
    // Another, unnegated phrase still asks for all time.
    {"不是全部时间，是历史以来", "null", "null", ALL_TIME_LABEL},
};

// Explicit date ranges; an impossible or reversed range is no window.
inline constexpr WindowExample EXPLICIT_RANGES[] = {
    {"2026年5月1日到5月10日", "2026-05-01", "2026-05-10", "明确日期范围 2026-05-01 至 2026-05-10"},
    {"2026-06-01至2026-06-01", "2026-06-01", "2026-06-01", "明确日期范围 2026-06-01 至 2026-06-01"},
    {"2026/06/01 — 2026/06/30", "2026-06-01", "2026-06-30", "明确日期范围 2026-06-01 至 2026-06-30"},
    {"2025-12-25～2026-01-05", "2025-12-25", "2026-01-05", "明确日期范围 2025-12-25 至 2026-01-05"},
    {"2026-05-10至2026-05-01", "2026-04-21", "2026-05-20", DEFAULT_LABEL, true},
    {"2026-02-30至2026-03-05", "2026-04-21", "2026-05-20", DEFAULT_LABEL, true},
    {"2026-12-25至01-05", "2026-04-21", "2026-05-20", DEFAULT_LABEL, true},
    {"2026年2月30日至2026年3月5日", "2026-02-01", "2026-02-28", "2026年2月（自然月）"},
    {"2026-05-01的销量", "2026-04-21", "2026-05-20", DEFAULT_LABEL, true},
    {"2026年5月1日的销量", "2026-05-01", "2026-05-31", "2026年5月（自然月）"},
    {"5月1日", "2026-05-01", "2026-05-31", "2026年5月（自然月）"},
    {"2026年5月1日-2026年5月3日", "2026-05-01", "2026-05-31", "2026年5月（自然月）"},
};

// Named, current and last quarters.
inline constexpr WindowExample QUARTERS[] = {
    {"2026年第二季度", "2026-04-01", "2026-06-30", "2026年第2季度"},
    {"2026q1", "2026-01-01", "2026-03-31", "2026年第1季度"},
    {"2025 Q4 销量", "2025-10-01", "2025-12-31", "2025年第4季度"},
    {"Q2销量", "2026-04-21", "2026-05-20", DEFAULT_LABEL, true},
    {"第二季度", "2026-04-21", "2026-05-20", DEFAULT_LABEL, true},
    {"本季度", "2026-04-01", "2026-05-20", "本季度（季度首日至今天）"},
    {"上季度", "2026-01-01", "2026-03-31", "上季度（2026年第1季度）"},
    {"上个季度", "2025-10-01", "2025-12-31", "上季度（2025年第4季度）", false, "2026-02-10"},
};

// Named calendar months, and month numbers that are thresholds or counts instead.
inline constexpr WindowExample NAMED_MONTHS[] = {
    {"3月", "2026-03-01", "2026-03-31", "2026年3月（自然月）"},
    {"12月", "2026-12-01", "2026-12-31", "2026年12月（自然月）"},
    {"6月份的销量", "2026-06-01", "2026-06-30", "2026年6月（自然月）"},
    {"库龄6个月以上", "2026-04-21", "2026-05-20", DEFAULT_LABEL, true},
    {"6月以上的库存", "2026-04-21", "2026-05-20", DEFAULT_LABEL, true},
    // A month written with a leading zero binds to its year.
    {"2025年06月", "2025-06-01", "2025-06-30", "2025年6月（自然月）"},
    {"2026年03月的订单", "2026-03-01", "2026-03-31", "2026年3月（自然月）"},
    // A month number is not read out of a longer number.
    {"13月", "2026-04-21", "2026-05-20", DEFAULT_LABEL, true},
    {"2026年13月", "2026-01-01", "2026-12-31", "2026年全年"},
    // A month right after 去年 or 上年 is that month of last year.
    {"去年3月", "2025-03-01", "2025-03-31", "2025年3月（自然月）"},
    {"上年 12月的退货", "2025-12-01", "2025-12-31", "2025年12月（自然月）"},
    {"去年06月", "2025-06-01", "2025-06-30", "2025年6月（自然月）"},
    // 近N月 is the last N months.
    {"近3月", "2026-02-20", "2026-05-20", "近3个月（按90天计，含今天）"},
    {"最近6月", "2025-11-22", "2026-05-20", "近6个月（按180天计，含今天）"},
    {"近三月", "2026-02-20", "2026-05-20", "近3个月（按90天计，含今天）"},
    {"近3个月", "2026-02-20", "2026-05-20", "近3个月（按90天计，含今天）"},
    {"接近3月底的库存", "2026-03-01", "2026-03-31", "2026年3月（自然月）"},
};

// Named, current and last years.
inline constexpr WindowExample YEARS[] = {
    {"2025年", "2025-01-01", "2025-12-31", "2025年全年"},
    {"2026年全年", "2026-01-01", "2026-12-31", "2026年全年"},
    {"今年", "2026-01-01", "2026-05-20", "今年（1月1日至今天）"},
    {"去年", "2025-01-01", "2025-12-31", "去年（2025年全年）"},
    {"上年的退款", "2025-01-01", "2025-12-31", "去年（2025年全年）"},
};

// The last N days, weeks or months.
inline constexpr WindowExample LAST_N[] = {
    {"近7天", "2026-05-14", "2026-05-20", "近7天（含今天）"},
    {"近7DAYS", "2026-05-14", "2026-05-20", "近7天（含今天）"},
    {"近 7 tian", "2026-05-14", "2026-05-20", "近7天（含今天）"},
    {"最近1日", "2026-05-20", "2026-05-20", "近1天（含今天）"},
    {"最近两周", "2026-05-07", "2026-05-20", "近2周（含今天）"},
    {"近12个月", "2025-05-26", "2026-05-20", "近12个月（按360天计，含今天）"},
    // Compound numerals.
    {"近十四天", "2026-05-07", "2026-05-20", "近14天（含今天）"},
    {"近二十五天", "2026-04-26", "2026-05-20", "近25天（含今天）"},
    {"最近四十天", "2026-04-11", "2026-05-20", "近40天（含今天）"},
    {"近九十九天", "2026-02-11", "2026-05-20", "近99天（含今天）"},
    {"近十二个月", "2025-05-26", "2026-05-20", "近12个月（按360天计，含今天）"},
    {"近0天", "2026-04-21", "2026-05-20", DEFAULT_LABEL, true},
    {"近７天", "2026-04-21", "2026-05-20", DEFAULT_LABEL, true},
    {"过去7天", "2026-04-21", "2026-05-20", DEFAULT_LABEL, true},
    {"近一年", "2026-04-21", "2026-05-20", DEFAULT_LABEL, true},
    {"近一百天", "2026-04-21", "2026-05-20", DEFAULT_LABEL, true},
};

// Yesterday, today, this week and last week.
inline constexpr WindowExample DAYS_AND_WEEKS[] = {
    {"昨天", "2026-05-19", "2026-05-19", "昨天"},
    {"昨日", "2024-02-29", "2024-02-29", "昨天", false, "2024-03-01"},
    {"今天", "2026-05-20", "2026-05-20", "今天"},
    {"当天", "2026-05-20", "2026-05-20", "今天"},
    {"本周", "2026-05-18", "2026-05-20", "本周（周一至今天）"},
    {"这周", "2026-05-25", "2026-05-25", "本周（周一至今天）", false, "2026-05-25"},
    {"上周", "2026-05-11", "2026-05-17", "上周（周一至周日）"},
};

// This month, last month and the month before last.
inline constexpr WindowExample MONTHS[] = {
    {"本月", "2026-05-01", "2026-05-31", "本月（整月，1日至月末）"},
    {"这个月", "2024-02-01", "2024-02-29", "本月（整月，1日至月末）", false, "2024-02-10"},
    {"上个月", "2026-04-01", "2026-04-30", "上月（自然月）"},
    {"上月", "2025-12-01", "2025-12-31", "上月（自然月）", false, "2026-01-15"},
    {"上个月", "2024-02-01", "2024-02-29", "上月（自然月）", false, "2024-03-01"},
    // The month before last.
    {"上上个月", "2026-03-01", "2026-03-31", "上上月（自然月）"},
    {"上上月", "2025-12-01", "2025-12-31", "上上月（自然月）", false, "2026-02-10"},
    {"上上月", "2024-02-01", "2024-02-29", "上上月（自然月）", false, "2024-04-30"},
};

// When a text holds several expressions, the order of the rules decides.
inline constexpr WindowExample RULE_ORDER[] = {
    {"本月截至今天", "2026-05-20", "2026-05-20", "今天"},
    {"上周和这周对比", "2026-05-18", "2026-05-20", "本周（周一至今天）"},
    {"3月和2025年", "2026-03-01", "2026-03-31", "2026年3月（自然月）"},
    {"近7天和2026年第一季度", "2026-01-01", "2026-03-31", "2026年第1季度"},
    // 去年同期 and 上年同期 are comparison cues, not last year.
    {"近30天同比去年同期", "2026-04-21", "2026-05-20", "近30天（含今天）"},
    {"本月同比去年同期", "2026-05-01", "2026-05-31", "本月（整月，1日至月末）"},
    {"本周对比上年同期", "2026-05-18", "2026-05-20", "本周（周一至今天）"},
    // 上周期 is not 上周.
    {"本月与上周期对比", "2026-05-01", "2026-05-31", "本月（整月，1日至月末）"},
    {"上周期", "2026-04-21", "2026-05-20", DEFAULT_LABEL, true},
};

// Negated phrases are blanked before the window rules read the text.
inline constexpr WindowExample NEGATED_PHRASES[] = {
    {"不要上个月，看本月", "2026-05-01", "2026-05-31", "本月（整月，1日至月末）"},
    {"非6月", "2026-04-21", "2026-05-20", DEFAULT_LABEL, true},
    {"不含今天的近7天", "2026-04-21", "2026-05-20", DEFAULT_LABEL, true},
    {"别用上周，用本周", "2026-05-18", "2026-05-20", "本周（周一至今天）"},
};

// Period over period: the previous calendar month, or the previous stretch of equal length.
inline constexpr ComparisonExample PERIOD_OVER_PERIOD[] = {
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
};

// Year over year: each bound one year back, 29 February becoming 28 February.
inline constexpr ComparisonExample YEAR_OVER_YEAR[] = {
    {"2024年2月同比", "2024-02-01", "2024-02-29", "yoy", "2023-02-01", "2023-02-28", "同比（去年同期）"},
    {"2025年2月同比", "2025-02-01", "2025-02-28", "yoy", "2024-02-01", "2024-02-28", "同比（去年同期）"},
    {"近7天同比环比", "2026-05-14", "2026-05-20", "yoy", "2025-05-14", "2025-05-20", "同比（去年同期）"},
    // 去年同期 and 上年同期 ask for the comparison and leave the window alone.
    {"近30天同比去年同期", "2026-04-21", "2026-05-20", "yoy", "2025-04-21", "2025-05-20", "同比（去年同期）"},
    {"本月同比去年同期", "2026-05-01", "2026-05-31", "yoy", "2025-05-01", "2025-05-31", "同比（去年同期）"},
    {"本月对比上年同期", "2026-05-01", "2026-05-31", "yoy", "2025-05-01", "2025-05-31", "同比（去年同期）"},
    {"去年同期", "2026-04-21", "2026-05-20", "yoy", "2025-04-21", "2025-05-20", "同比（去年同期）"},
    {"去年3月同比", "2025-03-01", "2025-03-31", "yoy", "2024-03-01", "2024-03-31", "同比（去年同期）"},
};

// A second period named after a comparison cue wins over the shifts.
inline constexpr ComparisonExample EXPLICIT_PERIODS[] = {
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
};

inline constexpr std::span<const WindowExample> WINDOW_EXAMPLES[] = {
    DEFAULT_AND_ALL_TIME,
    NEGATED_ALL_TIME_PHRASES,
    EXPLICIT_RANGES,
    QUARTERS,
    NAMED_MONTHS,
    YEARS,
    LAST_N,
    DAYS_AND_WEEKS,
    MONTHS,
    RULE_ORDER,
    NEGATED_PHRASES,
};

inline constexpr std::span<const ComparisonExample> COMPARISON_EXAMPLES[] = {
    PERIOD_OVER_PERIOD,
    YEAR_OVER_YEAR,
    EXPLICIT_PERIODS,
};

}  // namespace tessaro::datefence::examples
