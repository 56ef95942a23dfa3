/*
 * Serves package resources by name. read_text first searches the live test overrides from newest
 * to oldest, and only when none matches falls back to the intent rules embedded at build time.
 * Each ScopedResourceOverride pushes a numbered entry onto a process-wide list and erases it by
 * that number when destroyed; a moved-from override gives up its number.
 */
#include "tessaro/query/services/planner/resources.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/text.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tessaro::host::resources {
namespace embedded {
extern const unsigned char intent_rules_json[];
extern const std::size_t intent_rules_json_size;
}  // namespace embedded

namespace {

struct Override {
  std::size_t id;
  std::string name;
  std::string text;
  bool readable;
};

std::vector<Override>& overrides() {
  static std::vector<Override> list;
  return list;
}

std::size_t next_id() {
  static std::size_t id = 0;
  // Ids start at 1, leaving 0 free to mark a moved-from override that owns no entry.
  return ++id;
}

}  // namespace

std::string read_text(std::string_view name) {
  const std::vector<Override>& list = overrides();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->name != name) continue;
    if (!it->readable) throw OsError("resource_not_found:" + std::string(name));
    // Override text is checked for UTF-8 on every read; the embedded data below is returned
    // without that check.
    if (!is_valid_utf8(it->text)) throw ValueError("invalid_utf8");
    return it->text;
  }
  if (name == INTENT_RULES) {
    return std::string(reinterpret_cast<const char*>(embedded::intent_rules_json),
                       embedded::intent_rules_json_size);
  }
  throw OsError("resource_not_found:" + std::string(name));
}

ScopedResourceOverride::ScopedResourceOverride(std::string name, std::string text)
    : ScopedResourceOverride(std::move(name), std::move(text), true) {}

ScopedResourceOverride::ScopedResourceOverride(std::string name, std::string text, bool readable)
    : id_(next_id()) {
  overrides().push_back({id_, std::move(name), std::move(text), readable});
}

ScopedResourceOverride ScopedResourceOverride::unreadable(std::string name) {
  return ScopedResourceOverride(std::move(name), std::string(), false);
}

ScopedResourceOverride::ScopedResourceOverride(ScopedResourceOverride&& other) noexcept : id_(other.id_) {
  // Zeroing the source keeps its destructor from erasing the entry this object now owns.
  other.id_ = 0;
}

ScopedResourceOverride::~ScopedResourceOverride() {
  // An id of 0 means this object owns no entry, so there is nothing to erase.
  if (id_ == 0) return;
  std::vector<Override>& list = overrides();
  list.erase(std::remove_if(list.begin(), list.end(), [&](const Override& o) { return o.id == id_; }),
             list.end());
}

}  // namespace tessaro::host::resources
