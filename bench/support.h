#pragma once
// What the benchmarks share: where they find the source tree and the example account, and
// the clock that per-request figures are taken with.

#include <chrono>
#include <cstdlib>
#include <string>

#include <time.h>

namespace tessaro::bench {

// TESSARO_SOURCE_DIR when set, else the tree the benchmark was built from.
inline std::string source_dir() {
  if (const char* dir = std::getenv("TESSARO_SOURCE_DIR"); dir != nullptr && *dir != '\0') return dir;
  return TESSARO_DEFAULT_SOURCE_DIR;
}

inline std::string example_account_path() { return source_dir() + "/examples/account/metadata.json"; }

// CPU time of the calling thread: on a machine shared with other work, wall time would count
// the time the benchmark waits for a core.
inline std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec};
}

}  // namespace tessaro::bench
