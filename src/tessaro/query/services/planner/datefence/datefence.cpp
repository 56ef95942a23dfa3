#include "tessaro/query/services/planner/datefence/datefence.h"

#include "tessaro/common/clock.h"
#include "tessaro/common/errors.h"
#include "tessaro/common/regex.h"
#include "tessaro/common/text.h"
#include "tessaro/query/services/planner/datefence/datefence_internal.h"

#include <unicode/unistr.h>
#include <nlohmann/json.hpp>

#include <climits>
#include <cstdio>

namespace tessaro::datefence {
namespace detail {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

// More days than lie between 0001-01-01 and 9999-12-31; any shift beyond it leaves the
// calendar, and refusing it early keeps the arithmetic far from overflow.
constexpr std::int64_t MAX_DAY_SHIFT = 4'000'000;
constexpr std::int64_t FIXED_OFFSET_MS = 8LL * 3600 * 1000;

[[noreturn]] void date_out_of_range() { throw RangeError("date_out_of_range"); }

bool year_in_range(int year) noexcept { return year >= 1 && year <= 9999; }

int year_of(Date date) { return static_cast<int>(date.year()); }
int month_of(Date date) { return static_cast<int>(static_cast<unsigned>(date.month())); }

Date make_date(int year, int month, int day) {
  if (!year_in_range(year)) date_out_of_range();
  return Date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
              std::chrono::day{static_cast<unsigned>(day)}};
}

Date last_day_of(int year, int month) {
  if (!year_in_range(year)) date_out_of_range();
  return Date{std::chrono::year_month_day_last{
      std::chrono::year{year},
      std::chrono::month_day_last{std::chrono::month{static_cast<unsigned>(month)}}}};
}

Date add_days(Date date, std::int64_t count) {
  if (count > MAX_DAY_SHIFT || count < -MAX_DAY_SHIFT) date_out_of_range();
  const Date shifted{sys_days{date} + days{count}};
  if (!year_in_range(year_of(shifted))) date_out_of_range();
  return shifted;
}

Date first_of_month(Date date) { return make_date(year_of(date), month_of(date), 1); }

// Monday of the week of `date` (weeks start on Monday).
Date monday_of(Date date) {
  const unsigned index = std::chrono::weekday{sys_days{date}}.iso_encoding() - 1;
  return add_days(date, -static_cast<std::int64_t>(index));
}

int digits_value(std::u32string_view text) {
  const auto value = parse_digits(text);
  if (!value || *value > INT_MAX) date_out_of_range();
  return static_cast<int>(*value);
}

std::string num_text(std::int64_t value) { return std::to_string(value); }

std::u32string_view left_context(std::u32string_view text, std::size_t start) {
  const std::size_t from = start >= 8 ? start - 8 : 0;
  return text.substr(from, start - from);
}

// Word patterns of the window rules.
const Regex& QUARTER_RE() {
  static const Regex re(R"((20\d{2})\s*(?:年)?\s*(?:Q([1-4])|第?([一二三四1-4])季度))", Regex::ignorecase);
  return re;
}
const Regex& THIS_QUARTER_RE() {
  static const Regex re("本季度|本季|这个季度");
  return re;
}
const Regex& LAST_QUARTER_RE() {
  static const Regex re("上季度|上个季度|上一季度");
  return re;
}
const Regex& YEAR_RE() {
  static const Regex re(R"((20\d{2})年(?:全年)?)");
  return re;
}
const Regex& THIS_YEAR_RE() {
  static const Regex re("今年|本年");
  return re;
}
// 去年同期 and 上年同期 ask for a comparison, not for last year's window.
const Regex& LAST_YEAR_RE() {
  static const Regex re("(?:去年|上年)(?!同期)");
  return re;
}
const Regex& LAST_N_RE() {
  static const Regex re(R"([近最][近]?\s*([0-9]+|[一两二三四五六七八九十]+)\s*(天|日|tian|days?|周|个?月))",
                        Regex::ignorecase);
  return re;
}
const Regex& YESTERDAY_RE() {
  static const Regex re("昨天|昨日");
  return re;
}
const Regex& TODAY_RE() {
  static const Regex re("今天|今日|当天");
  return re;
}
const Regex& THIS_WEEK_RE() {
  static const Regex re("本周|这周");
  return re;
}
// 上周期 is a period, not last week.
const Regex& LAST_WEEK_RE() {
  static const Regex re("上周(?!期)");
  return re;
}
const Regex& THIS_MONTH_RE() {
  static const Regex re("本月|这个月");
  return re;
}
// Group 1 is the second 上 of 上上月 / 上上个月, the month before last.
const Regex& LAST_MONTH_RE() {
  static const Regex re("(上)?(?:上月|上个月)");
  return re;
}
const Regex& YEAR_MENTION_RE() {
  static const Regex re(R"(20\d{2})");
  return re;
}
// A month right after 去年 or 上年 belongs to last year.
const Regex& LAST_YEAR_MONTH_LEFT_RE() {
  static const Regex re(R"((?:去年|上年)\s*$)");
  return re;
}
// An all-time phrase right after one of these words is what the user does not want.
const Regex& NEGATED_ALL_TIME_LEFT_RE() {
  static const Regex re(R"((?:不是|并非|而非|不要|非)\s*$)");
  return re;
}

bool inside_earlier_span(const std::vector<std::pair<int, int>>& spans, std::size_t start, std::size_t end) {
  for (const auto& [s, e] : spans) {
    if (static_cast<std::size_t>(s) < start && end <= static_cast<std::size_t>(e)) return true;
  }
  return false;
}

std::vector<std::pair<int, int>> spans_of(std::u32string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) throw RangeError("text_too_long");
  std::vector<std::pair<int, int>> spans;
  NEGATED_SPAN_RE().scan(text, [&spans](const Match& m) {
    spans.emplace_back(static_cast<int>(m.start()), static_cast<int>(m.end()));
    return true;
  });
  return spans;
}

// The user asks for no date filter unless every all-time phrase of the text is negated.
bool asks_for_all_time(std::u32string_view query) {
  const auto matches = ALL_TIME_RE().find_all(query);
  if (matches.empty()) return false;
  const auto spans = spans_of(query);
  for (const auto& m : matches) {
    if (NEGATED_ALL_TIME_LEFT_RE().search(query.substr(0, m.start()))) continue;
    if (inside_earlier_span(spans, m.start(), m.end())) continue;
    return true;
  }
  return false;
}

Json comparison_record(std::string_view type, Date start, Date end, std::string label) {
  Json record = Json::object();
  record["type"] = std::string(type);
  record["start"] = _fmt(start);
  record["end"] = _fmt(end);
  record["label_zh"] = std::move(label);
  return record;
}

bool is_natural_month(Date start, Date end) {
  return static_cast<unsigned>(start.day()) == 1 && start.year() == end.year() &&
         start.month() == end.month() && end == last_day_of(year_of(end), month_of(end));
}

Date validated_today(Date today) {
  if (!today.ok()) throw ValueError("today_must_be_a_calendar_date");
  if (!year_in_range(year_of(today))) date_out_of_range();
  return today;
}

std::u32string decode(std::string_view text, const char* error) {
  if (!is_valid_utf8(text)) throw ValueError(error);
  return to_u32(text);
}

}  // namespace

std::unique_ptr<icu::TimeZone> load_iana_zone() {
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(
      icu::StringPiece(TIMEZONE_NAME.data(), static_cast<int32_t>(TIMEZONE_NAME.size())))));
  icu::UnicodeString id;
  if (!zone || zone->getID(id) == icu::UnicodeString(u"Etc/Unknown")) return nullptr;
  return zone;
}

Zone::Zone(const ZoneLoader& loader) {
  try {
    if (loader) zone_ = loader();
  } catch (...) {
    zone_.reset();
  }
  icu::UnicodeString id;
  if (zone_ && zone_->getID(id) == icu::UnicodeString(u"Etc/Unknown")) zone_.reset();
}

Date Zone::today(clock::TimePoint now) const {
  using namespace std::chrono;
  const auto utc = floor<milliseconds>(now);
  std::int64_t offset = FIXED_OFFSET_MS;
  if (zone_) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t raw = 0;
    int32_t dst = 0;
    zone_->getOffset(static_cast<UDate>(utc.time_since_epoch().count()), false, raw, dst, status);
    if (U_SUCCESS(status)) offset = static_cast<std::int64_t>(raw) + dst;
  }
  const Date date{floor<days>(utc + milliseconds{offset})};
  if (!year_in_range(year_of(date))) date_out_of_range();
  return date;
}

const Zone& TZ() {
  static const Zone zone(load_iana_zone);
  return zone;
}

const Regex& ALL_TIME_RE() {
  static const Regex re(
      "历史以来|有史以来|所有时间|全部时间|全时段|全部历史|历史全量|全量历史|不限时间|不限日期|"
      "不卡时间|不卡日期|不[加添]加?(?:任何)?(?:日期|时间)|不需要(?:任何)?(?:日期|时间)筛选");
  return re;
}
const Regex& NEGATED_SPAN_RE() {
  static const Regex re(
      "(?:拒绝|排除|不要|不用|不加|不添加|不需要|不按|不含|不带|不分|不显示|不展示|无需|禁止|"
      "(?<![分区辨识差性特派级个类])别[用加]|忽略|去掉|去除|(?<![除并莫若是无绝])非(?!常)|勿)"
      "[^，。；！？,;!?]{0,12}");
  return re;
}
const Regex& COMPARE_PREV_RE() {
  static const Regex re("环比|上一个|上期|前一?周期|较上|与上|对比上");
  return re;
}
const Regex& COMPARE_YOY_RE() {
  static const Regex re("同比|去年同期|上年同期");
  return re;
}
// The month number takes an optional leading zero, so that 「2025年06月」 keeps its year, and
// is never the tail of a longer number (「13月」 names no month).
const Regex& MONTH_RE() {
  static const Regex re(R"((?:(20\d{2})\s*年\s*)?(?<!\d)(1[0-2]|0?[1-9])\s*月份?)", Regex::ignorecase);
  return re;
}
const Regex& COMPARISON_CUE_RE() {
  static const Regex re(R"(对比期?|比较|与|较|vs\.?)", Regex::ignorecase);
  return re;
}
// 近 joins the threshold words: 「近3月」 is the last three months, not March; 「接近3月底」 still
// names March.
const Regex& MONTH_THRESHOLD_LEFT_RE() {
  static const Regex re(R"((?:超(?:过)?|大于|高于|多于|不少于|至少|库龄|账龄|货龄|周转|(?<!接)近)\s*$)");
  return re;
}
const Regex& MONTH_THRESHOLD_RIGHT_RE() {
  static const Regex re(R"(^\s*(?:个|以上|以下|以内|区间|分段|数量|采购金额))");
  return re;
}
const Regex& ABSOLUTE_RANGE_RE() {
  static const Regex re(R"((20\d{2})[-/.年](\d{1,2})[-/.月](\d{1,2})日?\s*(?:至|到|~|～|—|–)\s*)"
                        R"((?:(20\d{2})[-/.年])?(\d{1,2})[-/.月](\d{1,2})日?)");
  return re;
}

std::vector<const Regex*> all_patterns() {
  return {&ALL_TIME_RE(),
          &NEGATED_SPAN_RE(),
          &COMPARE_PREV_RE(),
          &COMPARE_YOY_RE(),
          &MONTH_RE(),
          &COMPARISON_CUE_RE(),
          &MONTH_THRESHOLD_LEFT_RE(),
          &MONTH_THRESHOLD_RIGHT_RE(),
          &ABSOLUTE_RANGE_RE(),
          &QUARTER_RE(),
          &THIS_QUARTER_RE(),
          &LAST_QUARTER_RE(),
          &YEAR_RE(),
          &THIS_YEAR_RE(),
          &LAST_YEAR_RE(),
          &LAST_N_RE(),
          &YESTERDAY_RE(),
          &TODAY_RE(),
          &THIS_WEEK_RE(),
          &LAST_WEEK_RE(),
          &THIS_MONTH_RE(),
          &LAST_MONTH_RE(),
          &YEAR_MENTION_RE(),
          &LAST_YEAR_MONTH_LEFT_RE(),
          &NEGATED_ALL_TIME_LEFT_RE()};
}

std::optional<std::int64_t> _num(std::u32string_view text) {
  if (text.empty()) return std::nullopt;
  bool all_digits = true;
  for (const char32_t cp : text) {
    if (digit_value(cp) < 0) {
      all_digits = false;
      break;
    }
  }
  if (all_digits) {
    const auto value = parse_digits(text);
    if (!value) throw RangeError("number_out_of_range");
    return value;
  }
  for (const auto& [numeral, value] : CN_NUM) {
    if (numeral == text) return value;
  }
  // Compound numerals from 十一 to 九十九: [二-九]十, 十[一-九], [二-九]十[一-九].
  static constexpr std::u32string_view UNITS = U"一二三四五六七八九";
  const auto unit = [](char32_t cp) -> int {
    const auto at = UNITS.find(cp);
    return at == std::u32string_view::npos ? 0 : static_cast<int>(at) + 1;
  };
  const auto ten = text.find(U'十');
  if (ten == std::u32string_view::npos || text.size() > 3) return std::nullopt;
  int tens = 1;
  if (ten == 1) {
    tens = unit(text[0]);
    if (tens < 2) return std::nullopt;
  } else if (ten != 0) {
    return std::nullopt;
  }
  int ones = 0;
  if (ten + 1 < text.size()) {
    if (ten + 2 != text.size()) return std::nullopt;
    ones = unit(text[ten + 1]);
    if (ones == 0) return std::nullopt;
  }
  return tens * 10 + ones;
}

std::string _fmt(Date date) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", year_of(date), month_of(date),
                static_cast<int>(static_cast<unsigned>(date.day())));
  return buffer;
}

Date _clamp_last_year(Date date) {
  const int year = year_of(date) - 1;
  if (!year_in_range(year)) date_out_of_range();
  const Date moved{std::chrono::year{year}, date.month(), date.day()};
  if (moved.ok()) return moved;
  return make_date(year, month_of(date), 28);
}

DatePair _quarter_window(int year, int quarter) {
  if (quarter < 1 || quarter > 4) throw ValueError("quarter_out_of_range");
  const int first = (quarter - 1) * 3 + 1;
  return {make_date(year, first, 1), last_day_of(year, first + 2)};
}

DatePair _month_window(int year, int month) {
  if (month < 1 || month > 12) throw ValueError("month_out_of_range");
  return {make_date(year, month, 1), last_day_of(year, month)};
}

std::optional<Date> _parsed_date(std::u32string_view year, std::u32string_view month,
                                 std::u32string_view day) {
  const auto y = parse_digits(year);
  const auto m = parse_digits(month);
  const auto d = parse_digits(day);
  if (!y || !m || !d || *y < 1 || *y > 9999 || *m < 1 || *m > 12 || *d < 1 || *d > 31) {
    return std::nullopt;
  }
  const Date date{std::chrono::year{static_cast<int>(*y)}, std::chrono::month{static_cast<unsigned>(*m)},
                  std::chrono::day{static_cast<unsigned>(*d)}};
  if (!date.ok()) return std::nullopt;
  return date;
}

std::vector<Match> _calendar_month_matches(std::u32string_view text) {
  std::vector<Match> kept;
  MONTH_RE().scan(text, [&](const Match& m) {
    if (!m.has(1)) {
      const auto right = text.substr(m.end(), 8);
      if (MONTH_THRESHOLD_LEFT_RE().search(left_context(text, m.start())) ||
          MONTH_THRESHOLD_RIGHT_RE().search(right)) {
        return true;
      }
    }
    kept.push_back(m);
    return true;
  });
  return kept;
}

int _month_match_year(std::u32string_view text, const Match& match, Date today) {
  if (match.has(1)) return digits_value(match.view(1));
  if (LAST_YEAR_MONTH_LEFT_RE().search(left_context(text, match.start()))) {
    return year_of(today) - 1;
  }
  return year_of(today);
}

Window _window(std::u32string_view query, Date today) {
  if (asks_for_all_time(query)) {
    return {std::nullopt, std::nullopt, "全部时间（用户明确要求不加日期筛选）", false};
  }
  const std::u32string masked = NEGATED_SPAN_RE().replace(query, U" ");
  const std::u32string_view text = masked;
  const int year = year_of(today);
  const int current_quarter = (month_of(today) - 1) / 3 + 1;

  if (const auto m = ABSOLUTE_RANGE_RE().search(text)) {
    const auto start = _parsed_date(m->view(1), m->view(2), m->view(3));
    const auto end = _parsed_date(m->has(4) ? m->view(4) : m->view(1), m->view(5), m->view(6));
    if (start && end && *start <= *end) {
      return {start, end, "明确日期范围 " + _fmt(*start) + " 至 " + _fmt(*end), false};
    }
  }
  if (const auto m = QUARTER_RE().search(text)) {
    const auto quarter = _num(m->has(2) ? m->view(2) : m->view(3));
    if (quarter && *quarter != 0) {
      const int y = digits_value(m->view(1));
      const auto [start, end] = _quarter_window(y, static_cast<int>(*quarter));
      return {start, end, num_text(year_of(start)) + "年第" + num_text(*quarter) + "季度", false};
    }
  }
  if (THIS_QUARTER_RE().search(text)) {
    return {_quarter_window(year, current_quarter).first, today, "本季度（季度首日至今天）", false};
  }
  if (LAST_QUARTER_RE().search(text)) {
    const int y = current_quarter > 1 ? year : year - 1;
    const int quarter = current_quarter > 1 ? current_quarter - 1 : 4;
    const auto [start, end] = _quarter_window(y, quarter);
    return {start, end, "上季度（" + num_text(y) + "年第" + num_text(quarter) + "季度）", false};
  }
  if (const auto months = _calendar_month_matches(text); !months.empty()) {
    const Match& m = months.front();
    const int y = _month_match_year(text, m, today);
    const int month = digits_value(m.view(2));
    const auto [start, end] = _month_window(y, month);
    return {start, end, num_text(y) + "年" + num_text(month) + "月（自然月）", false};
  }
  if (const auto m = YEAR_RE().search(text)) {
    const int y = digits_value(m->view(1));
    return {make_date(y, 1, 1), make_date(y, 12, 31), num_text(y) + "年全年", false};
  }
  if (THIS_YEAR_RE().search(text)) {
    return {make_date(year, 1, 1), today, "今年（1月1日至今天）", false};
  }
  if (LAST_YEAR_RE().search(text)) {
    const int y = year - 1;
    return {make_date(y, 1, 1), make_date(y, 12, 31), "去年（" + num_text(y) + "年全年）", false};
  }
  if (const auto m = LAST_N_RE().search(text)) {
    const auto count = _num(m->view(1));
    if (count && *count != 0) {
      if (*count > MAX_DAY_SHIFT) date_out_of_range();
      const std::string unit = casefold(m->str(2));
      const std::string n = num_text(*count);
      if (unit == "天" || unit == "日" || unit == "tian" || unit == "day" || unit == "days") {
        return {add_days(today, -(*count - 1)), today, "近" + n + "天（含今天）", false};
      }
      if (unit == "周") {
        return {add_days(today, -(7 * *count - 1)), today, "近" + n + "周（含今天）", false};
      }
      return {add_days(today, -(30 * *count - 1)), today,
              "近" + n + "个月（按" + num_text(30 * *count) + "天计，含今天）", false};
    }
  }
  if (YESTERDAY_RE().search(text)) {
    const Date yesterday = add_days(today, -1);
    return {yesterday, yesterday, "昨天", false};
  }
  if (TODAY_RE().search(text)) return {today, today, "今天", false};
  if (THIS_WEEK_RE().search(text)) return {monday_of(today), today, "本周（周一至今天）", false};
  if (LAST_WEEK_RE().search(text)) {
    const Date monday = monday_of(today);
    return {add_days(monday, -7), add_days(monday, -1), "上周（周一至周日）", false};
  }
  if (THIS_MONTH_RE().search(text)) {
    const auto [start, end] = _month_window(year, month_of(today));
    return {start, end, "本月（整月，1日至月末）", false};
  }
  if (const auto m = LAST_MONTH_RE().search(text)) {
    Date end = add_days(first_of_month(today), -1);
    if (m->has(1)) {
      end = add_days(first_of_month(end), -1);
      return {first_of_month(end), end, "上上月（自然月）", false};
    }
    return {first_of_month(end), end, "上月（自然月）", false};
  }
  return {add_days(today, -(DEFAULT_DAYS - 1)), today,
          "默认近" + num_text(DEFAULT_DAYS) + "天（含今天，未识别到明确时间表述）", true};
}

Json _explicit_comparison(std::u32string_view query, Date today, const std::optional<DatePair>& primary) {
  const auto cue = COMPARISON_CUE_RE().search(query);
  if (!cue) return nullptr;
  const std::u32string_view rest = query.substr(cue->end());
  for (const auto& m : ABSOLUTE_RANGE_RE().find_all(rest)) {
    const auto start = _parsed_date(m.view(1), m.view(2), m.view(3));
    const auto end = _parsed_date(m.has(4) ? m.view(4) : m.view(1), m.view(5), m.view(6));
    if (!start || !end || *start > *end) continue;
    if (primary && primary->first == *start && primary->second == *end) continue;
    return comparison_record("explicit_period", *start, *end, "显式对比周期");
  }
  for (const auto& m : _calendar_month_matches(rest)) {
    const auto window = _month_window(_month_match_year(rest, m, today), digits_value(m.view(2)));
    if (primary && *primary == window) continue;
    return comparison_record("explicit_period", window.first, window.second, "显式对比自然月");
  }
  return nullptr;
}

}  // namespace detail

using detail::Date;

Json parse(std::string_view query, const ParseOptions& options) {
  const std::u32string text = detail::decode(query, "query_must_be_valid_utf8");
  const Date today =
      options.today ? detail::validated_today(*options.today) : detail::TZ().today(clock::now());
  const detail::Window window = detail::_window(text, today);
  const bool unbounded = !window.start || !window.end;

  Json record = Json::object();
  record["start"] = window.start ? Json(detail::_fmt(*window.start)) : Json(nullptr);
  record["end"] = window.end ? Json(detail::_fmt(*window.end)) : Json(nullptr);
  record["unbounded"] = unbounded;
  record["label_zh"] = window.label;
  record["timezone"] = std::string(TIMEZONE_NAME);
  record["reference_date"] = detail::_fmt(today);
  record["reference_year"] = static_cast<int>(today.year());
  record["resolution_source"] = "python_datetime_asia_shanghai";
  record["year_source"] = detail::YEAR_MENTION_RE().search(text) ? "explicit_query" : "python_current_date";
  record["is_default"] = window.is_default;
  record["matched"] = !window.is_default;
  record["comparison"] = nullptr;
  if (unbounded) return record;

  const Date start = *window.start;
  const Date end = *window.end;
  Json comparison = detail::_explicit_comparison(text, today, detail::DatePair{start, end});
  if (!comparison.is_null()) {
    record["comparison"] = std::move(comparison);
  } else if (detail::COMPARE_YOY_RE().search(text)) {
    record["comparison"] = detail::comparison_record("yoy", detail::_clamp_last_year(start),
                                                     detail::_clamp_last_year(end), "同比（去年同期）");
  } else if (detail::COMPARE_PREV_RE().search(text)) {
    if (detail::is_natural_month(start, end)) {
      const Date prev_last = detail::add_days(start, -1);
      record["comparison"] = detail::comparison_record(
          "period_over_period", detail::first_of_month(prev_last), prev_last, "环比（上一个自然月）");
    } else {
      const auto length = (std::chrono::sys_days{end} - std::chrono::sys_days{start}).count() + 1;
      record["comparison"] = detail::comparison_record(
          "period_over_period", detail::add_days(start, -length), detail::add_days(start, -1),
          "环比（上一个等长" + std::to_string(length) + "天周期）");
    }
  }
  return record;
}

std::vector<std::pair<int, int>> negated_spans(std::string_view text) {
  return detail::spans_of(detail::decode(text, "text_must_be_valid_utf8"));
}

std::string mask_negated_spans(std::string_view query) {
  const std::u32string text = detail::decode(query, "query_must_be_valid_utf8");
  return to_utf8(detail::NEGATED_SPAN_RE().replace(text, U" "));
}

}  // namespace tessaro::datefence
