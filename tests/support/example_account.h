#pragma once
// Where the tests find the source tree and the example account's metadata.

#include <cstdlib>
#include <string>

namespace tessaro::tests {

// TESSARO_SOURCE_DIR when ctest sets it, else the tree the test was built from.
inline std::string source_dir() {
  if (const char* dir = std::getenv("TESSARO_SOURCE_DIR"); dir != nullptr && *dir != '\0') return dir;
  return TESSARO_DEFAULT_SOURCE_DIR;
}

inline std::string example_account_path() { return source_dir() + "/examples/account/metadata.json"; }

// What the example account's permission components enumerate: table identifier (as text) to
// field name to the values, in the order the enumeration returns them.
inline std::string example_permission_values_path() {
  return source_dir() + "/examples/account/permission_values.json";
}

}  // namespace tessaro::tests
