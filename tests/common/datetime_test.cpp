/*
 * Pins down the ISO date readers and the formatters. parse_iso_datetime reads a date, or a date
 * and time joined by T or a space. It takes an optional fraction of one to nine digits after "."
 * or "," and an optional ±HH:MM[:SS] offset, but no Z. Anything else throws ValueError quoting the
 * text. parse_iso_instant returns an empty result instead of throwing; it accepts Z and longer
 * fractions but refuses commas and seconds in offsets. The formatters cut fractions to whole
 * microseconds or seconds.
 */
#include "tessaro/common/datetime.h"
#include "tessaro/common/errors.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

using namespace std::chrono;

struct IsoCase {
  const char* text;
  const char* utc;  // naive form of the UTC instant
  bool has_offset;
};

// Naive times are taken as UTC; an offset is subtracted. "2024-02-29T23:30:00-01:30" adds 1h30 and
// crosses into 1 March of the leap year. "+05:30:15" takes midnight back to 18:29:45 the day
// before.
TEST(IsoDateTime, ReadsTheHostForms) {
  const IsoCase cases[] = {
      {"2024-05-01", "2024-05-01 00:00:00", false},
      {"2024-05-01T08:30", "2024-05-01 08:30:00", false},
      {"2024-05-01 08:30:15", "2024-05-01 08:30:15", false},
      {"2024-05-01T08:30:15.5", "2024-05-01 08:30:15.500000", false},
      {"2024-05-01T08:30:15,123456789", "2024-05-01 08:30:15.123456", false},
      {"2024-05-01T08:30:00+08:00", "2024-05-01 00:30:00", true},
      {"2024-05-01T00:30:00+00:00", "2024-05-01 00:30:00", true},
      {"2024-02-29T23:30:00-01:30", "2024-03-01 01:00:00", true},
      {"2024-05-01T00:00:00+05:30:15", "2024-04-30 18:29:45", true},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_iso_datetime(c.text);
    EXPECT_EQ(format_naive_datetime(parsed.utc()), c.utc) << c.text;
    // An explicit +00:00 counts as an offset, so it is told apart from a naive time that gives the
    // same UTC value.
    EXPECT_EQ(parsed.utc_offset.has_value(), c.has_offset) << c.text;
  }
}

TEST(IsoDateTime, RefusesOtherTexts) {
  // Refused forms include a slash date, a one-digit month, 30 February, year 0, a lone T, a
  // one-digit hour, hour 24, second 60, a bare dot, a Z, an offset without a colon or of 24 hours,
  // a ten-digit fraction and a leading space.
  for (const char* text :
       {"", "01/05/2024", "2024-5-01", "2024-02-30", "0000-01-01", "2024-05-01T", "2024-05-01T8:30",
        "2024-05-01T24:00", "2024-05-01T08:30:60", "2024-05-01T08:30:00.", "2024-05-01T08:30:00Z",
        "2024-05-01T08:30:00+0800", "2024-05-01T08:30:00+24:00", "2024-05-01x08:30",
        "2024-05-01T08:30:00.1234567890", " 2024-05-01"}) {
    try {
      (void)parse_iso_datetime(text);
      ADD_FAILURE() << text;
    } catch (const ValueError& e) {
      // The message quotes the whole input, so the empty string gives "Invalid isoformat string:
      // ''".
      EXPECT_EQ(std::string(e.what()), std::string("Invalid isoformat string: '") + text + "'");
    }
  }
}

TEST(IsoInstant, ReadsIsoDatesAndDateTimesAsUtcInstants) {
  // Fractions of any length are cut to microseconds. -00:00 is the same instant as Z. +14:59 is
  // the widest offset accepted: 00:00 minus 14:59 is 09:01 the day before.
  const std::pair<const char*, const char*> cases[] = {
      {"2026-12-17", "2026-12-17 00:00:00"},
      {"2026-12-17T08:30", "2026-12-17 08:30:00"},
      {"2026-12-17 08:30:15", "2026-12-17 08:30:15"},
      {"2026-12-17T08:30:15.5", "2026-12-17 08:30:15.500000"},
      {"2026-12-17T08:30:15.1234567891234", "2026-12-17 08:30:15.123456"},
      {"2026-12-17T08:30:15Z", "2026-12-17 08:30:15"},
      {"2026-12-17T08:30+08:00", "2026-12-17 00:30:00"},
      {"2026-12-17T00:30:00-00:00", "2026-12-17 00:30:00"},
      {"2024-02-29T23:30:00-01:30", "2024-03-01 01:00:00"},
      {"2026-12-17T00:00:00+14:59", "2026-12-16 09:01:00"},
      {"0001-01-01", "0001-01-01 00:00:00"},
      {"9999-12-31T23:59:59.999999", "9999-12-31 23:59:59.999999"},
  };
  for (const auto& [text, utc] : cases) {
    const auto instant = parse_iso_instant(text);
    ASSERT_TRUE(instant) << text;
    EXPECT_EQ(format_naive_datetime(*instant), utc) << text;
  }
}

TEST(IsoInstant, RefusesWhatIsNotAnIsoDateOrDateTime) {
  // Refused: numbers and words, times without a date, impossible days (2026 is not a leap year),
  // years outside four digits, lower-case t or z, doubled or spaced separators, comma fractions,
  // offsets without minutes, of 15 hours or more, or with seconds, white space at either end, and
  // full-width digits.
  for (const char* text : {"",
                           "now",
                           "2460000",
                           "2460000.5",
                           "1e5",
                           "yesterday",
                           "10:00",
                           "10:00:00",
                           "2026-13-01",
                           "2026-02-29",
                           "2026-04-31",
                           "0000-01-01",
                           "-2026-12-17",
                           "12026-12-17",
                           "2026-1-07",
                           "20261217",
                           "2026-12-17t10:00",
                           "2026-12-17  10:00",
                           "2026-12-17T 10:00",
                           "2026-12-17T10",
                           "2026-12-17T1:00",
                           "2026-12-17T24:00",
                           "2026-12-17T10:60",
                           "2026-12-17T10:00:60",
                           "2026-12-17T10:00:00.",
                           "2026-12-17T10:00:00,5",
                           "2026-12-17T10:00:00z",
                           "2026-12-17Z",
                           "2026-12-17T10:00ZZ",
                           "2026-12-17 10:00 +08:00",
                           "2026-12-17T10:00+0800",
                           "2026-12-17T10:00+08",
                           "2026-12-17T10:00+15:00",
                           "2026-12-17T10:00+08:60",
                           "2026-12-17T10:00+08:00:00",
                           " 2026-12-17",
                           "2026-12-17 ",
                           "2026-12-17\n",
                           "２０２６-12-17"}) {
    // Refusal is an empty result, never an exception.
    EXPECT_FALSE(parse_iso_instant(text)) << text;
  }
}

TEST(IsoDateTime, AnOffsetThatLeavesTheCalendarIsARangeError) {
  // 00:30 on 1 January of year 1 minus one hour falls before the calendar, and 23:30 on 31
  // December 9999 plus one hour falls after it; both throw RangeError.
  EXPECT_THROW((void)parse_iso_datetime("0001-01-01T00:30:00+01:00").utc(), RangeError);
  EXPECT_THROW((void)parse_iso_datetime("9999-12-31T23:30:00-01:00").utc(), RangeError);
}

TEST(IsoDateTime, FormatsCutTheFractionInsteadOfRounding) {
  // 30'999'999 microseconds is 30.999999 s, so the value sits just under 08:15:31.
  const Microseconds instant =
      sys_days{year{2025} / 3 / 1} + hours{8} + minutes{15} + microseconds{30'999'999};
  // The seconds form drops the fraction instead of rounding up to :31, and appends the offset text
  // as given.
  EXPECT_EQ(format_iso_seconds(instant, "+00:00"), "2025-03-01T08:15:30+00:00");
  EXPECT_EQ(format_naive_datetime(instant), "2025-03-01 08:15:30.999999");
  // A whole-second instant prints with no fraction at all, unlike ".500000" for half a second.
  EXPECT_EQ(format_naive_datetime(floor<seconds>(instant)), "2025-03-01 08:15:30");
}

}  // namespace
}  // namespace tessaro
