/*
 * Sends every time reading through a replaceable function so tests can pin the clock. ScopedClock
 * swaps a function in and puts the previous one back when it is destroyed, so nested guards unwind
 * in reverse order.
 */
#include "tessaro/common/clock.h"

#include <utility>

namespace tessaro::clock {
namespace {
std::function<TimePoint()>& source() {
  static std::function<TimePoint()> current;
  return current;
}
}  // namespace

TimePoint now() {
  const auto& s = source();
  return s ? s() : std::chrono::system_clock::now();
}

ScopedClock::ScopedClock(std::function<TimePoint()> replacement) : previous_(std::move(source())) {
  source() = std::move(replacement);
}

ScopedClock::ScopedClock(TimePoint fixed) : ScopedClock([fixed] { return fixed; }) {}

ScopedClock::~ScopedClock() { source() = std::move(previous_); }

}  // namespace tessaro::clock
