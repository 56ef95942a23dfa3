// The requested platform scope: the platforms a request asks for and excludes, the semantic
// members they stand for under the intent rules, and how far the platform permission values
// the agent passed back cover those members.

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"
#include "tessaro/query/services/planner/datefence/datefence.h"
#include "tessaro/query/services/planner/typed_schema_linking.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace tessaro::askbrief::detail {

namespace {

// The `platform_scope` section of the rules and one table inside it (KeyError when absent).
const Json& platform_table(const Json& rules, std::string_view key) {
  // Both the section and the chosen table must be JSON objects. The TypeError names the table key,
  // so a list under `members` reports "platform_scope_members_must_be_object".
  const Json& scope = require_member(rules, "platform_scope");
  if (!scope.is_object()) throw TypeError("platform_scope_must_be_object");
  const Json& table = require_member(scope, key);
  if (!table.is_object()) throw TypeError("platform_scope_" + std::string(key) + "_must_be_object");
  return table;
}

// The texts listed under `key` of a platform table; nothing when the key is absent.
std::vector<std::string> listed_texts(const Json& table, const Json& key, std::string_view table_name) {
  // A key that is not a string yields no texts rather than an error, so a numeric slot value
  // simply matches no entry. Member names reach here as std::string and are converted to string
  // Json.
  if (!key.is_string()) return {};
  const Json* list = find_member(table, key.get_ref<const std::string&>());
  if (list == nullptr) return {};
  // An entry that exists but is not a list, or any item in it that is not a string, throws a
  // TypeError naming the table. Listed order and duplicates are kept as they stand.
  if (!list->is_array()) throw TypeError("platform_scope_" + std::string(table_name) + "_must_be_string_lists");
  std::vector<std::string> texts;
  texts.reserve(list->size());
  for (const Json& item : *list) {
    if (!item.is_string()) throw TypeError("platform_scope_" + std::string(table_name) + "_must_be_string_lists");
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

Json text_list(const std::vector<std::string>& texts) {
  Json list = Json::array();
  for (const std::string& text : texts) list.push_back(text);
  return list;
}

// Builds one enum resolution record; every caller passes lists that match its status.
Json resolution(std::string_view status, const std::vector<std::string>& resolved_values,
                const std::vector<std::string>& resolved_members, const std::vector<std::string>& missing_members,
                const std::optional<std::vector<std::string>>& ambiguous_values) {
  Json record = Json::object();
  record["status"] = status;
  record["resolved_filter_values"] = text_list(resolved_values);
  // True only for status "resolved" with at least one value. An "ambiguous" record is always
  // false, because it is built with empty resolved values.
  record["resolved_values_are_authorized"] = !resolved_values.empty() && status == "resolved";
  record["resolved_semantic_members"] = text_list(resolved_members);
  record["missing_semantic_members"] = text_list(missing_members);
  // The key appears only when the optional is engaged. "not_applicable" and "required" omit it;
  // "resolved" and "no_authorized_overlap" carry it as an empty list.
  if (ambiguous_values) record["ambiguous_values"] = text_list(*ambiguous_values);
  return record;
}

}  // namespace

// Maps each passed-back value to the one semantic member whose `filter_values` aliases contain its
// normalized form. Any value that hits two members makes the whole result "ambiguous".
Json _resolve_platform_enum(const std::vector<std::string>& semantic_members, const Json& authorized_values,
                            const Json& rules) {
  if (!rules.is_object()) throw TypeError("rules_must_be_object");
  // No members means nothing to resolve, and the authorized values are not even inspected. A null
  // list means the values were never supplied, so every member is reported missing under
  // "required".
  if (semantic_members.empty()) return resolution("not_applicable", {}, {}, {}, std::nullopt);
  if (authorized_values.is_null()) return resolution("required", {}, {}, semantic_members, std::nullopt);

  // Only texts with something in them can be permission values; a null is no value at all,
  // never the text "None".
  if (!authorized_values.is_array()) throw TypeError("authorized_platform_values_must_be_strings");
  // One bad entry rejects the whole list, and it is not skipped. A string of only blanks strips to
  // "" and throws just like a number does.
  std::vector<std::string> trimmed;
  trimmed.reserve(authorized_values.size());
  for (const Json& value : authorized_values) {
    if (!value.is_string()) throw TypeError("authorized_platform_values_must_be_strings");
    std::string text = strip(value.get_ref<const std::string&>());
    if (text.empty()) throw TypeError("authorized_platform_values_must_be_strings");
    trimmed.push_back(std::move(text));
  }

  // The rules' `filter_values` table is looked up only after the values pass. It is keyed by
  // member name.
  const Json& filter_values = platform_table(rules, "filter_values");
  std::vector<std::set<std::string>> aliases;
  aliases.reserve(semantic_members.size());
  // aliases[i] belongs to semantic_members[i]. Aliases are normalized the same way as values, so "
  // Shop A " and "shopa" give the same key.
  for (const std::string& member : semantic_members) {
    std::set<std::string>& keys = aliases.emplace_back();
    for (const std::string& alias : listed_texts(filter_values, member, "filter_values")) {
      keys.insert(_normalize_enum(alias));
    }
  }

  std::vector<std::string> resolved_values;
  std::vector<std::string> ambiguous_values;
  std::vector<bool> resolved(semantic_members.size(), false);
  // Duplicates are removed by exact trimmed text, keeping the first. "Shop A" and "shop a" both
  // survive and both resolve to the same member.
  for (const std::string& value : _deduplicate(trimmed)) {
    const std::string key = _normalize_enum(value);
    std::optional<std::size_t> match;
    bool several = false;
    // The scan stops at the second member that lists the key. If the key sits under members X and
    // Y, X sets match and Y sets several.
    for (std::size_t i = 0; i < semantic_members.size(); ++i) {
      if (aliases[i].count(key) == 0) continue;
      several = match.has_value();
      if (several) break;
      match = i;
    }
    // A value whose key no member lists is dropped without a trace: it counts as neither resolved
    // nor ambiguous.
    if (several) {
      ambiguous_values.push_back(value);
    } else if (match) {
      resolved_values.push_back(value);
      resolved[*match] = true;
    }
  }

  std::vector<std::string> resolved_members;
  std::vector<std::string> missing_members;
  // Members keep their input order in both lists. A member is resolved once any one unambiguous
  // value reaches it.
  for (std::size_t i = 0; i < semantic_members.size(); ++i) {
    (resolved[i] ? resolved_members : missing_members).push_back(semantic_members[i]);
  }
  // Ambiguity outweighs everything else: no value is reported as resolved, and only members no
  // unambiguous value reached are missing.
  if (!ambiguous_values.empty()) return resolution("ambiguous", {}, {}, missing_members, ambiguous_values);
  if (!resolved_values.empty()) {
    return resolution("resolved", resolved_values, resolved_members, missing_members, ambiguous_values);
  }
  // Values were given but none reached a member, so every member stays missing.
  return resolution("no_authorized_overlap", {}, {}, semantic_members, ambiguous_values);
}

// Builds the request's platform section. It takes the selection's platform slot, removes what
// negated phrases name, expands what is left into semantic members through `members`, cleans the
// passed-back values and resolves them.
Json _platform_scope(const Json& selection, const Json& rules, const Json& authorized_platform_values,
                     const PlatformScopeOptions& options) {
  if (!selection.is_object()) throw TypeError("selection_must_be_object");
  if (!rules.is_object()) throw TypeError("rules_must_be_object");
  const std::string_view query = options.query;

  Json requested = Json::array();
  // Requested platforms come only from selection.slots.platform, and only when it is a list. Any
  // other shape counts as none requested.
  if (const Json* slots = find_member(selection, "slots"); slots != nullptr && slots->is_object()) {
    if (const Json* platform = find_member(*slots, "platform"); platform != nullptr && platform->is_array()) {
      requested = *platform;
    }
  }

  Json excluded = Json::array();
  // Each negated span is given in code points. Negative bounds are clamped to 0, and the phrase is
  // read again with the intent rules; any platform slot it yields is excluded. The prepared rules
  // are built only when there is a span.
  const std::vector<std::pair<int, int>> spans = datefence::negated_spans(query);
  if (!spans.empty()) {
    const host::PreparedRules prepared(rules);
    for (const auto& [start, end] : spans) {
      const std::string phrase =
          cp_slice(query, static_cast<std::size_t>(std::max(start, 0)), static_cast<std::size_t>(std::max(end, 0)));
      const host::QuerySemantics semantics = host::extract_query_semantics(phrase, prepared);
      if (const Json* platform = find_member(semantics.slots, "platform"); platform != nullptr && platform->is_array()) {
        for (const Json& value : *platform) excluded.push_back(value);
      }
    }
  }
  // _deduplicate also drops falsy items, such as empty strings.
  excluded = _deduplicate(excluded);

  // Exclusion compares Json values exactly, so a requested value survives unless the same value
  // was named in a negated phrase.
  Json requested_slots = Json::array();
  for (const Json& value : requested) {
    if (std::find(excluded.begin(), excluded.end(), value) == excluded.end()) requested_slots.push_back(value);
  }

  // A member reached through any excluded value is removed, even when a still-requested value also
  // lists it. With A→{m1,m2} requested and B→{m2} excluded, semantic_members is [m1].
  const Json& members = platform_table(rules, "members");
  std::set<std::string> excluded_members;
  for (const Json& value : excluded) {
    for (std::string& member : listed_texts(members, value, "members")) excluded_members.insert(std::move(member));
  }
  std::vector<std::string> semantic_members;
  for (const Json& value : requested_slots) {
    for (std::string& member : listed_texts(members, value, "members")) {
      if (excluded_members.count(member) == 0) semantic_members.push_back(std::move(member));
    }
  }
  semantic_members = _deduplicate(semantic_members);

  // Accepts a list or a single scalar. Null entries are skipped and other values are turned to
  // text and stripped, with blanks dropped. enum_resolution below gets the argument as passed and
  // applies its own checks.
  Json authorized = Json::array();
  if (!authorized_platform_values.is_null()) {
    const auto take = [&](const Json& value) {
      if (value.is_null()) return;  // nothing was enumerated there
      std::string text = strip(text_form(value));
      if (!text.empty()) authorized.push_back(std::move(text));
    };
    if (authorized_platform_values.is_array()) {
      for (const Json& value : authorized_platform_values) take(value);
    } else {
      take(authorized_platform_values);
    }
  }

  // Permission validation applies whenever any platform is still requested or any was excluded.
  // Otherwise the field is "" and the rule is "not_applicable".
  const bool validation = !requested_slots.empty() || !excluded.empty();
  Json scope = Json::object();
  scope["requested_slots"] = std::move(requested_slots);
  scope["excluded_slots"] = std::move(excluded);
  // Comes from a std::set, so it is in byte order, while semantic_members keeps slot order.
  scope["excluded_semantic_members"] = text_list({excluded_members.begin(), excluded_members.end()});
  scope["semantic_members"] = text_list(semantic_members);
  scope["authorized_enum_values"] = std::move(authorized);
  scope["requires_permission_enum_validation"] = validation;
  scope["permission_field"] = validation ? "platform_name" : "";
  // The component lookup is left null here.
  scope["component_lookup"] = nullptr;
  scope["enum_resolution"] = _resolve_platform_enum(semantic_members, authorized_platform_values, rules);
  scope["authorization_rule"] = validation ? "resolve_only_from_current_account_component_enum" : "not_applicable";
  return scope;
}

}  // namespace tessaro::askbrief::detail
