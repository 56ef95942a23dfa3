// The component filter pass: every value a request names for a permission-enumerated field is
// pinned to values the account may use, by complete equality, or the planned contract becomes
// a question or a block. A value is never guessed, and a filter is never silently dropped.

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tessaro::askbrief::detail {

namespace {

// Caps how many near members the hint of a clarifying question quotes; more matches than this are
// left out of the message, not out of the check.
constexpr std::size_t MAX_NEAR_MEMBERS = 8;

// A pass only works on a contract whose status is "planned"; once a block or a question has set
// another status, later fields are left alone.
bool is_planned(const Json& contract) {
  const Json* status = find_member(contract, "status");
  return status != nullptr && *status == "planned";
}

// True when execution_ref already lists a resolved filter for this field, so the unlabelled pass
// does not pin again a field the labelled pass has already pinned.
bool already_resolved(const Json& execution, std::string_view field_name) {
  const Json* resolved = find_member(execution, "resolved_component_filters");
  if (resolved == nullptr || !resolved->is_array()) return false;
  return std::any_of(resolved->begin(), resolved->end(), [&](const Json& entry) {
    const Json* name = find_member(entry, "field_name");
    return name != nullptr && *name == field_name;
  });
}

std::string in_quotes(std::string_view value) { return "“" + std::string(value) + "”"; }

// Joins at most `most` values with 、, each in “” when `quote` is set: {"A","B","C"} with most 2
// and quote gives “A”、“B”.
std::string joined(const std::vector<std::string>& values, std::size_t most, bool quote) {
  std::string text;
  for (std::size_t i = 0; i < values.size() && i < most; ++i) {
    if (i != 0) text += "、";
    text += quote ? in_quotes(values[i]) : values[i];
  }
  return text;
}

Json text_list(const std::vector<std::string>& values) {
  Json list = Json::array();
  for (const std::string& value : values) list.push_back(value);
  return list;
}

}  // namespace

// Works on the contract in place and hands back the same reference; each outcome is written into
// execution_ref: a written filter, a block, a question, or no change.
Json& _resolve_enum_component_filter(Json& contract, std::string_view query, const EnumComponentSpec& spec,
                                     const EnumFn& enum_fn, const ResolveEnumComponentFilterOptions& options) {
  if (!contract.is_object()) throw TypeError("contract_must_be_object");
  const auto found = contract.find("execution_ref");
  // Without an execution_ref record there is nowhere to write a filter, so the contract is
  // returned untouched.
  if (found == contract.end() || !found->is_object()) return contract;
  Json& execution = *found;
  ConsumedValues own_consumed;
  // A caller's set is shared with the other fields of the pass; without one, what this call takes
  // is forgotten when it returns.
  ConsumedValues& consumed = options.consumed != nullptr ? *options.consumed : own_consumed;
  const std::string_view field_name = spec.field_name;
  const std::string_view label_zh = spec.label_zh;
  if (already_resolved(execution, field_name)) return contract;

  const LabeledValue labeled =
      options.labeled != nullptr ? *options.labeled : _labeled_value_match(query, spec.label_terms);
  std::string requested =
      _spec_extract(spec, query,
                    {.labeled_only = options.labeled_only, .consumed = &consumed, .labeled = &labeled})
          .value_or("");
  // A labelled value that is followed by a list is not matched alone: the reverse lookup below
  // collects every authorised value written in the request.
  const bool enumerated = labeled.listed && !requested.empty() && requested == labeled.value;
  if (options.labeled_only && requested.empty()) return contract;
  if (requested.empty() && !spec.reverse_lookup) return contract;

  // A value was named but the field has no component to filter on, so the query would cover every
  // value; that case is blocked, and one with nothing named is left as is.
  const Json component = _lookup_component(execution, field_name, options.adapter);
  if (!truthy(component)) {
    // The planned query would silently run over every value of the field the user named.
    if (!requested.empty()) return block_unfilterable_component(contract, execution, label_zh, requested);
    return contract;
  }

  // Each component table and field is enumerated at most once per pass; a failure is kept
  // beside the (empty) values, so a later call reports it the same way.
  const Json table_id = member_or_null(component, "component_table_id");
  // Cache key: the table id in text form plus the field name, so two fields of one table are
  // enumerated apart.
  const auto key = std::make_pair(text_form(table_id), std::string(field_name));
  std::vector<std::string> enum_errors;
  EnumCacheEntry* entry = nullptr;
  // The host is only asked when automatic enumeration is on; otherwise `entry` stays null and the
  // field has no values.
  if (options.auto_enum.value) {
    auto cached = options.enum_cache.find(key);
    if (cached == options.enum_cache.end()) {
      cached = options.enum_cache.emplace(key, _enumerate_component(enum_fn, table_id, field_name)).first;
    }
    entry = &cached->second;
  }
  if (const auto cached = options.enum_cache.find(key); cached != options.enum_cache.end() && enum_errors.empty()) {
    enum_errors = cached->second.errors;
  }
  static const std::vector<std::string_view> none;
  const std::vector<std::string_view>& values = entry != nullptr ? entry->values : none;
  // Nothing enumerated, nothing named and no failure: there is nothing to pin or to report.
  if (values.empty() && requested.empty() && enum_errors.empty()) return contract;

  // No values but a named value or a failure: a failed call points to a metadata defect, an empty
  // answer asks for one retry; both block rather than widen the query.
  if (values.empty()) {
    const std::string shown = requested.empty() ? std::string() : in_quotes(requested);
    if (!enum_errors.empty()) {
      const std::string message = std::string(label_zh) + shown + "的授权枚举调用失败（" + enum_errors.front() +
                                  "），重试无效——通常是该筛选组件的元数据配置异常，请提交反馈由平台侧核查；"
                                  "已阻止扩大为全范围查询。";
      return _block_component_filter(contract, execution,
                                     {.status = "blocked",
                                      .state = "enum_failed",
                                      .next_action = "report_component_enum_defect",
                                      .message_zh = message});
    }
    const std::string message =
        "当前未能枚举" + std::string(label_zh) + shown + "的授权原值，已阻止扩大为全范围查询；请原样重试一次。";
    return _block_component_filter(contract, execution,
                                   {.status = "blocked",
                                    .state = "enum_unavailable",
                                    .next_action = "retry_component_permission_enum",
                                    .message_zh = message});
  }

  const ValueNormalizer normalize = spec.normalize != nullptr ? spec.normalize : &_normalize_component_value;
  std::string scratch;
  bool exact_multi = false;
  std::vector<std::string> matched;
  // Direct road: only values whose normalised form equals the normalised request in full count; a
  // substring is never enough here.
  if (!enumerated && !requested.empty()) {
    const std::string target = normalize(requested);
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (normalized_value(*entry, i, normalize, scratch) == target) matched.emplace_back(values[i]);
    }
    if (matched.size() > 1) matched = _deduplicate(matched);
    // 运营二部 is read as its numbered part 二部, which names no department of its own.
    if (matched.empty() && normalize == &_normalize_department_value) {
      if (std::optional<std::string> whole = department_named_in_full(query, requested, values)) {
        requested = *whole;
        matched.push_back(std::move(*whole));
      }
    }
  } else {
    // Nothing named for the field, or a list after the labelled value: the authorised values
    // written in the request, each complete.
    const ReverseLookup lookup = reverse_lookup(query, *entry, normalize);
    for (const std::string& candidate : lookup.candidates) {
      // Values another field or a time literal has already taken are skipped, so one word in the
      // request never feeds two filters.
      if (!_value_already_consumed(normalize(candidate), consumed)) matched.push_back(candidate);
    }
    if (matched.empty()) {
      // An unnamed field with no authorised value in the request simply gets no filter.
      if (requested.empty()) return contract;
      const std::string message = "识别到" + std::string(label_zh) + in_quotes(requested) +
                                  "等表述，但均不在当前账号授权范围内，已阻止扩大为全范围查询；请改用当前账号可见的" +
                                  std::string(label_zh) + "取值，或确认是否需要该筛选。";
      return _block_component_filter(contract, execution, ask_user_for_component_filter(message));
    }
    // Several exact hits become one list filter, and `requested` is their join without quotes;
    // several base hits are not trusted, and `requested` becomes their shared prefix for the
    // question below.
    exact_multi = matched.size() > 1 && lookup.match_kind == "exact";
    if (exact_multi) {
      requested = joined(matched, matched.size(), false);
    } else if (matched.size() == 1) {
      requested = matched.front();
    } else {
      requested = _shared_prefix(matched);
    }
  }

  // Zero or several matches, other than an exact list, turn into a question; when nothing matched,
  // members whose normalised form contains the request are offered as hints.
  if (matched.size() != 1 && !exact_multi) {
    std::vector<std::string> near = matched;
    if (near.empty()) {
      const std::string target = normalize(requested);
      for (std::size_t i = 0; i < values.size() && !target.empty(); ++i) {
        if (normalized_value(*entry, i, normalize, scratch).find(target) != std::string::npos) {
          near.emplace_back(values[i]);
        }
      }
      near = _deduplicate(near);
    }
    const std::string hint = joined(near, MAX_NEAR_MEMBERS, true);
    std::string message = std::string(label_zh) + in_quotes(requested) + "没有唯一完整等值的授权成员，";
    if (!hint.empty()) message += "当前账号可见的近似成员：" + hint + "；";
    message += "请指定当前账号可见的准确" + std::string(label_zh) + "名称。";
    return _block_component_filter(contract, execution, ask_user_for_component_filter(message));
  }

  // A bare value held by several coded fields names none of them for sure.
  if (labeled.value.empty() && !exact_multi && options.auto_enum.value) {
    const std::vector<std::string> listed =
        _cross_field_candidates(spec, matched.front(), execution, enum_fn, options.enum_cache, options.adapter);
    if (listed.size() >= 2) {
      const std::string message = in_quotes(matched.front()) + "同时是" + joined(listed, listed.size(), true) +
                                  "的授权值，无法确定你要按哪个字段筛选；请指明字段，例如「" + listed.front() + "是" +
                                  matched.front() + "」。";
      return _block_component_filter(contract, execution, ask_user_for_component_filter(message));
    }
  }

  // The resolved value is a list for an exact multiple match and a single text otherwise.
  _write_component_filter(contract, execution,
                          {.field_name = field_name,
                           .label_zh = label_zh,
                           .requested = requested,
                           .resolved = exact_multi ? text_list(matched) : Json(matched.front())});
  // The requested text and each written value are recorded in normalised form, so fields resolved
  // later cannot take them again.
  consumed.insert(_normalize_component_value(requested));
  for (std::size_t i = 0; i < (exact_multi ? matched.size() : 1); ++i) {
    consumed.insert(_normalize_component_value(matched[i]));
  }
  return contract;
}

// Normalised texts of the date window bounds, seeded into the consumed set so a date literal of
// the request is not read as a component value; empty or falsy bounds add nothing.
ConsumedValues _time_literals_consumed(const Json& contract) {
  ConsumedValues literals;
  const Json* execution = find_member(contract, "execution_ref");
  const Json* window = execution != nullptr ? find_member(*execution, "datefence") : nullptr;
  if (window == nullptr || !window->is_object()) return literals;
  for (const char* key : {"start", "end", "comparison_start", "comparison_end"}) {
    const Json* value = find_member(*window, key);
    if (value == nullptr || !truthy(*value)) continue;
    literals.insert(_normalize_component_value(value->is_string() ? value->get<std::string>() : text_form(*value)));
  }
  return literals;
}

// Runs the ASIN filter, then every enumerated component spec in two passes, all sharing one
// enumeration cache and one consumed set.
Json& _resolve_component_filters(Json& contract, std::string_view query, const EnumFn& enum_fn,
                                 const ResolveComponentFiltersOptions& options) {
  if (!contract.is_object()) throw TypeError("contract_must_be_object");
  if (!is_valid_utf8(query)) throw ValueError("query_must_be_valid_utf8");
  if (!is_planned(contract)) return contract;

  _resolve_asin_filter(contract, query, options.adapter);
  // Local to the call, so each table and field is enumerated at most once per request and never
  // across requests.
  EnumCache enum_cache;
  ConsumedValues consumed = _time_literals_consumed(contract);
  // A product identifier is taken whether or not it could be written: B0CXYZ1234 holds the
  // company-SKU shape CXYZ1234, which must not be read as a second, false filter.
  for (const std::string& identifier : _extract_asin_values(query)) {
    consumed.insert(_normalize_component_value(identifier));
  }

  // Both passes read each field's label form in the same request: it is looked for once.
  const std::vector<EnumComponentSpec>& specs = ENUM_COMPONENT_SPECS();
  const std::u32string request = to_u32(query);
  std::vector<LabeledValue> labeled;
  labeled.reserve(specs.size());
  for (const EnumComponentSpec& spec : specs)
    labeled.push_back(labeled_value_match(request, spec.label_terms));

  // Values named with their labels first, so that a code pattern or a reverse lookup of a
  // later field cannot take them; then the bare values.
  for (const bool labeled_only : {true, false}) {
    for (std::size_t i = 0; i < specs.size(); ++i) {
      // Stops at the first spec that blocked or asked, leaving the rest unresolved, since a
      // non-planned contract is not worked on further.
      if (!is_planned(contract)) return contract;
      _resolve_enum_component_filter(contract, query, specs[i], enum_fn,
                                     {.auto_enum = options.auto_enum,
                                      .adapter = options.adapter,
                                      .enum_cache = enum_cache,
                                      .labeled_only = labeled_only,
                                      .consumed = &consumed,
                                      .labeled = &labeled[i]});
    }
  }
  return contract;
}

}  // namespace tessaro::askbrief::detail
