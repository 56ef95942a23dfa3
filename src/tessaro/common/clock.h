#pragma once
// The one wall clock of the system. Tests replace it; nothing else reads the system clock.

#include <chrono>
#include <functional>

namespace tessaro::clock {

using TimePoint = std::chrono::system_clock::time_point;

// The current instant; safe from several threads at once (as long as no ScopedClock is being
// made or ended).
TimePoint now();

// Replaces the clock for the lifetime of the guard (tests only; not thread-safe).
class ScopedClock {
 public:
  explicit ScopedClock(std::function<TimePoint()> source);
  explicit ScopedClock(TimePoint fixed);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::function<TimePoint()> previous_;
};

}  // namespace tessaro::clock
