#pragma once
// ISO 8601 date-times as the host language reads and writes them: a date, or a date and a
// time of day, with an optional UTC offset, at microsecond precision.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro {

using Microseconds = std::chrono::sys_time<std::chrono::microseconds>;

struct IsoDateTime {
  // The clock reading as written, before any offset is applied.
  Microseconds reading;
  // The UTC offset written after the time, when one was.
  std::optional<std::chrono::seconds> utc_offset;

  // The instant in UTC: the reading less its offset; a reading without offset is taken as
  // UTC already. RangeError when the instant falls outside the years 1 to 9999.
  [[nodiscard]] Microseconds utc() const;
};

// Reads "YYYY-MM-DD" (midnight), optionally followed by "T" or a blank and a time "HH:MM",
// "HH:MM:SS" or "HH:MM:SS" with a fraction of 1 to 9 digits after "." or "," (cut to
// microseconds), optionally followed by an offset "+HH:MM", "-HH:MM" or "+HH:MM:SS".
// Anything else raises ValueError("Invalid isoformat string: '<text>'"). No "Z": callers
// that accept it replace it by "+00:00" first.
IsoDateTime parse_iso_datetime(std::string_view text);

// Reads an instant in the ISO 8601 forms that SQLite's date functions also read, and no
// others: "YYYY-MM-DD" (midnight), or that date, "T" or one blank, and "HH:MM", "HH:MM:SS" or
// "HH:MM:SS." with one or more fraction digits (cut to microseconds), optionally followed by
// "Z" or an offset "+HH:MM" or "-HH:MM" of at most 14 hours; a time without offset is UTC.
// Years 0001 to 9999. Everything else gives nullopt: SQLite's "now", Julian day numbers, a
// time without its date, blanks around the text or before the offset, impossible dates.
std::optional<Microseconds> parse_iso_instant(std::string_view text) noexcept;

// "YYYY-MM-DDTHH:MM:SS", the seconds cut (never rounded), followed by `suffix`.
std::string format_iso_seconds(Microseconds instant, std::string_view suffix = "");

// "YYYY-MM-DD HH:MM:SS", followed by ".ffffff" when the microseconds are not zero.
std::string format_naive_datetime(Microseconds instant);

// True for the years 1 to 9999.
bool in_calendar_range(Microseconds instant) noexcept;

}  // namespace tessaro
