// The next action of an internal plan: ten tests in a fixed order, the first that holds wins.

#include "tessaro/common/errors.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"
#include "tests/support/errors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace tessaro::askbrief::detail {
namespace {

using tests::error_of;

// Builds a selection record holding only planner_status.
Json selection(const char* status) { return {{"planner_status", status}}; }

// nullptr gives JSON null, which _next_action accepts as no guidance. An empty string gives an
// object without guidance_status, which the cases treat like any status other than
// clarify_required or permission_enum_only.
Json guidance(const char* status) {
  if (status == nullptr) return nullptr;
  Json g = Json::object();
  if (*status != '\0') g["guidance_status"] = status;
  return g;
}

// A scope naming a platform, with the given resolution status and component status; nullptr
// leaves the record out (null), "" gives a record without the key.
Json scope(bool validation, const char* resolution, const char* component) {
  // Both lookups start as null so that a nullptr argument still leaves the key present. The cases
  // show that a null record and a record without its status key lead to the same action.
  Json s = {{"requires_permission_enum_validation", validation}};
  s["component_lookup"] = nullptr;
  s["enum_resolution"] = nullptr;
  if (resolution != nullptr) {
    s["enum_resolution"] = Json::object();
    if (*resolution != '\0') s["enum_resolution"]["status"] = resolution;
  }
  if (component != nullptr) {
    s["component_lookup"] = {{"field_name", "platform_name"}};
    if (*component != '\0') s["component_lookup"]["guidance_status"] = component;
  }
  return s;
}

// Only candidate_ready with guidance present passes the first test. A component counts as usable
// only with status ready or permission_enum_only. With a usable component, required asks for
// enumeration, resolved constructs the query, no_authorized_overlap blocks as not authorized, and
// ambiguous, a missing status or null blocks as ambiguous.
TEST(AskbriefNextAction, OrderedTests) {
  const struct {
    const char* planner;
    const char* guidance;  // nullptr: no guidance; "": a guidance without status
    bool validation;
    const char* resolution;
    const char* component;
    const char* expected;
  } cases[] = {
      // 1. No chosen dataset asks first, whatever else the plan says.
      {"clarify_required", "ready", true, "ambiguous", "unavailable", "ask_user_for_clarification"},
      {"candidate_ready", nullptr, true, "resolved", "ready", "ask_user_for_clarification"},
      // 2, 3. Field problems before platform problems; a component dataset only enumerates.
      {"candidate_ready", "clarify_required", true, "not_applicable", nullptr, "ask_user_for_field_clarification"},
      {"candidate_ready", "permission_enum_only", true, "ambiguous", nullptr, "permission_enum_lookup_only"},
      // 4. No platform named: resolution and component are not looked at.
      {"candidate_ready", "ready", false, "ambiguous", "unavailable", "construct_query"},
      {"candidate_ready", "", false, nullptr, nullptr, "construct_query"},
      // 5. A platform outside the rules is unsupported, even without a component.
      {"candidate_ready", "ready", true, "not_applicable", nullptr, "block_platform_scope_unsupported"},
      // 6. No usable component blocks before enumeration is asked for.
      {"candidate_ready", "ready", true, "required", nullptr, "block_platform_filter_missing_component"},
      {"candidate_ready", "ready", true, "required", "unavailable", "block_platform_filter_missing_component"},
      {"candidate_ready", "ready", true, "required", "clarify_required", "block_platform_filter_missing_component"},
      {"candidate_ready", "ready", true, "resolved", "", "block_platform_filter_missing_component"},
      {"candidate_ready", "ready", true, nullptr, nullptr, "block_platform_filter_missing_component"},
      // 7 to 10.
      {"candidate_ready", "ready", true, "required", "ready", "query_platform_permission_enum"},
      {"candidate_ready", "ready", true, "required", "permission_enum_only", "query_platform_permission_enum"},
      {"candidate_ready", "ready", true, "resolved", "permission_enum_only", "construct_query"},
      {"candidate_ready", "ready", true, "no_authorized_overlap", "ready", "block_platform_scope_not_authorized"},
      {"candidate_ready", "ready", true, "ambiguous", "ready", "block_platform_enum_ambiguous"},
      {"candidate_ready", "ready", true, "", "ready", "block_platform_enum_ambiguous"},
      {"candidate_ready", "ready", true, nullptr, "ready", "block_platform_enum_ambiguous"},
  };
  // Names the failing row as planner/guidance/platform-or-none/resolution/component, writing null
  // for any nullptr input.
  for (const auto& c : cases) {
    const std::string label = std::string(c.planner) + "/" + (c.guidance ? c.guidance : "null") + "/" +
                              (c.validation ? "platform" : "none") + "/" + (c.resolution ? c.resolution : "null") +
                              "/" + (c.component ? c.component : "null");
    EXPECT_EQ(_next_action(selection(c.planner), guidance(c.guidance), scope(c.validation, c.resolution, c.component)),
              c.expected)
        << label;
  }
}

// A value of an unexpected JSON type matches no status. An array resolution and a boolean
// component status fall through to the missing-component block. A validation flag of 1 still leads
// into the platform tests.
TEST(AskbriefNextAction, ValuesOfOtherKindsMatchNothing) {
  Json odd_scope = {{"requires_permission_enum_validation", 1},
                    {"enum_resolution", Json::array({"resolved"})},
                    {"component_lookup", {{"guidance_status", true}}}};
  EXPECT_EQ(_next_action(selection("candidate_ready"), Json::object(), odd_scope),
            "block_platform_filter_missing_component");
  // A null planner_status is not candidate_ready, so the plan asks for clarification instead of
  // raising.
  EXPECT_EQ(_next_action(Json({{"planner_status", nullptr}}), guidance("ready"), scope(false, nullptr, nullptr)),
            "ask_user_for_clarification");
  // An empty-string validation flag counts as no platform named, and then the scope needs no other
  // keys.
  EXPECT_EQ(_next_action(selection("candidate_ready"), guidance("ready"), Json({{"requires_permission_enum_validation", ""}})),
            "construct_query");
}

// Each argument has its own type error, and only guidance may be null. A missing planner_status or
// validation key then raises KeyError naming that key.
TEST(AskbriefNextAction, Failures) {
  const Json ok_scope = scope(false, nullptr, nullptr);
  EXPECT_EQ(error_of([&] { _next_action(Json::array(), nullptr, ok_scope); }), "TypeError:selection_must_be_object");
  EXPECT_EQ(error_of([&] { _next_action(selection("candidate_ready"), Json("ready"), ok_scope); }),
            "TypeError:guidance_must_be_object_or_null");
  EXPECT_EQ(error_of([&] { _next_action(selection("candidate_ready"), nullptr, nullptr); }),
            "TypeError:platform_scope_must_be_object");
  // An absent planner_status raises, whereas a null one (line above) asks the user to clarify.
  EXPECT_EQ(error_of([&] { _next_action(Json::object(), nullptr, ok_scope); }), "KeyError:planner_status");
  EXPECT_EQ(error_of([&] { _next_action(selection("candidate_ready"), guidance("ready"), Json::object()); }),
            "KeyError:requires_permission_enum_validation");
}

}  // namespace
}  // namespace tessaro::askbrief::detail
