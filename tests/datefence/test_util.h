#pragma once

#include "tessaro/common/text.h"
#include "tessaro/query/services/planner/datefence/datefence_examples.h"
#include "tessaro/query/services/planner/datefence/datefence_internal.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

namespace datefence_test {

using tessaro::datefence::detail::Date;

// "2026-05-20" → the date; the tests write every date in the module's own form.
inline Date day(const char* iso) {
  int y = 0;
  unsigned m = 0;
  unsigned d = 0;
  std::sscanf(iso, "%d-%u-%u", &y, &m, &d);
  return Date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
}

inline constexpr const char* TODAY = tessaro::datefence::examples::TODAY;  // a Wednesday

inline std::string fmt_or_null(const std::optional<Date>& date) {
  return date ? tessaro::datefence::detail::_fmt(*date) : std::string("null");
}

}  // namespace datefence_test
