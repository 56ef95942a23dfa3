// Date windows on any request and any day: only the project's errors come out, and what comes
// back holds together: every window is an inclusive range of calendar dates of the years 1
// to 9999, its comparison period is one too and stands where its kind puts it, negated spans
// lie inside the text in order, and masking blanks exactly those spans.
//
// An input is a request, optionally preceded by a line "YYYY-MM-DD" naming the day taken as
// today (2026-05-20 when there is no such line), so that seeds stay readable.

#include "fuzz_support.h"
#include "tessaro/common/errors.h"
#include "tessaro/common/json.h"
#include "tessaro/common/text.h"
#include "tessaro/query/services/planner/datefence/datefence.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using tessaro::Json;
using tessaro::fuzz::check;
using tessaro::fuzz::fail;
using Date = std::chrono::year_month_day;
using Days = std::chrono::sys_days;

bool digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}

int number(std::string_view text) {
  int value = 0;
  for (const char c : text) value = value * 10 + (c - '0');
  return value;
}

// "YYYY-MM-DD" as it is written, valid or not; nullopt for any other shape.
std::optional<Date> date_shape(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto year = text.substr(0, 4);
  const auto month = text.substr(5, 2);
  const auto day = text.substr(8, 2);
  if (!digits(year) || !digits(month) || !digits(day)) return std::nullopt;
  return Date{std::chrono::year{number(year)}, std::chrono::month{static_cast<unsigned>(number(month))},
              std::chrono::day{static_cast<unsigned>(number(day))}};
}

// A date text of a record: the form "%Y-%m-%d" of a real date of the years 1 to 9999.
Date record_date(const Json& value, std::string_view what) {
  if (!value.is_string()) fail(what);
  const auto date = date_shape(value.get_ref<const std::string&>());
  if (!date || !date->ok() || date->year() < std::chrono::year{1}) fail(what);
  return *date;
}

void check_comparison(const Json& comparison, Date start, Date end) {
  check(comparison.is_object() && comparison.size() == 4, "comparison record has four keys");
  const auto key = comparison.begin();
  check(key.key() == "type" && std::next(key).key() == "start" && std::next(key, 2).key() == "end" &&
            std::next(key, 3).key() == "label_zh",
        "comparison keys in order");
  const Date cmp_start = record_date(comparison["start"], "comparison start is no date");
  const Date cmp_end = record_date(comparison["end"], "comparison end is no date");
  check(Days{cmp_start} <= Days{cmp_end}, "comparison period ends before it starts");
  const Json& type = comparison["type"];
  const Json& label = comparison["label_zh"];
  check(label.is_string() && !label.get_ref<const std::string&>().empty(), "comparison label");
  if (type == "explicit_period") {
    check(label == "显式对比周期" || label == "显式对比自然月", "explicit comparison label");
    check(cmp_start != start || cmp_end != end, "explicit comparison equals the window");
  } else if (type == "yoy") {
    check(label == "同比（去年同期）", "year-over-year label");
    for (const auto& [moved, bound] : {std::pair{cmp_start, start}, std::pair{cmp_end, end}}) {
      const bool same_day = moved.month() == bound.month() && moved.day() == bound.day();
      const bool leap_day = bound.month() == std::chrono::February && bound.day() == std::chrono::day{29} &&
                            moved.month() == std::chrono::February && moved.day() == std::chrono::day{28};
      check(moved.year() == bound.year() - std::chrono::years{1} && (same_day || leap_day),
            "year-over-year bound is not the same day a year earlier");
    }
  } else if (type == "period_over_period") {
    check(Days{cmp_end} == Days{start} - std::chrono::days{1}, "previous period does not end the day before");
    if (label == "环比（上一个自然月）") {
      check(cmp_start.day() == std::chrono::day{1} &&
                cmp_end == Date{cmp_end.year() / cmp_end.month() / std::chrono::last},
            "previous calendar month is not a whole month");
    } else {
      const auto length = (Days{end} - Days{start}).count() + 1;
      check((Days{cmp_end} - Days{cmp_start}).count() + 1 == length, "previous period differs in length");
      check(label == "环比（上一个等长" + std::to_string(length) + "天周期）", "period-over-period label");
    }
  } else {
    fail("unknown comparison type");
  }
}

void check_record(const Json& record, Date today) {
  static const char* const keys[] = {"start",          "end",
                                     "unbounded",      "label_zh",
                                     "timezone",       "reference_date",
                                     "reference_year", "resolution_source",
                                     "year_source",    "is_default",
                                     "matched",        "comparison"};
  check(record.is_object() && record.size() == std::size(keys), "record has twelve keys");
  std::size_t index = 0;
  for (const auto& item : record.items()) check(item.key() == keys[index++], "record keys in order");

  check(record["timezone"] == "Asia/Shanghai", "time zone");
  check(record["resolution_source"] == "python_datetime_asia_shanghai", "resolution source");
  check(record["year_source"] == "explicit_query" || record["year_source"] == "python_current_date",
        "year source");
  check(record_date(record["reference_date"], "reference date is no date") == today,
        "reference date is not today");
  check(record["reference_year"] == static_cast<int>(today.year()), "reference year");
  check(record["is_default"].is_boolean() && record["matched"].is_boolean() &&
            record["matched"] != record["is_default"],
        "matched is not the negation of is_default");
  check(record["label_zh"].is_string() && !record["label_zh"].get_ref<const std::string&>().empty(),
        "window label");

  const bool unbounded = record["start"].is_null();
  check(record["end"].is_null() == unbounded, "one bound alone");
  check(record["unbounded"] == unbounded, "unbounded flag");
  if (unbounded) {
    check(record["comparison"].is_null(), "an unbounded window has a comparison");
    check(record["is_default"] == false, "an unbounded window is the default one");
    return;
  }
  const Date start = record_date(record["start"], "window start is no date");
  const Date end = record_date(record["end"], "window end is no date");
  check(Days{start} <= Days{end}, "window ends before it starts");
  if (!record["comparison"].is_null()) check_comparison(record["comparison"], start, end);

  // What the host prints must read back as it was.
  check(tessaro::parse_json(tessaro::write_json(record)) == record, "record does not read back");
}

void check_spans(std::string_view text) {
  std::vector<std::pair<int, int>> spans;
  std::string masked;
  if (!tessaro::fuzz::completes([&] { spans = tessaro::datefence::negated_spans(text); })) {
    fail("negated spans of valid text raised");
  }
  if (!tessaro::fuzz::completes([&] { masked = tessaro::datefence::mask_negated_spans(text); })) {
    fail("masking valid text raised");
  }
  const std::u32string subject = tessaro::to_u32(text);
  std::u32string expected;
  std::size_t previous_end = 0;
  std::size_t spanned = 0;
  for (const auto& [first, last] : spans) {
    const auto start = static_cast<std::size_t>(first);
    const auto end = static_cast<std::size_t>(last);
    check(first >= 0 && previous_end <= start && start < end && end <= subject.size(),
          "span outside the text or out of order");
    // The longest negation word has three characters, and a span takes at most 12 more.
    check(end - start <= 15, "span longer than a negation phrase");
    expected.append(subject, previous_end, start - previous_end);
    expected.push_back(U' ');
    spanned += end - start;
    previous_end = end;
  }
  expected.append(subject, previous_end);
  // Each span becomes one blank: the masked text is shorter by each span's length less one.
  check(tessaro::cp_length(masked) == subject.size() - spanned + spans.size(), "masked length");
  check(tessaro::to_u32(masked) == expected, "masking does not blank exactly the spans");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Date today{std::chrono::year{2026}, std::chrono::May, std::chrono::day{20}};
  if (const auto line = text.find('\n'); line != std::string_view::npos) {
    if (const auto named = date_shape(text.substr(0, line))) {
      today = *named;
      text.remove_prefix(line + 1);
    }
  }
  const tessaro::datefence::ParseOptions options{.today = today};

  if (!tessaro::is_valid_utf8(text)) {
    for (const auto& call : {+[](std::string_view t) { (void)tessaro::datefence::negated_spans(t); },
                             +[](std::string_view t) { (void)tessaro::datefence::mask_negated_spans(t); }}) {
      try {
        call(text);
        fail("text that is not UTF-8 was accepted");
      } catch (const tessaro::ValueError&) {
      }
    }
    try {
      (void)tessaro::datefence::parse(text, options);
      fail("a request that is not UTF-8 was accepted");
    } catch (const tessaro::ValueError&) {
    }
    return 0;
  }

  check_spans(text);

  Json record;
  try {
    record = tessaro::datefence::parse(text, options);
  } catch (const tessaro::ValueError&) {
    // Only a day that is no calendar date is refused so.
    check(!today.ok(), "a valid request on a valid day raised a ValueError");
    return 0;
  } catch (const tessaro::RangeError&) {
    // A day outside the calendar, or a window or comparison period that would leave it.
    return 0;
  } catch (const tessaro::Error& error) {
    fail(std::string("unexpected ") + std::string(error.kind()) + ": " + error.what());
  } catch (const std::exception& error) {
    fail(std::string("foreign exception: ") + error.what());
  }
  check(today.ok() && today.year() >= std::chrono::year{1} && today.year() <= std::chrono::year{9999},
        "a day outside the calendar was accepted");
  check_record(record, today);
  return 0;
}
