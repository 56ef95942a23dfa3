#pragma once
// Fixed time for tests: instants written by their UTC parts and a guard that sets the process
// time zone. The clock itself is replaced with tessaro::clock::ScopedClock.

#include "tessaro/common/clock.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace tessaro::tests {

// A UTC instant from its parts.
inline clock::TimePoint utc(int year, unsigned month, unsigned day, int hour = 0, int minute = 0,
                            int second = 0, int micros = 0) {
  using namespace std::chrono;
  const sys_days date = year_month_day{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  return clock::TimePoint(duration_cast<clock::TimePoint::duration>(
      date.time_since_epoch() + hours{hour} + minutes{minute} + seconds{second} + microseconds{micros}));
}

// Sets TZ for the lifetime of the guard and restores what was there (not thread-safe: TZ is
// process-wide).
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* current = std::getenv("TZ")) previous_ = current;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace tessaro::tests
