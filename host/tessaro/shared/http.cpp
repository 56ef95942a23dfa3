/*
 * Picks a readable error text out of a backend's JSON reply by trying fixed member names in order.
 */
#include "tessaro/shared/http.h"

#include "tessaro/common/record.h"
#include "tessaro/common/text.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace tessaro::host {
namespace {

// Gives null for a missing member, a non-string value, or a string that strip reduces to nothing,
// so whitespace-only text is skipped.
const Json* usable_text(const Json* value) {
  if (value == nullptr || !value->is_string()) return nullptr;
  return strip(value->get_ref<const std::string&>()).empty() ? nullptr : value;
}

}  // namespace

std::string extract_error_message(const Json& payload) {
  for (std::string_view key : {"message", "msg", "errmsg", "error"}) {
    const Json* value = find_member(payload, key);
    if (const Json* text = usable_text(value)) return text->get<std::string>();
    // An "error" that holds an object is searched one level down, so {"error":{"message":"bad
    // token"}} gives "bad token".
    if (key == "error" && value != nullptr && value->is_object()) {
      if (const Json* text = usable_text(find_member(*value, "message"))) return text->get<std::string>();
    }
  }
  return {};
}

}  // namespace tessaro::host
