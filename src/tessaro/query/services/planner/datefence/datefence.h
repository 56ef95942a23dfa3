#pragma once
// Date-window resolution: turns the time expressions of a Chinese data request into an
// absolute, inclusive window of calendar dates in the Asia/Shanghai calendar, with its Chinese
// label and an optional comparison period, and reports the negated phrases of a text.
//
// Every function returns a new value owned by the caller and may be called from several
// threads at once: the Asia/Shanghai zone is loaded once, on first use, and only read after.
// A pattern that exceeds the regular-expression match limit raises
// RuntimeError("regex_match_limit_exceeded").

#include "tessaro/common/json.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaro::datefence {

inline constexpr std::string_view TIMEZONE_NAME = "Asia/Shanghai";
inline constexpr int DEFAULT_DAYS = 30;

struct ParseOptions {
  // Fixes the date taken as today; when empty, the current date in Asia/Shanghai (from
  // tessaro::clock) is used.
  std::optional<std::chrono::year_month_day> today;
};

// The date-window record of one request. Raises ValueError("query_must_be_valid_utf8") for
// a query that is not UTF-8, ValueError("today_must_be_a_calendar_date") for a `today` that is
// no calendar date, and RangeError ("date_out_of_range", "number_out_of_range") when a date
// would fall outside the years 1 to 9999 or a number in the text is beyond 64 bits.
Json parse(std::string_view query, const ParseOptions& options = {});

// Negated phrases of `text` as code-point spans [start, end), in text order. Raises
// ValueError("text_must_be_valid_utf8") for a text that is not UTF-8.
std::vector<std::pair<int, int>> negated_spans(std::string_view text);

// `query` with every negated phrase replaced by one blank. Raises
// ValueError("query_must_be_valid_utf8") for a query that is not UTF-8.
std::string mask_negated_spans(std::string_view query);

}  // namespace tessaro::datefence
