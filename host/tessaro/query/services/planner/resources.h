#pragma once
// Stands in for the host's planner resources package (tessaro.query.services.planner.resources).
//
// The package data ships inside the library, embedded when it is built, so reading it does
// not depend on the working directory.

#include <string>
#include <string_view>

namespace tessaro::host::resources {

inline constexpr std::string_view INTENT_RULES = "intent_rules.json";

// The text of a resource of the package. Raises OsError("resource_not_found:<name>") for a
// resource the package does not hold or that cannot be read, and ValueError("invalid_utf8")
// when its bytes are not UTF-8. Returns a new text; may be called from several threads at
// once while no override is being made or ended.
std::string read_text(std::string_view name);

// For tests: while an override lives, `read_text` of its resource returns the given text, or
// fails as an unreadable resource. Overrides nest; the latest wins. Not for concurrent use.
class ScopedResourceOverride {
 public:
  ScopedResourceOverride(std::string name, std::string text);
  static ScopedResourceOverride unreadable(std::string name);
  ~ScopedResourceOverride();
  ScopedResourceOverride(const ScopedResourceOverride&) = delete;
  ScopedResourceOverride& operator=(const ScopedResourceOverride&) = delete;
  ScopedResourceOverride(ScopedResourceOverride&& other) noexcept;
  ScopedResourceOverride& operator=(ScopedResourceOverride&&) = delete;

 private:
  ScopedResourceOverride(std::string name, std::string text, bool readable);
  std::size_t id_ = 0;
};

}  // namespace tessaro::host::resources
