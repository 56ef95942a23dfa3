/*
 * Looks up members of a JSON record without throwing on a wrong shape; find_member does the one
 * lookup and every other accessor decides from its result how an absent key, a present null and an
 * empty value differ.
 */
#include "tessaro/common/record.h"

#include "tessaro/common/errors.h"

#include <nlohmann/json.hpp>

namespace tessaro {

const Json* find_member(const Json& object, std::string_view key) noexcept {
  // A non-object, whether array, string or null, counts as having no members, so each accessor
  // below treats it like an absent key.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool has_member(const Json& object, std::string_view key) noexcept {
  return find_member(object, key) != nullptr;
}

const Json& require_member(const Json& object, std::string_view key) {
  const Json* found = find_member(object, key);
  if (!found) throw KeyError(std::string(key));
  return *found;
}

Json member_or(const Json& object, std::string_view key, const Json& fallback) {
  const Json* found = find_member(object, key);
  return found ? *found : fallback;
}

Json member_or_null(const Json& object, std::string_view key) {
  const Json* found = find_member(object, key);
  return found ? *found : Json();
}

bool member_is_missing(const Json& object, std::string_view key) noexcept {
  const Json* found = find_member(object, key);
  return !found || found->is_null();
}

bool is_empty_value(const Json& value) noexcept {
  if (value.is_null()) return true;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  // Only null and zero-length values count: " ", 0 and false are not empty.
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

// True for signed and unsigned integers; false for 1.0 and for booleans.
bool is_integer(const Json& value) noexcept { return value.is_number_integer(); }

}  // namespace tessaro
