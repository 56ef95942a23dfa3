/*
 * Parses and formats ISO 8601 date-times at microsecond precision. One reader, read_iso, serves
 * two dialects: the host language's rules behind parse_iso_datetime, which throws ValueError on
 * bad text, and SQLite's rules behind parse_iso_instant, which returns nullopt. A parsed value
 * keeps the wall-clock reading and its offset apart, and utc() or parse_iso_instant subtracts the
 * offset to get the instant. The formatters get back from an instant to calendar fields by
 * flooring to days and then to seconds.
 */
#include "tessaro/common/datetime.h"

#include "tessaro/common/errors.h"

#include <cstdio>
#include <limits>

namespace tessaro {
namespace {

using namespace std::chrono;

[[noreturn]] void invalid(std::string_view text) {
  throw ValueError("Invalid isoformat string: '" + std::string(text) + "'");
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Reads exactly `count` digits at `pos`; false when they are not all there.
bool digits(std::string_view s, std::size_t& pos, std::size_t count, int& out) noexcept {
  // Checking the length first keeps the loop inside s. On failure pos and out stay unchanged.
  if (pos + count > s.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = s[pos + i];
    if (!is_digit(c)) return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) noexcept {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// The bounds are half-open: 0001-01-01T00:00 is in range and 10000-01-01T00:00 is not.
constexpr auto FIRST_INSTANT = sys_days{year{1} / January / 1};
constexpr auto END_INSTANT = sys_days{year{10000} / January / 1};

}  // namespace

bool in_calendar_range(Microseconds instant) noexcept {
  return instant >= FIRST_INSTANT && instant < END_INSTANT;
}

Microseconds IsoDateTime::utc() const {
  if (!utc_offset) return reading;
  // Subtracting the offset turns the local reading into UTC, so 10:00+02:00 gives 08:00. Near the
  // ends of the range this can leave the calendar, for example 0001-01-01T00:00+01:00.
  const Microseconds instant = reading - *utc_offset;
  if (!in_calendar_range(instant)) throw RangeError("date value out of range");
  return instant;
}

namespace {

// Where the two readers of ISO 8601 texts part: the host language's own, and SQLite's date
// functions, whose forms are the only ones a time bound of the queue may take.
struct IsoDialect {
  std::string_view fraction_marks;
  std::size_t most_fraction_digits;
  bool zulu;            // "Z" after the time, for UTC
  bool offset_seconds;  // "+HH:MM:SS"
  int most_offset_hours;
};

constexpr IsoDialect HOST_READER{.fraction_marks = ".,",
                                 .most_fraction_digits = 9,
                                 .zulu = false,
                                 .offset_seconds = true,
                                 .most_offset_hours = 23};
// SQLite accepts any number of fraction digits after '.', "Z" for UTC, and offsets up to 14:59
// without seconds. The host accepts 1 to 9 digits after '.' or ',', no "Z", and offsets up to
// 23:59:59.
constexpr IsoDialect SQLITE_READER{.fraction_marks = ".",
                                   .most_fraction_digits = std::numeric_limits<std::size_t>::max(),
                                   .zulu = true,
                                   .offset_seconds = false,
                                   .most_offset_hours = 14};

std::optional<IsoDateTime> read_iso(std::string_view s, const IsoDialect& dialect) noexcept {
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0;
  if (!digits(s, pos, 4, y) || !expect(s, pos, '-') || !digits(s, pos, 2, mo) || !expect(s, pos, '-') ||
      !digits(s, pos, 2, d)) {
    return std::nullopt;
  }
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // year{y} accepts 0, so the separate y < 1 test is what rejects 0000. date.ok() rejects
  // impossible days such as 2023-02-29.
  if (y < 1 || !date.ok()) return std::nullopt;
  IsoDateTime out{Microseconds{sys_days{date}}, std::nullopt};
  if (pos == s.size()) return out;

  if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
  ++pos;
  int hh = 0, mm = 0, ss = 0;
  if (!digits(s, pos, 2, hh) || !expect(s, pos, ':') || !digits(s, pos, 2, mm)) return std::nullopt;
  long micros = 0;
  if (expect(s, pos, ':')) {
    if (!digits(s, pos, 2, ss)) return std::nullopt;
    if (pos < s.size() && dialect.fraction_marks.find(s[pos]) != std::string_view::npos) {
      ++pos;
      std::size_t count = 0;
      for (; pos < s.size() && is_digit(s[pos]); ++pos, ++count) {
        // Digits past the sixth are read but dropped, so the fraction is cut, not rounded:
        // ".1234567" gives 123456 µs.
        if (count < 6) micros = micros * 10 + (s[pos] - '0');
      }
      if (count == 0 || count > dialect.most_fraction_digits) return std::nullopt;
      // Shorter fractions are scaled up: ".5" reads as 5 and becomes 500000 µs.
      for (std::size_t i = count; i < 6; ++i) micros *= 10;
    }
  }
  // Hour 24 and second 60 are refused here, after the fields have been read.
  if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  out.reading += hours{hh} + minutes{mm} + seconds{ss} + microseconds{micros};
  if (pos == s.size()) return out;

  if (dialect.zulu && s[pos] == 'Z') {
    if (pos + 1 != s.size()) return std::nullopt;
    out.utc_offset = seconds{0};
    return out;
  }
  if (s[pos] != '+' && s[pos] != '-') return std::nullopt;
  const bool negative = s[pos] == '-';
  ++pos;
  int oh = 0, om = 0, os = 0;
  if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om)) return std::nullopt;
  // Only a dialect with offset_seconds reads a third ":SS". For SQLite a trailing ':' leaves pos
  // short of the end, and the next check fails.
  if (dialect.offset_seconds && expect(s, pos, ':') && !digits(s, pos, 2, os)) return std::nullopt;
  if (pos != s.size() || oh > dialect.most_offset_hours || om > 59 || os > 59) return std::nullopt;
  // For example, "-05:30" gives -19800 s, so utc() adds 5 h 30 min to the reading.
  const seconds offset = hours{oh} + minutes{om} + seconds{os};
  out.utc_offset = negative ? -offset : offset;
  return out;
}

}  // namespace

IsoDateTime parse_iso_datetime(std::string_view s) {
  const std::optional<IsoDateTime> read = read_iso(s, HOST_READER);
  if (!read) invalid(s);
  return *read;
}

std::optional<Microseconds> parse_iso_instant(std::string_view s) noexcept {
  const std::optional<IsoDateTime> read = read_iso(s, SQLITE_READER);
  if (!read) return std::nullopt;
  // Not utc(), which throws: an instant just outside the years 1 to 9999 still compares.
  return read->utc_offset ? read->reading - *read->utc_offset : read->reading;
}

std::string format_iso_seconds(Microseconds instant, std::string_view suffix) {
  // Flooring keeps instants before 1970 right: the day start and the time of day come out
  // non-negative, where truncation would give negative hours.
  const auto day_point = floor<days>(instant);
  const year_month_day date{day_point};
  const hh_mm_ss<seconds> time{floor<seconds>(instant - day_point)};
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  std::string out(buffer);
  out.append(suffix);
  return out;
}

std::string format_naive_datetime(Microseconds instant) {
  std::string out = format_iso_seconds(instant);
  // Replaces the 'T' at index 10 of "YYYY-MM-DDTHH:MM:SS" with a blank.
  out[10] = ' ';
  const auto micros = (instant - floor<seconds>(instant)).count();
  if (micros != 0) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, ".%06ld", static_cast<long>(micros));
    out += buffer;
  }
  return out;
}

}  // namespace tessaro
