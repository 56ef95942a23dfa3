#pragma once
// The module's private tables and steps, shared by its files and exposed for its tests.

#include "tessaro/common/json.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {
class Regex;
}

namespace tessaro::askbrief::detail {

// ---- The refresh contract's recovery rows

struct RefreshRecovery {
  std::string_view state;
  std::string_view hint_zh;
  std::string_view command;
};

// The two recovery states in this order. The command of "refresh_in_progress" keeps its
// placeholder: no request text is ever put into a command here, because a request can hold
// anything a shell would run. Whoever substitutes it must quote it for a POSIX shell.
inline constexpr std::array<RefreshRecovery, 2> REFRESH_RECOVERY = {{
    {"refresh_in_progress",
     "元数据刷新已在后台进行（无需任何升级动作）：等待约 25 秒后原样重跑本规划命令即可，可直接执行 "
     "recovery_command 一步完成等待与重跑；连续 3 次仍未就绪才按 references/feedback-guide.md 提交反馈并停止。",
     "sleep 25 && tessaro query plan \"<原查询原文>\""},
    {"refresh_failed",
     "自动刷新失败：手动执行 recovery_command 刷新后重跑本规划命令；仍失败时向用户如实说明元数据异常，并按 "
     "references/feedback-guide.md 提交一次反馈。",
     METADATA_UPGRADE_COMMAND},
}};

// ---- The rules resource

// The planner's intent rules "intent_rules.json", read and parsed anew at every call (a test
// may override the resource). Returns the object, or null for a document that is null.
// Raises OsError "resource_not_found:intent_rules.json" when it cannot be read, ValueError
// "invalid_utf8" or "invalid_json..." for text that is no JSON, and TypeError
// "rules_resource_must_be_object" for any other kind of document.
Json _load_rules_resource();
// The same document, shared and read-only, for callers that only read it.
std::shared_ptr<const Json> shared_rules_resource();

// ---- Platform scope

// How the platform permission values the agent passed back (`authorized_values`: null before
// they were enumerated, else a list of texts) cover the requested `semantic_members`, through
// the aliases of `platform_scope.filter_values` in `rules`, compared by _normalize_enum. The
// enum resolution record: status ("not_applicable", "required", "resolved",
// "no_authorized_overlap" or "ambiguous"), resolved_filter_values (trimmed, as enumerated),
// resolved_values_are_authorized, resolved_semantic_members, missing_semantic_members and,
// for the last three statuses, ambiguous_values. Raises TypeError "rules_must_be_object",
// "authorized_platform_values_must_be_strings" (members requested and the values not a list
// of non-blank texts), KeyError for a missing "platform_scope" or "filter_values".
Json _resolve_platform_enum(const std::vector<std::string>& semantic_members, const Json& authorized_values,
                            const Json& rules);

struct PlatformScopeOptions {
  std::string_view query = "";
};

// The requested platform scope of a planner contract `selection`: its platform slot values
// less those named in negated phrases of `options.query`, the members they stand for under
// `platform_scope.members` of `rules` (which are handed unvalidated to the schema-linking
// service), the passed-back permission values as trimmed texts, and their enum resolution.
// Keys: requested_slots, excluded_slots, excluded_semantic_members, semantic_members,
// authorized_enum_values, requires_permission_enum_validation, permission_field,
// component_lookup (null), enum_resolution, authorization_rule. Raises TypeError
// "selection_must_be_object", "rules_must_be_object"; lets the errors of the negated spans,
// the semantics and _resolve_platform_enum through.
Json _platform_scope(const Json& selection, const Json& rules, const Json& authorized_platform_values,
                     const PlatformScopeOptions& options = {});

// The permission component that supplies the platform values of the dataset `dataset_alias`:
// {guidance_status, field_name "platform_name", component_dataset_alias, component_table_id}
// from the component's field guidance, or {guidance_status "unavailable", field_name} when
// the dataset has no usable platform filter field or the component cannot be read (any
// ValueError, TypeError or LookupError on the way). Other errors pass through.
Json _platform_component_lookup(const host::MetadataAdapter& adapter, std::string_view dataset_alias,
                                std::string_view query);

// ---- Next action

// The one next step of a plan from its selection (a planner contract), the guidance of the
// selected dataset (a record, or null) and its platform scope. Raises TypeError
// "selection_must_be_object", "guidance_must_be_object_or_null", "platform_scope_must_be_object",
// and KeyError "planner_status" or "requires_permission_enum_validation" when one is missing.
std::string_view _next_action(const Json& selection, const Json& guidance, const Json& platform_scope);

// ---- Tables of the model contract's order, limit, currency and filter wording

// Units of a row count.
inline constexpr std::string_view ROW_UNIT = "名|行|条|位|项|个|款|种|款式";
// A row count: group 1 (head) after 前 or 头 with a unit, group 2 (top) after "top", group 3
// (take) after 只要, 返回, 取 and the like with a unit. Case-insensitive.
const Regex& LIMIT_RE();
// Words asking for descending order (case-insensitive), and for ascending order.
const Regex& DESC_RE();
const Regex& ASC_RE();
// An order-by phrase; group 1 (label) is the shortest label an ordering word follows.
const Regex& ORDER_FIELD_RE();

struct CountWord {
  std::string_view text;
  int value;
};
// Row-count words, and the digits of a row count.
inline constexpr std::array<CountWord, 6> LIMIT_WORDS = {{
    {"十", 10}, {"二十", 20}, {"三十", 30}, {"五十", 50}, {"一百", 100}, {"百", 100}}};
inline constexpr std::array<CountWord, 10> LIMIT_DIGITS = {{{"一", 1},
                                                            {"两", 2},
                                                            {"二", 2},
                                                            {"三", 3},
                                                            {"四", 4},
                                                            {"五", 5},
                                                            {"六", 6},
                                                            {"七", 7},
                                                            {"八", 8},
                                                            {"九", 9}}};

// A currency with its lower-case aliases; its position in the list is its rank.
struct CurrencyIntent {
  std::string_view code;
  std::vector<std::string_view> aliases;
};
const std::vector<CurrencyIntent>& CURRENCY_INTENT_PATTERNS();

// Filter operator to its Chinese word.
inline constexpr std::array<TextEntry, 8> FILTER_OPERATOR_ZH = {{
    {"equals", "等于"},
    {"notEquals", "不等于"},
    {"gt", "大于"},
    {"gte", "大于等于"},
    {"lt", "小于"},
    {"lte", "小于等于"},
    {"isEmpty", "为空"},
    {"isNotEmpty", "不为空"},
}};

}  // namespace tessaro::askbrief::detail
