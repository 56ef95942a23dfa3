#pragma once
// The query planner's plan builder: from the account's metadata and one Chinese data request,
// the internal plan "askbrief_contract_v1" (metadata readiness with at most one refresh, the
// intent rules, dataset selection and field guidance, the requested platform scope and the
// next action), and the model contract "askbrief_model_contract_v2" that the agent reads.
//
// This header holds the module's constants and message tables, built once and read-only for
// the life of the process, and the calls that the module's later stages make. Every call
// returns new records owned by the caller and keeps nothing between calls.

#include "tessaro/common/json.h"
#include "tessaro/query/services/planner/askpilot/askpilot.h"
#include "tessaro/query/services/planner/metadata_adapter.h"

#include <nlohmann/json.hpp>  // the defaults of the options hold records

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {
class Regex;
}

namespace tessaro::askbrief {

// ---- Contracts and limits

inline constexpr std::string_view INTERNAL_CONTRACT = "askbrief_contract_v1";
inline constexpr std::string_view MODEL_CONTRACT = "askbrief_model_contract_v2";
// The most UTF-8 bytes the compact JSON of the internal plan, and of the model contract, may
// take. Larger records are refused, never cut.
inline constexpr std::size_t MAX_OUTPUT_BYTES = 24000;
// What the agent runs to refresh the account's metadata by hand.
inline constexpr std::string_view METADATA_UPGRADE_COMMAND = "tessaro skills upgrade vanto-dataset-query";
// The default number of dataset candidates of both planning entries: dataset selection's own
// maximum, so the two can never disagree.
inline constexpr int DEFAULT_TOP_N = askpilot::MAX_CANDIDATES;

// ---- Message tables of the model contract

// One row of a table from a code (or a reason prefix) to its Chinese text, in table order.
struct TextEntry {
  std::string_view key;
  std::string_view text;
};

// The text of `key` in `table` (exact, case-sensitive comparison), or nullopt.
constexpr std::optional<std::string_view> lookup_text(std::span<const TextEntry> table,
                                                      std::string_view key) noexcept {
  for (const TextEntry& entry : table) {
    if (entry.key == key) return entry.text;
  }
  return std::nullopt;
}

// Clarification reason code to message.
inline constexpr std::array<TextEntry, 16> CLARIFICATION_MESSAGES = {{
    {"dataset_constraints", "需要先澄清并确认满足所需业务范围、维度和指标的数据集。"},
    {"query", "查询内容为空，请补充要查询的业务数据、时间范围与筛选条件。"},
    {"business_scope",
     "未能识别出明确的业务范围与指标，请补充要查的数据主题（如销售、广告、库存、物流）以及具体指标名称。"},
    {"dataset_selection",
     "多个数据集与当前请求同等匹配，请在给出的候选数据集中确认使用哪一个（可直接在请求中写明数据集名称）。"},
    {"business_dataset",
     "当前命中的是权限枚举组件或多个同名数据集，无法唯一确定业务数据集，请确认要使用的具体业务数据集。"},
    {"dataset_not_available_in_current_scope",
     "请求中提到的数据集标识不在当前账号的授权范围内，请改用当前账号已授权的数据集。"},
    {"incompatible_scope", "请求中的广告类型与平台组合互不兼容，请确认要查询的广告类型或平台范围。"},
    {"dataset_identity", "需要先确认要查询的数据集。"},
    {"platform_scope", "需要先确认平台范围。"},
    {"ad_type", "需要先确认广告类型。"},
    {"grain", "需要先确认查询粒度。"},
    {"field_identity", "点名字段对应多个同名物理字段，当前中文标签无法唯一绑定。"},
    {"datefence_confirmation", "未识别到明确时间范围，需要确认是否使用默认近30天。"},
    {"recommended_fields_confirmation", "用户未点名完整字段，需要确认是否采用系统推荐字段。"},
    {"default_dataset_confirmation", "未明确指定数据集，建议使用已授权且兼容的即时综合数据集，需要确认是否采用。"},
    {"time_comparison_unsupported", "该数据集没有日期字段，无法按时间筛选，也无法做环比或同比。"},
}};

// Cause of a "business_dataset" clarification to message.
inline constexpr std::array<TextEntry, 2> BUSINESS_DATASET_MESSAGES = {{
    {"query_component",
     "命中的是权限枚举组件数据集，只能用于查询筛选项的可选值，不能作为业务结果数据集取数。请改为指定一个业务数据集。"},
    {"name_conflict",
     "当前账号内存在多个中文名完全相同的数据集，无法唯一确定要查哪一个。请按候选卡片中的同名序号或代表字段选择其一。"},
}};

// The block reason shown to the user for each blocking next action of the plan.
inline constexpr std::array<TextEntry, 4> BLOCK_REASON_MESSAGES = {{
    {"block_platform_scope_unsupported", "请求中的平台不在当前规划规则支持的平台范围内，无法构造平台筛选条件。"},
    {"block_platform_scope_not_authorized", "当前账号的平台权限枚举中没有请求的平台，本次未执行查询。"},
    {"block_platform_filter_missing_component",
     "该数据集没有可用的平台权限枚举组件，无法校验平台筛选值，本次未执行查询。"},
    {"block_platform_enum_ambiguous", "平台权限枚举值同时命中多个平台语义，禁止猜测，本次未执行查询。"},
}};

// Disclosure code to the text the answer must carry.
inline constexpr std::array<TextEntry, 4> DISCLOSURE_MESSAGES = {{
    {"permission_enum_required", "正式查询前需要按当前账号权限枚举确认平台筛选值。"},
    {"dataset_confirmation_required", "需要先确认满足本次业务范围和字段要求的数据集。"},
    {"field_confirmation_required", "需要先确认所需维度和指标。"},
    {"blocked_reason_required", "需要说明当前查询被阻断的原因。"},
}};

// What every answer must not do.
inline constexpr std::array<std::string_view, 5> FORBIDDEN_OUTPUT_MESSAGES = {
    "不得向用户展示英文数据集标识或内部技术标识。",
    "不得把内部技术标识作为业务判断理由。",
    "未完成当前账号权限枚举校验时，不得声称正式平台筛选范围已确定。",
    "筛选组件存在唯一精确或规范化等值命中时，不得把仅因名称包含该文本的其他枚举成员一并查询。",
    "不得自行心算、猜测或替换相对时间及年份；只能使用规划器由 Python 生成的绝对日期窗口。",
};

// Platform member to its Chinese label; a member without an entry is shown as it is.
inline constexpr std::array<TextEntry, 2> PLATFORM_MEMBER_LABELS = {{
    {"amazon_sc", "亚马逊SC"},
    {"amazon_vc", "亚马逊VC"},
}};

// Reason prefix of a dataset candidate to its Chinese label, tried in this order.
inline constexpr std::array<TextEntry, 6> CANDIDATE_REASON_LABELS = {{
    {"default_instant_comprehensive", "未指定数据集时的兼容优先推荐"},
    {"explicit_alias", "技术标识精确命中"},
    {"explicit_name", "数据集英文名精确命中"},
    {"explicit_chinese_description", "中文名称命中"},
    {"domain:", "业务域相关"},
    {"filter:", "筛选条件相关"},
}};

// Most recommended fields per field type.
inline constexpr int MAX_RECOMMENDED_FIELDS = 3;
// Leading dataset candidates that get a candidate card.
inline constexpr int MAX_CANDIDATE_CARDS = 3;
// Most filter components one contract lists.
inline constexpr int MAX_FILTER_COMPONENTS = 6;

// The rule for matching filter values, as the record the model contract carries a copy of:
// strategy, normalizations, exact_match_is_exclusive, exact_match_confirmation_required,
// substring_match_allowed, no_exact_match_action, rule_zh.
const Json& FILTER_VALUE_MATCH_POLICY();

// Chart identifiers named in a request (case-insensitive): a chart word, optionally
// "uuid", "id" or "编号" and a copula, then the identifier in group 1.
const Regex& CHART_REFERENCE_PATTERN();
// A UUID in 8-4-4-4-12 hexadecimal form with no hexadecimal digit right before or after it.
const Regex& STANDARD_UUID_PATTERN();

// ---- Callbacks

// The host's refresh: drops its metadata cache and fetches the account's metadata again.
// Returns the new metadata payload, or null when it has nothing new.
using RefreshFn = std::function<Json()>;
// Builds the metadata adapter over a refresh payload (the host's MetadataAdapter(payload)).
using AdapterFactory = std::function<std::unique_ptr<host::MetadataAdapter>(Json payload)>;

// The host's enumeration of the values the current account may use for one field of a
// permission component: called with the component's table identifier (as the metadata holds
// it), the field name and the most values wanted; returns a list of values in the host's
// order, or null for none, or raises. An empty function stands for no enumeration at all.
using EnumFn = std::function<Json(const Json& component_table_id, const std::string& field_name, int limit)>;

// The host's adapter over a payload, the default AdapterFactory.
std::unique_ptr<host::MetadataAdapter> make_payload_adapter(Json payload);

// ---- The internal plan

// Keyword arguments of build_askbrief. `rules` and `top_n` come from the caller as records,
// so their kinds are checked at run time.
struct BuildAskbriefOptions {
  // The intent rules document (an object), or null to read the planner's own
  // "intent_rules.json".
  Json rules = nullptr;
  // Most dataset candidates: a number (truncated toward zero); dataset selection checks it.
  Json top_n = DEFAULT_TOP_N;
  // Called at most once, when the adapter lacks dataset or field rows; empty for none.
  RefreshFn refresh_fn = nullptr;
  // Builds the adapter over the refresh payload; empty for make_payload_adapter.
  AdapterFactory adapter_factory = nullptr;
};

// The internal plan "askbrief_contract_v1" of `query` over the account behind `adapter`, or
// the refresh contract when the metadata has no dataset or field rows even after the one
// refresh. `requested_fields` (a list of field names) goes to the field guidance unchanged;
// `authorized_platform_values` (null, or the platform permission values the agent enumerated
// and passed back) to the platform scope. Expected outcomes (no unique dataset, fields or
// platforms to clarify, enumerate or block) are states of the plan, never errors.
//
// Raises ValueError "query_must_be_valid_utf8", TypeError "rules_must_be_object" and
// "top_n_must_be_number" before anything is read; ValueError "<argument>_too_deep" for
// records nested deeper than MAX_JSON_DEPTH; RuntimeError "askbrief_output_too_large" when
// the plan's compact JSON exceeds MAX_OUTPUT_BYTES; and lets every error of the refresh
// callback, the adapter, the rules resource and the services it calls through unchanged.
// Safe to call from several threads at once when the adapter and the callbacks are.
Json build_askbrief(const host::MetadataAdapter& adapter, std::string_view query,
                    const Json& requested_fields = Json::array(), const Json& authorized_platform_values = nullptr,
                    const BuildAskbriefOptions& options = {});

// ---- The planning entry

// Keyword arguments of build_model_askbrief.
struct BuildModelAskbriefOptions {
  RefreshFn refresh_fn = nullptr;  // called at most once, only by the readiness step
  EnumFn enum_fn = nullptr;        // platform enumeration and component filters
  // Whether this call may enumerate the platform's permission values itself and plan again.
  bool auto_enum = true;
  Json rules = nullptr;  // null: the planner's own intent rules
  Json top_n = DEFAULT_TOP_N;
  AdapterFactory adapter_factory = nullptr;  // builds the adapter over a refresh payload
};

// The model contract "askbrief_model_contract_v2" of one request: what the host's planning
// command prints for the agent. A request that names a saved chart by its identifier gets the
// chart contract at once, without reading any metadata. Otherwise the metadata is made ready
// (one refresh at most), the internal plan is built and projected, and the contract is then
// completed: one automatic enumeration of the platform's permission values with one re-plan,
// the component filters the request names, one template per named currency, the field
// catalogue of a contract that may not run, and the host's integrity step for a planned
// dataset query. What cannot be resolved comes back as a clarification or a block inside the
// contract; nothing is guessed.
//
// Raises ValueError "query_must_be_valid_utf8", TypeError "rules_must_be_object" and
// "top_n_must_be_number", and ValueError "rules_too_deep", "requested_fields_too_deep" and
// "authorized_platform_values_too_deep" for values nested deeper than MAX_JSON_DEPTH, before
// anything is read; RuntimeError "askbrief_output_too_large" when the contract's compact JSON
// exceeds MAX_OUTPUT_BYTES (on the chart road too), never cutting it; TypeError "fields_rows_must_be_list_of_maps" and
// "datasets_rows_must_be_list_of_maps", and KeyError "field_type", for field and dataset rows
// the side tables cannot read; the errors of build_askbrief, build_model_contract and the
// component filters; and lets every error of the refresh callback, the adapter factory, the
// adapter and the integrity step through unchanged. An error the enumeration callback raises
// is no error: the contract keeps the manual road, or blocks the component filter.
Json build_model_askbrief(const host::MetadataAdapter& adapter, std::string_view query,
                          const Json& requested_fields = Json::array(),
                          const Json& authorized_platform_values = nullptr,
                          const BuildModelAskbriefOptions& options = {});

// ---- The model contract

// The currency codes a query template may ask the query service for.
inline constexpr std::array<std::string_view, 6> SUPPORTED_GLOBAL_CURRENCIES = {"USD", "GBP", "CAD",
                                                                                "EUR", "JPY", "CNY"};

// The model contract "askbrief_model_contract_v2" of an internal plan (or refresh contract):
// what to tell and ask the user (model_view), what the answer must disclose and must not do
// (answer_contract), and the technical references for building the query, with the
// executable query template only when the plan may run (execution_ref).
//
// `authorized_field_labels` ({dimensions, metrics}: the compact fields the request may name),
// `dataset_names_zh` and `dataset_summaries_zh` (dataset alias to Chinese name, and to a
// one-line summary of its fields) may each be null. The date window is read for the current
// day in Asia/Shanghai (tessaro::clock).
//
// `internal` is read, except that an adopted default-dataset recommendation of its selection
// is edited in place (confirmation_required false, auto_selected true), so one plan must not
// be projected by two calls at once, and a second projection sees the edit.
//
// Raises TypeError "internal_must_be_object" and "<argument>_must_be_object_or_null",
// ValueError "query_must_be_valid_utf8" and "<argument>_too_deep" before anything is read;
// TypeError "<key>_must_be_object" or "<key>_must_be_list" for a record or list of the plan of
// another kind, KeyError for a required key the plan lacks; and lets the errors of the date
// window through.
Json build_model_contract(Json& internal, std::string_view query = "", const Json& authorized_field_labels = nullptr,
                          const Json& dataset_names_zh = nullptr, const Json& dataset_summaries_zh = nullptr);

namespace detail {

// ---- Metadata readiness

// The outcome of the readiness check: the adapter to use from now on (the caller's, or one
// rebuilt from the refresh payload and owned here), whether its metadata is usable, and
// whether the refresh callback was called (whatever it returned). Copies share the rebuilt
// adapter; the caller's adapter must outlive them.
struct ReadyAdapter {
  std::shared_ptr<const host::MetadataAdapter> rebuilt;
  const host::MetadataAdapter* in_use = nullptr;
  bool ready = false;
  bool refreshed = false;

  [[nodiscard]] const host::MetadataAdapter& adapter() const noexcept { return *in_use; }
};

// Usable metadata has dataset rows and field rows (field rows are not read when there are no
// dataset rows). When `adapter` has none, calls `refresh_fn` once (when given) and, when it
// returns a payload, builds the adapter in use from it with `adapter_factory` (empty:
// make_payload_adapter). Raises ValueError "metadata_payload_too_deep" and
// "<rows>_rows_too_deep" for records nested deeper than MAX_JSON_DEPTH; errors of the adapter,
// the callback and the factory pass through.
ReadyAdapter _ensure_ready_adapter(const host::MetadataAdapter& adapter, const RefreshFn& refresh_fn,
                                   const AdapterFactory& adapter_factory = nullptr);

// The refresh contract: the variant of the internal plan that tells the agent to refresh the
// account's metadata, with the recovery command and hint of `recovery_state`
// ("refresh_failed" or "refresh_in_progress"; any other state keeps its name and takes the
// row of "refresh_failed"). The command is always the fixed text of the table.
Json _refresh_contract(std::string_view recovery_state = "refresh_failed");

// ---- Text functions

// First occurrences in order, falsy items (null, false, 0, "", [], {}) dropped; equal items
// are equal values (texts compared exactly). `values` must be a list (TypeError
// "values_must_be_list").
Json _deduplicate(const Json& values);
std::vector<std::string> _deduplicate(const std::vector<std::string>& values);
std::vector<std::string> _deduplicate(const std::vector<std::string_view>& values);

// The comparison key of an enumerated value: NFKC, full case folding, and every white-space
// character removed ("Amazon SC" and "ａｍａｚｏｎ　ｓｃ" give "amazonsc"). Raises ValueError
// "invalid_utf8"; the record form raises TypeError "value_must_be_string" for a non-text.
std::string _normalize_enum(std::string_view value);
inline std::string _normalize_enum(const std::string& value) { return _normalize_enum(std::string_view(value)); }
inline std::string _normalize_enum(const char* value) { return _normalize_enum(std::string_view(value)); }
std::string _normalize_enum(const Json& value);

}  // namespace detail

// ---- Component filters

// A keyword argument without a default: options that leave it out do not compile.
struct RequiredFlag {
  constexpr RequiredFlag(bool flag) noexcept : value(flag) {}  // NOLINT(google-explicit-constructor)
  bool value;
};

// Keyword arguments of _resolve_component_filters.
struct ResolveComponentFiltersOptions {
  // When false, no value is enumerated, so any value the request names is blocked.
  RequiredFlag auto_enum;
  // The metadata adapter of the planning call, or null: finds the permission components the
  // contract does not list, and whether the selected dataset has an "asin" field.
  const host::MetadataAdapter* adapter = nullptr;
};

namespace detail {

// Completes a "planned" model contract in place with the filters its request names, and
// returns that same contract: product identifiers become a literal "asin" filter; values
// named for the sixteen permission-enumerated component fields are pinned, by complete
// equality after normalisation, to values that `enum_fn` enumerates for the account (at most
// one call per component table and field), or the contract turns into a clarification or a
// block and its query template is withdrawn. Nothing is guessed. A contract whose status is
// not "planned" comes back untouched.
//
// Raises TypeError "contract_must_be_object", ValueError "query_must_be_valid_utf8";
// TypeError "enum_values_must_be_list", ValueError "enum_values_too_deep" and
// "enum_values_must_be_valid_utf8" for an enumeration result that is not a list of values;
// KeyError "model_view" (TypeError "<key>_must_be_..." for a key of the wrong kind) when the
// contract cannot take what has to be written. An error the enumeration raises is no error
// here: it blocks the contract. Errors of the adapter pass through.
Json& _resolve_component_filters(Json& contract, std::string_view query, const EnumFn& enum_fn,
                                 const ResolveComponentFiltersOptions& options);

}  // namespace detail
}  // namespace tessaro::askbrief
