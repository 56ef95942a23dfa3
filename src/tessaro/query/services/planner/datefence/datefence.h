#pragma once
// Date-window resolution: turns the time expressions of a Chinese data request into an
// absolute, inclusive window of calendar dates in the Asia/Shanghai calendar, with its Chinese
// label and an optional comparison period, and reports the negated phrases of a text.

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
  // Fixes the date taken as today; when empty, the current date in Asia/Shanghai is used.
  std::optional<std::chrono::year_month_day> today;
};

// The date-window record of one request. Invalid UTF-8 raises ValueError; a date that would
// fall outside the years 1 to 9999 raises RangeError.
Json parse(std::string_view query, const ParseOptions& options = {});

// Negated phrases of `text` as code-point spans [start, end), in text order.
std::vector<std::pair<int, int>> negated_spans(std::string_view text);

// `query` with every negated phrase replaced by one blank.
std::string mask_negated_spans(std::string_view query);

}  // namespace tessaro::datefence
