// The requested platform scope and the resolution of passed-back platform permission values.

#include "tessaro/common/errors.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"
#include "tessaro/query/services/planner/resources.h"
#include "tests/support/errors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tessaro::askbrief::detail {
namespace {

using tests::error_of;
using Members = std::vector<std::string>;

// Parses the shipped intent rules once into a function-local static, so every call returns a
// reference to the same document. A case that needs other rules builds a local document from it,
// as rules_with_shared_alias does, and the shared one stays as shipped for the other cases.
const Json& shipped_rules() {
  static const Json rules = parse_json(host::resources::read_text(host::resources::INTENT_RULES));
  return rules;
}

// Shipped rules in which "Amazon" is written for both Amazon members.
Json rules_with_shared_alias() {
  Json rules = shipped_rules();
  // Each member gains an alias that differs only in letter case. Normalization folds case, so a
  // single passed-back value in any capitalization of that alias matches both members at once,
  // which the ambiguity cases below rely on.
  rules["platform_scope"]["filter_values"]["amazon_sc"].push_back("Amazon");
  rules["platform_scope"]["filter_values"]["amazon_vc"].push_back("amazon");
  return rules;
}

// Each case serializes the resolution and compares the text exactly, so key order and which keys
// appear are both checked. ambiguous_values appears only once the passed-back values were
// examined, and is absent from the not_applicable and required results.
TEST(AskbriefPlatformEnum, Statuses) {
  // Most cases request both members. The last one pairs a member that has no aliases in the
  // shipped rules with one that has, showing that a value spelled exactly like the unaliased
  // member's name still leaves that member missing.
  const Members both = {"amazon_sc", "amazon_vc"};
  // The status follows from the inputs. No requested members gives not_applicable without the
  // values being looked at, even the number 12 and the blank entry. Null values give required,
  // with every member missing. A list with no matching value gives no_authorized_overlap. One
  // value matching two requested members gives ambiguous and empties both resolved lists.
  // Otherwise the result is resolved, listing each matched value as passed back, with values equal
  // after trimming counted once.
  const struct {
    const char* name;
    Members members;
    Json values;
    Json rules;
    const char* expected;
  } cases[] = {
      {"nothing requested: values are not looked at", {}, Json::array({12, " "}), shipped_rules(),
       R"({"status":"not_applicable","resolved_filter_values":[],"resolved_values_are_authorized":false,)"
       R"("resolved_semantic_members":[],"missing_semantic_members":[]})"},
      {"not enumerated yet", both, nullptr, shipped_rules(),
       R"({"status":"required","resolved_filter_values":[],"resolved_values_are_authorized":false,)"
       R"("resolved_semantic_members":[],"missing_semantic_members":["amazon_sc","amazon_vc"]})"},
      {"enumerated nothing", both, Json::array(), shipped_rules(),
       R"({"status":"no_authorized_overlap","resolved_filter_values":[],"resolved_values_are_authorized":false,)"
       R"("resolved_semantic_members":[],"missing_semantic_members":["amazon_sc","amazon_vc"],"ambiguous_values":[]})"},
      {"an alias written differently resolves, kept as enumerated", {"amazon_sc"}, Json::array({"Amazon SC"}),
       shipped_rules(),
       R"({"status":"resolved","resolved_filter_values":["Amazon SC"],"resolved_values_are_authorized":true,)"
       R"("resolved_semantic_members":["amazon_sc"],"missing_semantic_members":[],"ambiguous_values":[]})"},
      {"repeats and blanks around a value count once", {"amazon_sc"},
       Json::array({"Amazon SC", " Amazon SC\t", "Amazon SC"}), shipped_rules(),
       R"({"status":"resolved","resolved_filter_values":["Amazon SC"],"resolved_values_are_authorized":true,)"
       R"("resolved_semantic_members":["amazon_sc"],"missing_semantic_members":[],"ambiguous_values":[]})"},
      {"two written forms of one member", both, Json::array({"amazon_sc", "亚马逊ＳＣ", "Walmart US"}),
       shipped_rules(),
       R"({"status":"resolved","resolved_filter_values":["amazon_sc","亚马逊ＳＣ"],)"
       R"("resolved_values_are_authorized":true,"resolved_semantic_members":["amazon_sc"],)"
       R"("missing_semantic_members":["amazon_vc"],"ambiguous_values":[]})"},
      {"a value of two requested members is ambiguous", both,
       Json::array({"Amazon SC", "AMAZON", "Walmart US"}), rules_with_shared_alias(),
       R"({"status":"ambiguous","resolved_filter_values":[],"resolved_values_are_authorized":false,)"
       R"("resolved_semantic_members":[],"missing_semantic_members":["amazon_vc"],"ambiguous_values":["AMAZON"]})"},
      {"a shared alias is not ambiguous when one member is requested", {"amazon_vc"}, Json::array({"Amazon"}),
       rules_with_shared_alias(),
       R"({"status":"resolved","resolved_filter_values":["Amazon"],"resolved_values_are_authorized":true,)"
       R"("resolved_semantic_members":["amazon_vc"],"missing_semantic_members":[],"ambiguous_values":[]})"},
      {"values of platforms not asked for", both, Json::array({"Walmart US", "eBay"}), shipped_rules(),
       R"({"status":"no_authorized_overlap","resolved_filter_values":[],"resolved_values_are_authorized":false,)"
       R"("resolved_semantic_members":[],"missing_semantic_members":["amazon_sc","amazon_vc"],"ambiguous_values":[]})"},
      {"a member without aliases is never resolved", {"walmart", "amazon_vc"}, Json::array({"walmart", "amazonvc"}),
       shipped_rules(),
       R"({"status":"resolved","resolved_filter_values":["amazonvc"],"resolved_values_are_authorized":true,)"
       R"("resolved_semantic_members":["amazon_vc"],"missing_semantic_members":["walmart"],"ambiguous_values":[]})"},
  };
  // The case name is streamed after a failed comparison, so a mismatch points to its row.
  for (const auto& c : cases) {
    EXPECT_EQ(write_json(_resolve_platform_enum(c.members, c.values, c.rules)), c.expected) << c.name;
  }
}

// With a member requested, the values must be a list of non-blank texts. A lone text, a number in
// the list, null, "" or an all-blank entry each raise the same TypeError. With nothing requested,
// the same inputs raise nothing, since the values are then never examined.
TEST(AskbriefPlatformEnum, RefusesValuesThatAreNotTexts) {
  const Members members = {"amazon_sc"};
  for (const Json& values : {Json("Amazon SC"), Json::array({"Amazon SC", 1}), Json::array({"  "}),
                             Json::array({nullptr}), Json::array({""}), Json(7)}) {
    EXPECT_EQ(error_of([&] { _resolve_platform_enum(members, values, shipped_rules()); }),
              "TypeError:authorized_platform_values_must_be_strings")
        << values.dump();
    // Nothing requested, nothing examined.
    EXPECT_EQ(error_of([&] { _resolve_platform_enum({}, values, shipped_rules()); }), "") << values.dump();
  }
  // Null values are allowed because they mean not enumerated yet, so here only the array given as
  // rules can cause the error.
  EXPECT_EQ(error_of([&] { _resolve_platform_enum(members, nullptr, Json::array()); }),
            "TypeError:rules_must_be_object");
  // A rules object without a platform_scope section, or a section without filter_values, raises a
  // KeyError naming the missing key rather than being read as empty.
  EXPECT_EQ(error_of([&] { _resolve_platform_enum(members, Json::array({"x"}), Json::object()); }),
            "KeyError:platform_scope");
  EXPECT_EQ(error_of([&] {
              _resolve_platform_enum(members, Json::array({"x"}), Json({{"platform_scope", {{"members", {}}}}}));
            }),
            "KeyError:filter_values");
  // A number in the requested member's alias list is refused, even though the passed-back "x"
  // could never match it.
  Json bad_alias = shipped_rules();
  bad_alias["platform_scope"]["filter_values"]["amazon_sc"] = Json::array({1});
  EXPECT_EQ(error_of([&] { _resolve_platform_enum(members, Json::array({"x"}), bad_alias); }),
            "TypeError:platform_scope_filter_values_must_be_string_lists");
}

// Builds the smallest selection used here, with contract and planner status set. slots is always
// an object, and the platform slot is set only for a non-null argument, so a null case means no
// platform slot at all rather than a null slot.
Json selection_with(Json platform) {
  Json selection = {{"contract", "planner_contract_v2"}, {"planner_status", "candidate_ready"}};
  selection["slots"] = Json::object();
  if (!platform.is_null()) selection["slots"]["platform"] = std::move(platform);
  return selection;
}

// The query decides which platform slot entries are negated: those become excluded_slots and the
// rest requested_slots. Group entries expand to their members, and excluded members are taken out
// of semantic_members, as in the case where negating one member leaves only the other.
TEST(AskbriefPlatformScope, RequestedAndExcludedPlatforms) {
  const struct {
    const char* name;
    Json platform;  // the selection's platform slot; null: none
    const char* query;
    Json values;
    const char* expected;  // the scope without enum_resolution (checked separately)
    const char* status;
  } cases[] = {
      {"no platform; values are trimmed texts, nulls and blanks dropped", nullptr, "近7天的销售额",
       Json::array({" Amazon SC ", "", 12, nullptr, 1.5, true}),
       R"({"requested_slots":[],"excluded_slots":[],"excluded_semantic_members":[],"semantic_members":[],)"
       R"("authorized_enum_values":["Amazon SC","12","1.5","True"],"requires_permission_enum_validation":false,)"
       R"("permission_field":"","component_lookup":null,"authorization_rule":"not_applicable"})",
       "not_applicable"},
      {"amazon stands for both of its members", Json::array({"amazon"}), "上个月亚马逊的销售额", nullptr,
       R"({"requested_slots":["amazon"],"excluded_slots":[],"excluded_semantic_members":[],)"
       R"("semantic_members":["amazon_sc","amazon_vc"],"authorized_enum_values":[],)"
       R"("requires_permission_enum_validation":true,"permission_field":"platform_name","component_lookup":null,)"
       R"("authorization_rule":"resolve_only_from_current_account_component_enum"})",
       "required"},
      {"a platform the rules do not cover", Json::array({"walmart"}), "walmart的销售额", nullptr,
       R"({"requested_slots":["walmart"],"excluded_slots":[],"excluded_semantic_members":[],"semantic_members":[],)"
       R"("authorized_enum_values":[],"requires_permission_enum_validation":true,"permission_field":"platform_name",)"
       R"("component_lookup":null,"authorization_rule":"resolve_only_from_current_account_component_enum"})",
       "not_applicable"},
      {"an excluded platform takes its members out of a requested group", Json::array({"amazon", "amazon_vc"}),
       "亚马逊的销售额，排除VC", Json::array({"Amazon SC", "amazon_vc"}),
       R"({"requested_slots":["amazon"],"excluded_slots":["amazon_vc"],"excluded_semantic_members":["amazon_vc"],)"
       R"("semantic_members":["amazon_sc"],"authorized_enum_values":["Amazon SC","amazon_vc"],)"
       R"("requires_permission_enum_validation":true,"permission_field":"platform_name","component_lookup":null,)"
       R"("authorization_rule":"resolve_only_from_current_account_component_enum"})",
       "resolved"},
      {"only a negated platform", Json::array({"amazon"}), "销售额，不要亚马逊", nullptr,
       R"({"requested_slots":[],"excluded_slots":["amazon"],"excluded_semantic_members":["amazon_sc","amazon_vc"],)"
       R"("semantic_members":[],"authorized_enum_values":[],"requires_permission_enum_validation":true,)"
       R"("permission_field":"platform_name","component_lookup":null,)"
       R"("authorization_rule":"resolve_only_from_current_account_component_enum"})",
       "not_applicable"},
      {"a platform negated twice is excluded once", Json::array({"amazon_sc", "amazon_vc"}),
       "只看SC，不要VC，排除亚马逊VC", nullptr,
       R"({"requested_slots":["amazon_sc"],"excluded_slots":["amazon_vc"],"excluded_semantic_members":["amazon_vc"],)"
       R"("semantic_members":["amazon_sc"],"authorized_enum_values":[],"requires_permission_enum_validation":true,)"
       R"("permission_field":"platform_name","component_lookup":null,)"
       R"("authorization_rule":"resolve_only_from_current_account_component_enum"})",
       "required"},
      {"a platform slot that is no list", Json("amazon"), "", nullptr,
       R"({"requested_slots":[],"excluded_slots":[],"excluded_semantic_members":[],"semantic_members":[],)"
       R"("authorized_enum_values":[],"requires_permission_enum_validation":false,"permission_field":"",)"
       R"("component_lookup":null,"authorization_rule":"not_applicable"})",
       "not_applicable"},
      {"repeated requested values stay", Json::array({"amazon_vc", "amazon_vc"}), "", Json::array(),
       R"({"requested_slots":["amazon_vc","amazon_vc"],"excluded_slots":[],"excluded_semantic_members":[],)"
       R"("semantic_members":["amazon_vc"],"authorized_enum_values":[],"requires_permission_enum_validation":true,)"
       R"("permission_field":"platform_name","component_lookup":null,)"
       R"("authorization_rule":"resolve_only_from_current_account_component_enum"})",
       "no_authorized_overlap"},
  };
  // In the first case no platform is requested, so the values are not refused but turned into
  // texts. " Amazon SC " is trimmed, "" and null are dropped, and 12, 1.5 and true become "12",
  // "1.5" and "True". A slot entry the rules do not cover still requires permission validation but
  // yields no members, so its status is not_applicable. A slot that is not a list is ignored as if
  // absent.
  for (const auto& c : cases) {
    // Options are passed by designated initializer, with only the query set. Requested slots keep
    // repeats as given, while semantic_members lists each member once, and an entry negated twice
    // in the query lands in excluded_slots once.
    Json scope = _platform_scope(selection_with(c.platform), shipped_rules(), c.values, {.query = c.query});
    EXPECT_EQ(scope["enum_resolution"]["status"], c.status) << c.name;
    // enum_resolution must equal what _resolve_platform_enum returns for the scope's own
    // semantic_members and the same values. The resolution is thus checked through the function
    // tested above and erased before the exact text comparison.
    EXPECT_EQ(scope["enum_resolution"],
              _resolve_platform_enum(scope["semantic_members"].get<Members>(), c.values, shipped_rules()))
        << c.name;
    scope.erase("enum_resolution");
    EXPECT_EQ(write_json(scope), c.expected) << c.name;
  }
}

// A non-object selection or non-object rules raise TypeError. Once a platform is requested,
// passed-back values holding a number, or given as a single text, are refused, although the
// no-platform case above turns 12 into "12".
TEST(AskbriefPlatformScope, Failures) {
  const Json amazon = selection_with(Json::array({"amazon"}));
  EXPECT_EQ(error_of([&] { _platform_scope(Json::array(), shipped_rules(), nullptr); }),
            "TypeError:selection_must_be_object");
  EXPECT_EQ(error_of([&] { _platform_scope(amazon, nullptr, nullptr); }), "TypeError:rules_must_be_object");
  EXPECT_EQ(error_of([&] { _platform_scope(amazon, shipped_rules(), Json::array({"Amazon SC", 3})); }),
            "TypeError:authorized_platform_values_must_be_strings");
  EXPECT_EQ(error_of([&] { _platform_scope(amazon, shipped_rules(), Json("Amazon SC")); }),
            "TypeError:authorized_platform_values_must_be_strings");
  // Removing the section from a copy of the rules gives a KeyError naming it.
  Json no_scope = shipped_rules();
  no_scope.erase("platform_scope");
  EXPECT_EQ(error_of([&] { _platform_scope(amazon, no_scope, nullptr); }), "KeyError:platform_scope");
  // A query holding the byte 0xFE, which never occurs in UTF-8, fails with a ValueError.
  EXPECT_EQ(error_of([&] { _platform_scope(amazon, shipped_rules(), nullptr, {.query = "\xfe"}); }),
            "ValueError:text_must_be_valid_utf8");
}

}  // namespace
}  // namespace tessaro::askbrief::detail
