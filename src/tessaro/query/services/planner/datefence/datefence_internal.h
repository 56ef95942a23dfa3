#pragma once
// Private pieces of datefence, reachable by its tests.

#include "tessaro/common/clock.h"
#include "tessaro/common/json.h"
#include "tessaro/common/regex.h"
#include "tessaro/query/services/planner/datefence/datefence.h"

#include <unicode/timezone.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaro::datefence::detail {

using Date = std::chrono::year_month_day;
using DatePair = std::pair<Date, Date>;

// The time zone in which "today" is read. The loader builds the IANA zone; when it fails in
// any way (throws, returns nothing, or returns ICU's unknown zone) the fixed offset UTC+08:00
// takes its place, silently.
using ZoneLoader = std::function<std::unique_ptr<icu::TimeZone>()>;

// Builds "Asia/Shanghai" from ICU's zone data; nullptr when the data has no such zone.
std::unique_ptr<icu::TimeZone> load_iana_zone();

class Zone {
 public:
  explicit Zone(const ZoneLoader& loader);
  // True when the fixed offset stands in for the IANA zone.
  bool is_fixed_offset() const noexcept { return zone_ == nullptr; }
  // The calendar date in this zone at the instant `now`.
  Date today(clock::TimePoint now) const;

 private:
  std::unique_ptr<icu::TimeZone> zone_;
};

// The module's zone, built once on first use with load_iana_zone.
const Zone& TZ();

// Chinese numerals that are looked up whole.
inline constexpr std::array<std::pair<std::u32string_view, int>, 16> CN_NUM{{
    {U"一", 1},
    {U"两", 2},
    {U"二", 2},
    {U"三", 3},
    {U"四", 4},
    {U"五", 5},
    {U"六", 6},
    {U"七", 7},
    {U"八", 8},
    {U"九", 9},
    {U"十", 10},
    {U"十五", 15},
    {U"二十", 20},
    {U"三十", 30},
    {U"六十", 60},
    {U"九十", 90},
}};

// Compiled once, on first use.
const Regex& ALL_TIME_RE();
const Regex& NEGATED_SPAN_RE();
const Regex& COMPARE_PREV_RE();
const Regex& COMPARE_YOY_RE();
const Regex& MONTH_RE();
const Regex& COMPARISON_CUE_RE();
const Regex& MONTH_THRESHOLD_LEFT_RE();
const Regex& MONTH_THRESHOLD_RIGHT_RE();
const Regex& ABSOLUTE_RANGE_RE();
// Every pattern of the module, the window rules' word patterns included.
std::vector<const Regex*> all_patterns();

// A pattern with its cue characters: every match of the pattern holds one of them, so a text
// that holds none is not searched with it.
struct GuardedPattern {
  const Regex& (*pattern)();
  std::uint32_t cues;  // bits of the cue characters, as cues_in gives them
};
// The cue characters `text` holds.
std::uint32_t cues_in(std::u32string_view text) noexcept;
// Every pattern that a request is searched with only when it holds one of its cue characters.
std::vector<GuardedPattern> guarded_patterns();

// Digits (any Unicode decimal digits) or a Chinese numeral up to 九十九 → integer; nullopt
// for anything else. A digit run beyond int64 raises RangeError.
std::optional<std::int64_t> _num(std::u32string_view text);
// "%Y-%m-%d", the year always with four digits.
std::string _fmt(Date date);
// Same month and day a year earlier; 29 February becomes 28 February. RangeError in year 1.
Date _clamp_last_year(Date date);
DatePair _quarter_window(int year, int quarter);
DatePair _month_window(int year, int month);
// A date from digit texts, or nullopt when they form no calendar date of the years 1 to 9999.
std::optional<Date> _parsed_date(std::u32string_view year, std::u32string_view month,
                                 std::u32string_view day);
// Month expressions of `text` that name calendar months, left to right. The matches refer
// to `text`, which must outlive them.
std::vector<Match> _calendar_month_matches(std::u32string_view text);
// The year a month match names: its own, last year right after 去年 or 上年, else this year.
int _month_match_year(std::u32string_view text, const Match& match, Date today);

struct Window {
  std::optional<Date> start;
  std::optional<Date> end;
  std::string label;
  bool is_default = false;
};
Window _window(std::u32string_view query, Date today);

// The comparison record of an explicit second period, or null.
Json _explicit_comparison(std::u32string_view query, Date today,
                          const std::optional<DatePair>& primary = std::nullopt);

}  // namespace tessaro::datefence::detail
