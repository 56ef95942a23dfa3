#include "tessaro/common/datetime.h"

#include "tessaro/common/errors.h"

#include <cstdio>

namespace tessaro {
namespace {

using namespace std::chrono;

[[noreturn]] void invalid(std::string_view text) {
  throw ValueError("Invalid isoformat string: '" + std::string(text) + "'");
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Reads exactly `count` digits at `pos`; false when they are not all there.
bool digits(std::string_view s, std::size_t& pos, std::size_t count, int& out) noexcept {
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

constexpr auto FIRST_INSTANT = sys_days{year{1} / January / 1};
constexpr auto END_INSTANT = sys_days{year{10000} / January / 1};

}  // namespace

bool in_calendar_range(Microseconds instant) noexcept {
  return instant >= FIRST_INSTANT && instant < END_INSTANT;
}

Microseconds IsoDateTime::utc() const {
  if (!utc_offset) return reading;
  const Microseconds instant = reading - *utc_offset;
  if (!in_calendar_range(instant)) throw RangeError("date value out of range");
  return instant;
}

IsoDateTime parse_iso_datetime(std::string_view s) {
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0;
  if (!digits(s, pos, 4, y) || !expect(s, pos, '-') || !digits(s, pos, 2, mo) || !expect(s, pos, '-') ||
      !digits(s, pos, 2, d)) {
    invalid(s);
  }
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (y < 1 || !date.ok()) invalid(s);
  IsoDateTime out{Microseconds{sys_days{date}}, std::nullopt};
  if (pos == s.size()) return out;

  if (s[pos] != 'T' && s[pos] != ' ') invalid(s);
  ++pos;
  int hh = 0, mm = 0, ss = 0;
  if (!digits(s, pos, 2, hh) || !expect(s, pos, ':') || !digits(s, pos, 2, mm)) invalid(s);
  long micros = 0;
  if (expect(s, pos, ':')) {
    if (!digits(s, pos, 2, ss)) invalid(s);
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
      ++pos;
      std::size_t count = 0;
      while (pos < s.size() && is_digit(s[pos])) {
        if (count < 6) micros = micros * 10 + (s[pos] - '0');
        ++count;
        ++pos;
      }
      if (count == 0 || count > 9) invalid(s);
      for (std::size_t i = count; i < 6; ++i) micros *= 10;
    }
  }
  if (hh > 23 || mm > 59 || ss > 59) invalid(s);
  out.reading += hours{hh} + minutes{mm} + seconds{ss} + microseconds{micros};
  if (pos == s.size()) return out;

  if (s[pos] != '+' && s[pos] != '-') invalid(s);
  const bool negative = s[pos] == '-';
  ++pos;
  int oh = 0, om = 0, os = 0;
  if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om)) invalid(s);
  if (expect(s, pos, ':') && !digits(s, pos, 2, os)) invalid(s);
  if (pos != s.size() || oh > 23 || om > 59 || os > 59) invalid(s);
  const seconds offset = hours{oh} + minutes{om} + seconds{os};
  out.utc_offset = negative ? -offset : offset;
  return out;
}

std::optional<Microseconds> parse_iso_instant(std::string_view s) noexcept {
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0;
  if (!digits(s, pos, 4, y) || !expect(s, pos, '-') || !digits(s, pos, 2, mo) || !expect(s, pos, '-') ||
      !digits(s, pos, 2, d)) {
    return std::nullopt;
  }
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (y < 1 || !date.ok()) return std::nullopt;
  Microseconds instant{sys_days{date}};
  if (pos == s.size()) return instant;

  if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
  ++pos;
  int hh = 0, mm = 0, ss = 0;
  if (!digits(s, pos, 2, hh) || !expect(s, pos, ':') || !digits(s, pos, 2, mm)) return std::nullopt;
  long micros = 0;
  if (expect(s, pos, ':')) {
    if (!digits(s, pos, 2, ss)) return std::nullopt;
    if (expect(s, pos, '.')) {
      std::size_t count = 0;
      for (; pos < s.size() && is_digit(s[pos]); ++pos, ++count) {
        if (count < 6) micros = micros * 10 + (s[pos] - '0');
      }
      if (count == 0) return std::nullopt;
      for (std::size_t i = count; i < 6; ++i) micros *= 10;
    }
  }
  if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  instant += hours{hh} + minutes{mm} + seconds{ss} + microseconds{micros};
  if (pos == s.size()) return instant;

  if (s[pos] == 'Z') return pos + 1 == s.size() ? std::optional(instant) : std::nullopt;
  if (s[pos] != '+' && s[pos] != '-') return std::nullopt;
  const bool negative = s[pos] == '-';
  ++pos;
  int oh = 0, om = 0;
  if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om)) return std::nullopt;
  if (pos != s.size() || oh > 14 || om > 59) return std::nullopt;
  const minutes offset = hours{oh} + minutes{om};
  return negative ? instant + offset : instant - offset;
}

std::string format_iso_seconds(Microseconds instant, std::string_view suffix) {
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
