// The one next step of an internal plan. A plan without a chosen dataset asks first, field
// problems come before platform problems, and a platform filter is allowed only once the
// platform values are resolved against the account's own permission values through a usable
// permission component: otherwise the plan asks for the enumeration or is blocked.

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/value.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"

#include <nlohmann/json.hpp>

namespace tessaro::askbrief::detail {

namespace {

bool text_equals(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// The member under `key` when it is a non-empty record; absent, null, empty or another kind
// reads as an empty record, whose keys are all missing.
const Json* record_or_none(const Json& parent, std::string_view key) {
  const Json* value = find_member(parent, key);
  return value != nullptr && value->is_object() && !value->empty() ? value : nullptr;
}

const Json* member_of(const Json* record, std::string_view key) {
  return record == nullptr ? nullptr : find_member(*record, key);
}

}  // namespace

std::string_view _next_action(const Json& selection, const Json& guidance, const Json& platform_scope) {
  if (!selection.is_object()) throw TypeError("selection_must_be_object");
  if (!guidance.is_object() && !guidance.is_null()) throw TypeError("guidance_must_be_object_or_null");
  if (!platform_scope.is_object()) throw TypeError("platform_scope_must_be_object");
  const Json& planner_status = require_member(selection, "planner_status");

  if (!text_equals(&planner_status, "candidate_ready") || guidance.is_null()) return "ask_user_for_clarification";
  const Json* guidance_status = find_member(guidance, "guidance_status");
  if (text_equals(guidance_status, "clarify_required")) return "ask_user_for_field_clarification";
  if (text_equals(guidance_status, "permission_enum_only")) return "permission_enum_lookup_only";
  if (!truthy(require_member(platform_scope, "requires_permission_enum_validation"))) return "construct_query";

  const Json* status = member_of(record_or_none(platform_scope, "enum_resolution"), "status");
  if (text_equals(status, "not_applicable")) return "block_platform_scope_unsupported";
  const Json* component_status = member_of(record_or_none(platform_scope, "component_lookup"), "guidance_status");
  if (!text_equals(component_status, "permission_enum_only") && !text_equals(component_status, "ready")) {
    return "block_platform_filter_missing_component";
  }
  if (text_equals(status, "required")) return "query_platform_permission_enum";
  if (text_equals(status, "resolved")) return "construct_query";
  if (text_equals(status, "no_authorized_overlap")) return "block_platform_scope_not_authorized";
  return "block_platform_enum_ambiguous";
}

}  // namespace tessaro::askbrief::detail
