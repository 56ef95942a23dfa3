// The rules resource and the text functions the module's stages share.

#include "tessaro/query/services/planner/askbrief/askbrief.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"
#include "tessaro/query/services/planner/resources.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

namespace tessaro::askbrief::detail {

std::shared_ptr<const Json> shared_rules_resource() {
  // The resource is read at every call, so an override or a new document shows at once; only
  // the parse of the very text parsed last time is reused, because parsing costs a planning
  // call more than anything else the plan builder does itself.
  struct Parsed {
    std::string text;
    std::shared_ptr<const Json> rules;
  };
  static std::mutex mutex;
  static Parsed last;

  std::string text = host::resources::read_text(host::resources::INTENT_RULES);
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (last.rules && last.text == text) return last.rules;
  }
  auto rules = std::make_shared<const Json>(parse_json(text));
  if (!rules->is_object() && !rules->is_null()) throw TypeError("rules_resource_must_be_object");
  const std::lock_guard<std::mutex> lock(mutex);
  last = {std::move(text), rules};
  return rules;
}

Json _load_rules_resource() { return *shared_rules_resource(); }

Json _deduplicate(const Json& values) {
  if (!values.is_array()) throw TypeError("values_must_be_list");
  Json kept = Json::array();
  std::unordered_set<std::string_view> texts;
  for (const Json& item : values) {
    if (!truthy(item)) continue;
    if (item.is_string()) {
      if (!texts.insert(item.get_ref<const std::string&>()).second) continue;
    } else if (std::find(kept.begin(), kept.end(), item) != kept.end()) {
      continue;
    }
    kept.push_back(item);
  }
  return kept;
}

namespace {

template <class Text>
std::vector<std::string> first_nonempty_occurrences(const std::vector<Text>& values) {
  std::vector<std::string> kept;
  std::unordered_set<std::string_view> seen;
  for (const std::string_view value : values) {
    if (!value.empty() && seen.insert(value).second) kept.emplace_back(value);
  }
  return kept;
}

}  // namespace

std::vector<std::string> _deduplicate(const std::vector<std::string>& values) {
  return first_nonempty_occurrences(values);
}

std::vector<std::string> _deduplicate(const std::vector<std::string_view>& values) {
  return first_nonempty_occurrences(values);
}

// NFKC and case folding, then no white space anywhere: trimming first, as the common normal
// form does, changes nothing once every blank is gone.
std::string _normalize_enum(std::string_view value) { return remove_space(normalize_text(value)); }

std::string _normalize_enum(const Json& value) {
  if (!value.is_string()) throw TypeError("value_must_be_string");
  return _normalize_enum(std::string_view(value.get_ref<const std::string&>()));
}

}  // namespace tessaro::askbrief::detail
