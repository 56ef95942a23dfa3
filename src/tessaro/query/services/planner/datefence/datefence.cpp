#include "tessaro/query/services/planner/datefence/datefence.h"

#include "tessaro/common/clock.h"
#include "tessaro/common/errors.h"
#include "tessaro/common/regex.h"
#include "tessaro/common/text.h"
#include "tessaro/query/services/planner/datefence/datefence_internal.h"

#include <unicode/unistr.h>
#include <nlohmann/json.hpp>

#include <array>
#include <climits>
#include <cstdint>
#include <optional>
#include <utility>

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

// The (at most) eight characters before `start`.
Subject left_context(const Subject& text, std::size_t start) {
  const std::size_t from = start >= 8 ? start - 8 : 0;
  return text.substr(from, start - from);
}

// Word patterns of the window rules.

// Written as "(20\d{2})\s*(?:年)?\s*(?:Q…", a year followed by a long run of blanks and no 年
// would try every split of the run between the two \s*: time quadratic in its length, and
// soon past the match limit. This form matches the same texts with the same groups and spans.
const Regex& QUARTER_RE() {
  static const Regex re(R"((20\d{2})\s*(?:年\s*)?(?:Q([1-4])|第?([一二三四1-4])季度))", Regex::ignorecase);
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

// ---- Cue characters
// Every match of a pattern holds one of a few characters: each month expression holds 月,
// each date range one of its connectors. One pass over a request notes which of these
// characters it holds, and a pattern none of whose characters occurs is not searched at all.
// A request names one or two kinds of period, so most of its searches are spared; since only
// searches that cannot match are skipped, no result changes.
enum : std::uint32_t {
  ALL_TIME_CUES = 1u << 0,
  NEGATION_CUES = 1u << 1,
  RANGE_CUES = 1u << 2,
  QUARTER_CUES = 1u << 3,
  MONTH_CUES = 1u << 4,
  YEAR_CUES = 1u << 5,
  LAST_N_CUES = 1u << 6,
  YESTERDAY_CUES = 1u << 7,
  TODAY_CUES = 1u << 8,
  WEEK_CUES = 1u << 9,
  YEAR_DIGIT_CUES = 1u << 10,
  COMPARISON_CUES = 1u << 11,
  YOY_CUES = 1u << 12,
  PREVIOUS_CUES = 1u << 13,
};

constexpr std::pair<std::u32string_view, std::uint32_t> CUE_CHARACTERS[] = {
    {U"史时日", ALL_TIME_CUES},                // every all-time phrase holds one
    {U"拒排不无禁别忽去非勿", NEGATION_CUES},  // the negation words begin so
    {U"至到~～—–", RANGE_CUES},                // the connectors of a date range
    {U"季Qq", QUARTER_CUES},                   // a quarter, named or this or the last one
    {U"月", MONTH_CUES},                       // a month, named or this or the last one
    {U"年", YEAR_CUES},                        // a year, named or this or the last one
    {U"近最", LAST_N_CUES},                    // the last N days, weeks or months
    {U"昨", YESTERDAY_CUES},                   // 昨天 昨日
    {U"今当", TODAY_CUES},                     // 今天 今日 当天
    {U"周", WEEK_CUES},                        // this or last week
    {U"2", YEAR_DIGIT_CUES},                   // every year 20xx begins so
    {U"对比与较vV", COMPARISON_CUES},          // the cue of an explicit second period
    {U"同", YOY_CUES},                         // 同比 去年同期 上年同期
    {U"环上期", PREVIOUS_CUES},                // the cues of a period-over-period comparison
};

// The cue bits of a character: a small open-addressed table of the cue characters, built at
// compile time, so that a request's characters are looked up in a step or two each.
class CueTable {
 public:
  constexpr CueTable() {
    for (const auto& [characters, cues] : CUE_CHARACTERS) {
      for (const char32_t c : characters) {
        std::size_t slot = slot_of(c);
        while (keys_[slot] != 0 && keys_[slot] != c) slot = (slot + 1) % SLOTS;
        keys_[slot] = c;
        cues_[slot] |= cues;
      }
    }
  }
  constexpr std::uint32_t operator()(char32_t c) const noexcept {
    for (std::size_t slot = slot_of(c); keys_[slot] != 0; slot = (slot + 1) % SLOTS) {
      if (keys_[slot] == c) return cues_[slot];
    }
    return 0;
  }

 private:
  static constexpr std::size_t SLOTS = 128;  // a power of two, well above the characters' count
  static constexpr std::size_t slot_of(char32_t c) noexcept {
    return static_cast<std::size_t>((static_cast<std::uint32_t>(c) * 0x9E3779B1u) >> 25);
  }
  std::array<char32_t, SLOTS> keys_{};  // 0 marks a free slot; U+0000 is no cue character
  std::array<std::uint32_t, SLOTS> cues_{};
};

constexpr CueTable cues_of;

// Each pattern of a request with its cue characters.
namespace guarded {
constexpr GuardedPattern ALL_TIME{ALL_TIME_RE, ALL_TIME_CUES};
constexpr GuardedPattern NEGATION{NEGATED_SPAN_RE, NEGATION_CUES};
constexpr GuardedPattern ABSOLUTE_RANGE{ABSOLUTE_RANGE_RE, RANGE_CUES};
constexpr GuardedPattern QUARTER{QUARTER_RE, QUARTER_CUES};
constexpr GuardedPattern THIS_QUARTER{THIS_QUARTER_RE, QUARTER_CUES};
constexpr GuardedPattern LAST_QUARTER{LAST_QUARTER_RE, QUARTER_CUES};
constexpr GuardedPattern MONTH{MONTH_RE, MONTH_CUES};
constexpr GuardedPattern YEAR{YEAR_RE, YEAR_CUES};
constexpr GuardedPattern THIS_YEAR{THIS_YEAR_RE, YEAR_CUES};
constexpr GuardedPattern LAST_YEAR{LAST_YEAR_RE, YEAR_CUES};
constexpr GuardedPattern LAST_N{LAST_N_RE, LAST_N_CUES};
constexpr GuardedPattern YESTERDAY{YESTERDAY_RE, YESTERDAY_CUES};
constexpr GuardedPattern TODAY{TODAY_RE, TODAY_CUES};
constexpr GuardedPattern THIS_WEEK{THIS_WEEK_RE, WEEK_CUES};
constexpr GuardedPattern LAST_WEEK{LAST_WEEK_RE, WEEK_CUES};
constexpr GuardedPattern THIS_MONTH{THIS_MONTH_RE, MONTH_CUES};
constexpr GuardedPattern LAST_MONTH{LAST_MONTH_RE, MONTH_CUES};
constexpr GuardedPattern YEAR_MENTION{YEAR_MENTION_RE, YEAR_DIGIT_CUES};
constexpr GuardedPattern COMPARISON_CUE{COMPARISON_CUE_RE, COMPARISON_CUES};
constexpr GuardedPattern COMPARE_YOY{COMPARE_YOY_RE, YOY_CUES};
constexpr GuardedPattern COMPARE_PREV{COMPARE_PREV_RE, PREVIOUS_CUES};
}  // namespace guarded

// The cue characters one text holds.
class Cues {
 public:
  explicit Cues(std::u32string_view text) noexcept : found_(cues_in(text)) {}
  // False when `guarded` cannot match the text (or any part of it).
  bool may_match(const GuardedPattern& guarded) const noexcept { return (found_ & guarded.cues) != 0; }
  std::optional<Match> search(const GuardedPattern& guarded, const Subject& text) const {
    return may_match(guarded) ? guarded.pattern().search(text) : std::nullopt;
  }
  bool contains(const GuardedPattern& guarded, const Subject& text) const {
    return may_match(guarded) && guarded.pattern().contains(text);
  }

 private:
  std::uint32_t found_;
};

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// The negated spans of a text, in text order.
Spans spans_of(const Subject& text) {
  Spans spans;
  NEGATED_SPAN_RE().scan(text, [&spans](const Match& m) {
    spans.emplace_back(m.start(), m.end());
    return true;
  });
  return spans;
}

// `text` with every span replaced by one blank.
std::u32string masked(std::u32string_view text, const Spans& spans) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const auto& [start, end] : spans) {
    out.append(text.substr(copied, start - copied));
    out.push_back(U' ');
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

// Whether 不是, 并非, 而非, 不要 or 非 and nothing but white space stand right before `start`.
// Only the stretch from such a word on is searched: the word must end where the white space
// before `start` begins, so searching the whole text before `start` again for every phrase
// would only make many phrases cost time quadratic in the text.
bool negated_by_word_before(const Subject& query, std::size_t start) {
  std::size_t blank = start;
  while (blank > 0 && is_space(query[blank - 1])) --blank;
  const std::size_t from = blank >= 2 ? blank - 2 : 0;
  return NEGATED_ALL_TIME_LEFT_RE().contains(query.substr(0, start), from);
}

// The user asks for no date filter unless every all-time phrase of the text is negated: by a
// word right before it, or by lying wholly inside a negated span that began before it.
// Phrases and spans both run left to right, so one pass over each decides.
bool asks_for_all_time(const Subject& query, const Spans& spans) {
  bool asks = false;
  std::size_t span = 0;
  ALL_TIME_RE().scan(query, [&](const Match& m) {
    if (negated_by_word_before(query, m.start())) return true;
    // Spans do not overlap: the only one that can hold the phrase is the first that ends
    // after the phrase starts.
    while (span < spans.size() && spans[span].second <= m.start()) ++span;
    if (span < spans.size() && spans[span].first < m.start() && m.end() <= spans[span].second) {
      return true;
    }
    asks = true;
    return false;
  });
  return asks;
}

// Builds a record member by member, reserving its size once. The keys are distinct by
// construction, so the ordered map's search for an existing key on every insert is skipped.
class RecordBuilder {
 public:
  explicit RecordBuilder(std::size_t members) : record_(Json::value_t::object) {
    container().reserve(members);
  }
  RecordBuilder& add(const char* key, Json value) {
    container().emplace_back(key, std::move(value));
    return *this;
  }
  Json take() { return std::move(record_); }

 private:
  Json::object_t::Container& container() { return record_.get_ref<Json::object_t&>(); }
  Json record_;
};

Json comparison_record(const char* type, Date start, Date end, std::string label) {
  return RecordBuilder(4)
      .add("type", type)
      .add("start", _fmt(start))
      .add("end", _fmt(end))
      .add("label_zh", std::move(label))
      .take();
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
  try {
    return to_u32(text);
  } catch (const ValueError&) {
    throw ValueError(error);
  }
}

// Calls `visit` for each month expression of `text` that names a calendar month, left to
// right, until it returns false.
template <class Visit>
void for_each_calendar_month(const Subject& text, Visit&& visit) {
  MONTH_RE().scan(text, [&](const Match& m) {
    if (!m.has(1)) {
      if (MONTH_THRESHOLD_LEFT_RE().contains(left_context(text, m.start())) ||
          MONTH_THRESHOLD_RIGHT_RE().contains(text.substr(m.end(), 8))) {
        return true;
      }
    }
    return visit(m);
  });
}

int month_match_year(const Subject& text, const Match& match, Date today) {
  if (match.has(1)) return digits_value(match.view(1));
  if (LAST_YEAR_MONTH_LEFT_RE().contains(left_context(text, match.start()))) return year_of(today) - 1;
  return year_of(today);
}

std::optional<Match> first_calendar_month(const Subject& text) {
  std::optional<Match> first;
  for_each_calendar_month(text, [&first](const Match& m) {
    first = m;
    return false;
  });
  return first;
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

std::uint32_t cues_in(std::u32string_view text) noexcept {
  std::uint32_t found = 0;
  for (const char32_t c : text) found |= cues_of(c);
  return found;
}

std::vector<GuardedPattern> guarded_patterns() {
  using namespace guarded;
  return {ALL_TIME,  NEGATION,   ABSOLUTE_RANGE, QUARTER,      THIS_QUARTER,   LAST_QUARTER, MONTH,
          YEAR,      THIS_YEAR,  LAST_YEAR,      LAST_N,       YESTERDAY,      TODAY,        THIS_WEEK,
          LAST_WEEK, THIS_MONTH, LAST_MONTH,     YEAR_MENTION, COMPARISON_CUE, COMPARE_YOY,  COMPARE_PREV};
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
  // Written by hand: formatting through the C library costs more than the rest of a date.
  const auto digit = [](unsigned value) { return static_cast<char>('0' + value % 10); };
  const auto year = static_cast<unsigned>(year_of(date));
  const auto month = static_cast<unsigned>(date.month());
  const auto day = static_cast<unsigned>(date.day());
  const char text[10] = {digit(year / 1000),
                         digit(year / 100),
                         digit(year / 10),
                         digit(year),
                         '-',
                         digit(month / 10),
                         digit(month),
                         '-',
                         digit(day / 10),
                         digit(day)};
  return std::string(text, sizeof text);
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
  for_each_calendar_month(Subject(text), [&kept](const Match& m) {
    kept.push_back(m);
    return true;
  });
  return kept;
}

int _month_match_year(std::u32string_view text, const Match& match, Date today) {
  return month_match_year(Subject(text), match, today);
}

namespace {

Window window_of(const Subject& query, const Cues& cues, Date today) {
  const Spans spans = cues.may_match(guarded::NEGATION) ? spans_of(query) : Spans();
  if (cues.may_match(guarded::ALL_TIME) && asks_for_all_time(query, spans)) {
    return {std::nullopt, std::nullopt, "全部时间（用户明确要求不加日期筛选）", false};
  }
  const std::u32string blanked = spans.empty() ? std::u32string() : masked(query.view(), spans);
  const Subject text = spans.empty() ? query : Subject(blanked);
  const int year = year_of(today);
  const int current_quarter = (month_of(today) - 1) / 3 + 1;

  if (const auto m = cues.search(guarded::ABSOLUTE_RANGE, text)) {
    const auto start = _parsed_date(m->view(1), m->view(2), m->view(3));
    const auto end = _parsed_date(m->has(4) ? m->view(4) : m->view(1), m->view(5), m->view(6));
    if (start && end && *start <= *end) {
      return {start, end, "明确日期范围 " + _fmt(*start) + " 至 " + _fmt(*end), false};
    }
  }
  if (const auto m = cues.search(guarded::QUARTER, text)) {
    const auto quarter = _num(m->has(2) ? m->view(2) : m->view(3));
    if (quarter && *quarter != 0) {
      const int y = digits_value(m->view(1));
      const auto [start, end] = _quarter_window(y, static_cast<int>(*quarter));
      return {start, end, num_text(year_of(start)) + "年第" + num_text(*quarter) + "季度", false};
    }
  }
  if (cues.contains(guarded::THIS_QUARTER, text)) {
    return {_quarter_window(year, current_quarter).first, today, "本季度（季度首日至今天）", false};
  }
  if (cues.contains(guarded::LAST_QUARTER, text)) {
    const int y = current_quarter > 1 ? year : year - 1;
    const int quarter = current_quarter > 1 ? current_quarter - 1 : 4;
    const auto [start, end] = _quarter_window(y, quarter);
    return {start, end, "上季度（" + num_text(y) + "年第" + num_text(quarter) + "季度）", false};
  }
  if (const auto m = cues.may_match(guarded::MONTH) ? first_calendar_month(text) : std::nullopt) {
    const int y = month_match_year(text, *m, today);
    const int month = digits_value(m->view(2));
    const auto [start, end] = _month_window(y, month);
    return {start, end, num_text(y) + "年" + num_text(month) + "月（自然月）", false};
  }
  if (const auto m = cues.search(guarded::YEAR, text)) {
    const int y = digits_value(m->view(1));
    return {make_date(y, 1, 1), make_date(y, 12, 31), num_text(y) + "年全年", false};
  }
  if (cues.contains(guarded::THIS_YEAR, text)) {
    return {make_date(year, 1, 1), today, "今年（1月1日至今天）", false};
  }
  if (cues.contains(guarded::LAST_YEAR, text)) {
    const int y = year - 1;
    return {make_date(y, 1, 1), make_date(y, 12, 31), "去年（" + num_text(y) + "年全年）", false};
  }
  if (const auto m = cues.search(guarded::LAST_N, text)) {
    const auto count = _num(m->view(1));
    if (count && *count != 0) {
      if (*count > MAX_DAY_SHIFT) date_out_of_range();
      const std::string n = num_text(*count);
      // The unit matched one of 天, 日, tian, day, days, 周, 月 and 个月 in any letter case;
      // its first character tells which.
      switch (m->view(2).front()) {
        case U'天':
        case U'日':
        case U't':
        case U'T':
        case U'd':
        case U'D':
          return {add_days(today, -(*count - 1)), today, "近" + n + "天（含今天）", false};
        case U'周':
          return {add_days(today, -(7 * *count - 1)), today, "近" + n + "周（含今天）", false};
        default:
          return {add_days(today, -(30 * *count - 1)), today,
                  "近" + n + "个月（按" + num_text(30 * *count) + "天计，含今天）", false};
      }
    }
  }
  if (cues.contains(guarded::YESTERDAY, text)) {
    const Date yesterday = add_days(today, -1);
    return {yesterday, yesterday, "昨天", false};
  }
  if (cues.contains(guarded::TODAY, text)) return {today, today, "今天", false};
  if (cues.contains(guarded::THIS_WEEK, text)) return {monday_of(today), today, "本周（周一至今天）", false};
  if (cues.contains(guarded::LAST_WEEK, text)) {
    const Date monday = monday_of(today);
    return {add_days(monday, -7), add_days(monday, -1), "上周（周一至周日）", false};
  }
  if (cues.contains(guarded::THIS_MONTH, text)) {
    const auto [start, end] = _month_window(year, month_of(today));
    return {start, end, "本月（整月，1日至月末）", false};
  }
  if (const auto m = cues.search(guarded::LAST_MONTH, text)) {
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

Json explicit_comparison_of(const Subject& query, const Cues& cues, Date today,
                            const std::optional<DatePair>& primary) {
  const auto cue = cues.search(guarded::COMPARISON_CUE, query);
  if (!cue) return nullptr;
  // The cues of the whole text stand for those of its rest: they can only be more.
  const Subject rest = query.substr(cue->end());
  Json found = nullptr;
  if (cues.may_match(guarded::ABSOLUTE_RANGE)) {
    ABSOLUTE_RANGE_RE().scan(rest, [&](const Match& m) {
      const auto start = _parsed_date(m.view(1), m.view(2), m.view(3));
      const auto end = _parsed_date(m.has(4) ? m.view(4) : m.view(1), m.view(5), m.view(6));
      if (!start || !end || *start > *end) return true;
      if (primary && primary->first == *start && primary->second == *end) return true;
      found = comparison_record("explicit_period", *start, *end, "显式对比周期");
      return false;
    });
    if (!found.is_null()) return found;
  }
  if (cues.may_match(guarded::MONTH)) {
    for_each_calendar_month(rest, [&](const Match& m) {
      const auto window = _month_window(month_match_year(rest, m, today), digits_value(m.view(2)));
      if (primary && *primary == window) return true;
      found = comparison_record("explicit_period", window.first, window.second, "显式对比自然月");
      return false;
    });
  }
  return found;
}

}  // namespace

Window _window(std::u32string_view query, Date today) {
  return window_of(Subject(query), Cues(query), today);
}

Json _explicit_comparison(std::u32string_view query, Date today, const std::optional<DatePair>& primary) {
  return explicit_comparison_of(Subject(query), Cues(query), today, primary);
}

}  // namespace detail

using detail::Date;

Json parse(std::string_view query, const ParseOptions& options) {
  const std::u32string decoded = detail::decode(query, "query_must_be_valid_utf8");
  const Subject text(decoded);
  const detail::Cues cues(decoded);
  const Date today =
      options.today ? detail::validated_today(*options.today) : detail::TZ().today(clock::now());
  detail::Window window = detail::window_of(text, cues, today);
  const bool unbounded = !window.start || !window.end;

  const auto date_or_null = [](const std::optional<Date>& date) {
    return date ? Json(detail::_fmt(*date)) : Json(nullptr);
  };
  detail::RecordBuilder record(12);
  record.add("start", date_or_null(window.start))
      .add("end", date_or_null(window.end))
      .add("unbounded", unbounded)
      .add("label_zh", std::move(window.label))
      .add("timezone", std::string(TIMEZONE_NAME))
      .add("reference_date", detail::_fmt(today))
      .add("reference_year", static_cast<int>(today.year()))
      .add("resolution_source", "python_datetime_asia_shanghai")
      .add("year_source",
           cues.contains(detail::guarded::YEAR_MENTION, text) ? "explicit_query" : "python_current_date")
      .add("is_default", window.is_default)
      .add("matched", !window.is_default);
  if (unbounded) return record.add("comparison", nullptr).take();

  const Date start = *window.start;
  const Date end = *window.end;
  Json comparison = detail::explicit_comparison_of(text, cues, today, detail::DatePair{start, end});
  if (!comparison.is_null()) {
    // An explicit second period wins over the shifts.
  } else if (cues.contains(detail::guarded::COMPARE_YOY, text)) {
    comparison = detail::comparison_record("yoy", detail::_clamp_last_year(start),
                                           detail::_clamp_last_year(end), "同比（去年同期）");
  } else if (cues.contains(detail::guarded::COMPARE_PREV, text)) {
    if (detail::is_natural_month(start, end)) {
      const Date prev_last = detail::add_days(start, -1);
      comparison = detail::comparison_record("period_over_period", detail::first_of_month(prev_last),
                                             prev_last, "环比（上一个自然月）");
    } else {
      const auto length = (std::chrono::sys_days{end} - std::chrono::sys_days{start}).count() + 1;
      comparison = detail::comparison_record("period_over_period", detail::add_days(start, -length),
                                             detail::add_days(start, -1),
                                             "环比（上一个等长" + std::to_string(length) + "天周期）");
    }
  }
  return record.add("comparison", std::move(comparison)).take();
}

std::vector<std::pair<int, int>> negated_spans(std::string_view text) {
  const std::u32string decoded = detail::decode(text, "text_must_be_valid_utf8");
  if (decoded.size() > static_cast<std::size_t>(INT_MAX)) throw RangeError("text_too_long");
  std::vector<std::pair<int, int>> spans;
  if (!detail::Cues(decoded).may_match(detail::guarded::NEGATION)) return spans;
  for (const auto& [start, end] : detail::spans_of(Subject(decoded))) {
    spans.emplace_back(static_cast<int>(start), static_cast<int>(end));
  }
  return spans;
}

std::string mask_negated_spans(std::string_view query) {
  const std::u32string decoded = detail::decode(query, "query_must_be_valid_utf8");
  if (!detail::Cues(decoded).may_match(detail::guarded::NEGATION)) return std::string(query);
  return to_utf8(detail::masked(decoded, detail::spans_of(Subject(decoded))));
}

}  // namespace tessaro::datefence
