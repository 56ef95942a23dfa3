#pragma once
// What the benchmarks share: where they find the source tree and the example account.

#include <cstdlib>
#include <string>

namespace tessaro::bench {

// TESSARO_SOURCE_DIR when set, else the tree the benchmark was built from.
inline std::string source_dir() {
  if (const char* dir = std::getenv("TESSARO_SOURCE_DIR"); dir != nullptr && *dir != '\0') return dir;
  return TESSARO_DEFAULT_SOURCE_DIR;
}

inline std::string example_account_path() { return source_dir() + "/examples/account/metadata.json"; }

}  // namespace tessaro::bench
