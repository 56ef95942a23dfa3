#pragma once
// The module's private tables and steps, shared by its files and exposed for its tests.

#include "tessaro/common/json.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <forward_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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


// ---- Component filters: the component fields and how their values are read

// How a component field's values are compared: the requested value and every enumerated
// value are put through it and must come out equal.
using ValueNormalizer = std::string (*)(std::string_view value);
// A field's own recogniser of the value a request names: the value, the empty text when the
// request names none, or nullopt.
using ValueExtractor = std::optional<std::string> (*)(std::string_view query);

// One permission-enumerated component field.
struct EnumComponentSpec {
  std::string_view field_name;
  // The field's Chinese name, in every message about it.
  std::string_view label_zh;
  // Names of the field in the label form "<label><copula><value>", Latin letters in lower
  // case; matched regardless of case, the longest first.
  std::vector<std::string_view> label_terms = {};
  // The fixed shape of the field's values (no flags), or empty for none.
  std::string_view value_pattern = {};
  // Replaces the label terms and the value pattern when set.
  ValueExtractor extract = nullptr;
  // Replaces _normalize_component_value when set.
  ValueNormalizer normalize = nullptr;
  // Whether the account's values of the field are searched for in the request when it names
  // none in a form of its own.
  bool reverse_lookup = false;
};

// The sixteen component fields, in the order both passes resolve them.
const std::vector<EnumComponentSpec>& ENUM_COMPONENT_SPECS();
// A candidate product identifier: 9 to 20 ASCII letters and digits standing alone.
const Regex& ASIN_TOKEN_RE();
// The separator of an explicit list of values: 、 , ， / or 或 with blanks around it.
const Regex& VALUE_SEPARATOR();
// `pattern` compiled with `flags`, once per process; later calls share the compiled pattern.
const Regex& cached_regex(std::string_view pattern, unsigned flags = 0);

// ---- Component filters: departments

struct ChineseDigit {
  char32_t numeral;
  char digit;
};
inline constexpr std::array<ChineseDigit, 11> CHINESE_DIGITS = {{{U'零', '0'},
                                                                  {U'〇', '0'},
                                                                  {U'一', '1'},
                                                                  {U'二', '2'},
                                                                  {U'三', '3'},
                                                                  {U'四', '4'},
                                                                  {U'五', '5'},
                                                                  {U'六', '6'},
                                                                  {U'七', '7'},
                                                                  {U'八', '8'},
                                                                  {U'九', '9'}}};
// Words ending in 部 that never name a department.
inline constexpr std::array<std::string_view, 43> DEPARTMENT_SUFFIX_STOPWORDS = {
    "全部", "内部", "外部", "局部", "大部", "各部", "多部", "东部", "西部", "南部", "北部",
    "中部", "上部", "下部", "前部", "后部", "顶部", "底部", "头部", "尾部", "根部", "俱乐部",
    "干部", "总部", "颈部", "肩部", "背部", "腰部", "腹部", "胸部", "臀部", "腿部", "膝部",
    "脚部", "足部", "手部", "腕部", "面部", "脸部", "眼部", "鼻部", "唇部", "耳部"};

// An optional 项目, numerals, then 部.
const Regex& DEPARTMENT_NUMBER_RE();
// 部门, a copula, then the value in group 1.
const Regex& DEPARTMENT_LABEL_RE();
// The shortest value (group 1) between an analysing verb and 的数据 or 的情况.
const Regex& DEPARTMENT_ANALYSIS_RE();
// One to six ideographs, ASCII letters or digits, then 部.
const Regex& DEPARTMENT_WIDE_SUFFIX_RE();
// One leading time phrase, request verb or particle.
const Regex& DEPARTMENT_NOISE_PREFIX_RE();

// The comparison key of a department name: _normalize_enum, and in a name that is as a whole
// an optional 项目, numerals and 部, one to two Chinese numerals written as Arabic digits
// (九部 and 9部 give 9部, 十二部 12部; 项目九部 gives 项目9部, so it never equals 9部).
std::string _normalize_department_value(std::string_view value);
// The department a request names, or the empty text: a numbered department, the value after
// 部门 and a copula (cut after the numbered department inside it, so 部门=运营一部 reads
// 运营一部), the organisation whose data is to be analysed, or any short word ending in 部
// that is no common word. Raises ValueError "invalid_utf8".
std::string _extract_requested_department_value(std::string_view query);
// The last resort of _extract_requested_department_value: the first word ending in 部 that
// is left with two characters or more once leading time words, verbs and particles are cut
// off, and is no common word.
std::string _extract_wide_suffix_department_value(std::string_view query);
// The authorised department the request writes out in full when the department it names is
// only that name's numbered part (运营二部 read as 二部): the one value of `values` that ends
// with `requested` and stands whole in the request, compared without width, case or blanks.
// nullopt when `requested` is no numbered part or not exactly one value is written out.
std::optional<std::string> department_named_in_full(std::string_view query, std::string_view requested,
                                                    const std::vector<std::string_view>& values);

// ---- Component filters: recognising values

// Values that may no longer be taken as a component filter value, normalised
// (_normalize_component_value).
using ConsumedValues = std::set<std::string>;

// The comparison form of every component value: NFKC, trimmed, full case folding (inner white
// space stays).
std::string _normalize_component_value(std::string_view value);

struct LabeledValue {
  // The value after the first label term (longest first) that takes one, or empty.
  std::string value;
  // Whether a list separator follows the value: more values are listed after it.
  bool listed = false;
};
// The value named in the label form "<label><copula><value><boundary>" on the request as
// written (no NFKC), labels matched regardless of case.
LabeledValue _labeled_value_match(std::string_view query, std::span<const std::string_view> label_terms);
// The same on the request as code points.
LabeledValue labeled_value_match(std::u32string_view query, std::span<const std::string_view> label_terms);
std::string _extract_labeled_value(std::string_view query, std::span<const std::string_view> label_terms);
// The leftmost match of `pattern` in the NFKC form of the request, trimmed, or empty.
std::string _extract_patterned_value(std::string_view query, std::string_view pattern);

struct SpecExtractOptions {
  // Only what the field's own extractor or its label form finds.
  bool labeled_only = false;
  // Code-pattern matches equal to or inside one of these are passed over; null for none.
  const ConsumedValues* consumed = nullptr;
  // The label form's match in the request when the caller has already looked for it.
  const LabeledValue* labeled = nullptr;
};
// The value the request names for `spec`: its own extractor's result (nullopt included);
// else its label-form value; else, unless labeled_only, the first match of its value pattern
// that is not consumed; else the empty text.
std::optional<std::string> _spec_extract(const EnumComponentSpec& spec, std::string_view query,
                                         const SpecExtractOptions& options = {});
// Whether the normalised `value` is empty, equals a consumed value, lies inside one, or has a
// part before its first "-" that equals one.
bool _value_already_consumed(std::string_view value, const ConsumedValues& consumed);

// Product identifiers named in the request (NFKC), upper-cased, first occurrences in order.
std::vector<std::string> _extract_asin_values(std::string_view query);
// "B" and nine letters or digits; only digits; or ten letters and digits mixing both.
bool _is_asin_like(std::string_view token);

// ---- Component filters: enumeration and reverse lookup

// The most values one enumeration asks for.
inline constexpr int COMPONENT_ENUM_LIMIT = 500;

// The values of one component field the account may use: one call of `enum_fn` with the
// table identifier, the field name and COMPONENT_ENUM_LIMIT; of a longer answer only the
// first COMPONENT_ENUM_LIMIT items; items as texts, trimmed, blank and null items dropped,
// first occurrences in order. No call (and no values) without a callback, a table
// identifier (null or "") or a field name. Whatever the callback raises
// gives no values; its kind and message, credentials masked and cut to 200 characters, go to
// `errors` when given. A result that is not a list (or null) raises TypeError
// "enum_values_must_be_list"; one nested too deep ValueError "enum_values_too_deep"; a text
// that is not UTF-8 ValueError "enum_values_must_be_valid_utf8".
std::vector<std::string> _auto_enum_component_values(const EnumFn& enum_fn, const Json& component_table_id,
                                                     std::string_view field_name,
                                                     std::vector<std::string>* errors = nullptr);
// The values of an enumeration result: texts as they are, other scalars in their text form,
// trimmed; null and blank items are no values (never the text "None"); first occurrences in
// the host's order. Null gives no values; raises as _auto_enum_component_values does for a
// result that is not a list of values.
std::vector<std::string> enumerated_values(Json result);
// "<Kind>: <message>" of the error in flight, its credentials masked (mask_secrets), cut to
// 200 characters. Call inside a catch block.
std::string enum_error_summary(std::exception_ptr error);

// The business words of the intent rules (slot value terms, filter field names, domain
// terms), normalised: a part of a value before its "-" that is one of these names no value.
// Empty when the rules cannot be read or parsed.
std::set<std::string> _generic_slot_terms();

struct ReverseLookup {
  // Values as enumerated, in enumeration order, without repeats.
  std::vector<std::string> candidates;
  // "exact" (the whole values occur in the request), "base" (only their part before "-"
  // does), or empty when nothing was found.
  std::string_view match_kind;
};
// The authorised `values` the request names without naming their field, compared under
// `normalize`.
ReverseLookup _reverse_lookup_component_matches(std::string_view query,
                                                const std::vector<std::string>& values,
                                                ValueNormalizer normalize);
std::vector<std::string> _reverse_lookup_component_values(std::string_view query,
                                                          const std::vector<std::string>& values,
                                                          ValueNormalizer normalize);
// The common beginning of the values without trailing "-", "_" and blanks; the first value
// when there is none; empty for no values.
std::string _shared_prefix(const std::vector<std::string>& values);

// ---- Component filters: component lookup

// What one pass has enumerated for one component field: the values, and the error summaries
// of a call that failed. Moved, never copied: its values are views into what it holds.
struct EnumCacheEntry {
  // The enumerated texts, trimmed, blank and null items left out, in the host's order.
  // Repeats stay: whatever is taken from the values is freed of them.
  std::vector<std::string_view> values;
  std::vector<std::string> errors;
  // Per value, when known (else empty): whether it is made only of ASCII that normalisation
  // keeps and CJK ideographs, which both normalisers leave as they are (a department key
  // ending in 部 excepted).
  std::vector<std::uint8_t> plain = {};
  // What the values are views into: the host's answer as it came, and the text forms of its
  // items that were no texts or had blanks around them.
  std::unique_ptr<const std::vector<Json>> answer = {};
  std::forward_list<std::string> texts = {};
};
// One call of _auto_enum_component_values as a cache entry: its values, the summary of its
// failure, and which values are plain, told while the values are read.
EnumCacheEntry _enumerate_component(const EnumFn& enum_fn, const Json& component_table_id,
                                    std::string_view field_name);
// Value `index` of `entry` under `normalize`: the value itself where the normaliser leaves it
// as it is, else its normalised form, written into `scratch`.
std::string_view normalized_value(const EnumCacheEntry& entry, std::size_t index, ValueNormalizer normalize,
                                  std::string& scratch);
// The reverse lookup over the values of `entry`.
ReverseLookup reverse_lookup(std::string_view query, const EnumCacheEntry& entry, ValueNormalizer normalize);
using EnumCache = std::map<std::pair<std::string, std::string>, EnumCacheEntry>;

// The entry of the contract's filter_components for `field_name`, or null. `execution` is the
// execution_ref map (TypeError "execution_must_be_object" otherwise).
Json _component_of(const Json& execution, std::string_view field_name);
// The same, else built from the adapter's rows: the selected dataset's select column linked
// to a component dataset, and that dataset's table identifier. Null when neither has one.
Json _lookup_component(const Json& execution, std::string_view field_name, const host::MetadataAdapter* adapter);
// Whether the selected dataset has a field named `field_name` (false without an adapter).
bool _dataset_has_field(const Json& execution, std::string_view field_name, const host::MetadataAdapter* adapter);
// The labels of the fields whose authorised values hold `value` (normalised): the owner's
// first, then every other field with a value pattern whose enumeration holds it, in table
// order. Enumerates through `enum_cache`.
std::vector<std::string> _cross_field_candidates(const EnumComponentSpec& owner_spec, std::string_view value,
                                                 const Json& execution, const EnumFn& enum_fn, EnumCache& enum_cache,
                                                 const host::MetadataAdapter* adapter);

// ---- Component filters: writing and blocking

struct WriteComponentFilterArgs {
  std::string_view field_name;
  std::string_view label_zh;
  // What the request named, as echoed to the user.
  std::string_view requested;
  // One authorised value (an "=" filter), or a list of them (an "in" filter).
  Json resolved;
};
// Appends the filter row to the query template, the resolved component filter record to
// execution_ref, sets the state "resolved" and discloses the match. Writes nothing when the
// contract has no query template.
void _write_component_filter(Json& contract, Json& execution, const WriteComponentFilterArgs& args);

struct BlockComponentFilterArgs {
  std::string_view status;
  std::string_view state;
  std::string_view next_action;
  std::string_view message_zh;
};
// Turns the contract into a clarification or a block with its message, and withdraws the
// query template and its fill rules. Returns `contract`.
Json& _block_component_filter(Json& contract, Json& execution, const BlockComponentFilterArgs& args);
// A question the user must answer before the component filter can be written.
constexpr BlockComponentFilterArgs ask_user_for_component_filter(std::string_view message_zh) {
  return {.status = "clarify_required",
          .state = "clarify_required",
          .next_action = "ask_user_for_component_filter",
          .message_zh = message_zh};
}
// Asks the user about `requested`, named for the field labelled `label_zh` that the selected
// dataset cannot filter on. Returns `contract`.
Json& block_unfilterable_component(Json& contract, Json& execution, std::string_view label_zh,
                                   std::string_view requested);

// Writes the product identifiers the request names as a literal "asin" filter, when the
// selected dataset has that field; asks the user when the adapter's metadata shows it has
// none. Without an adapter nothing is written. Returns `contract`.
Json& _resolve_asin_filter(Json& contract, std::string_view query, const host::MetadataAdapter* adapter);

// ---- Component filters: resolution

struct ResolveEnumComponentFilterOptions {
  RequiredFlag auto_enum;
  const host::MetadataAdapter* adapter = nullptr;
  EnumCache& enum_cache;
  bool labeled_only = false;
  // Shared by the calls of one pass; null for a set of this call's own.
  ConsumedValues* consumed = nullptr;
  // What the field's label form matched in the request when the caller has already looked for
  // it (both passes read the same request); null to look here.
  const LabeledValue* labeled = nullptr;
};
// Pins the value the request names for one component field to authorised values, or blocks.
// Returns `contract`.
Json& _resolve_enum_component_filter(Json& contract, std::string_view query, const EnumComponentSpec& spec,
                                     const EnumFn& enum_fn, const ResolveEnumComponentFilterOptions& options);
// The normalised dates the contract's time window has used (start, end and the comparison
// period's), which no code pattern may take as a value.
ConsumedValues _time_literals_consumed(const Json& contract);
// ==== The model contract

// ---- Reading the plan's records
// A record or list member that is absent, null or empty (falsy) reads as an empty one; one of
// another kind raises TypeError "<key>_must_be_object" or "<key>_must_be_list".

const Json& empty_record();
const Json& empty_list();
const Json& record_or_empty(const Json& parent, std::string_view key);
const Json& list_or_empty(const Json& parent, std::string_view key);
// `value` itself when it is a record; TypeError "<what>_must_be_object" otherwise.
const Json& require_record(const Json& value, std::string_view what);
// The text form of the member (a text as it is, other values as the host writes them), or
// `fallback` when the key is absent.
std::string text_or(const Json& parent, std::string_view key, std::string_view fallback = "");

// ---- Text and labels

// The normal form labels, dataset names and order words are compared in: NFKC, full case
// folding, trimming of white space. A value that is not text gives the empty text.
std::string _normalize(const Json& value);
std::string _normalize(std::string_view text);
inline std::string _normalize(const std::string& text) { return _normalize(std::string_view(text)); }
inline std::string _normalize(const char* text) { return _normalize(std::string_view(text)); }

// Code-point spans [start, end) of a normalised request, as negated_spans gives them.
using SpanList = std::vector<std::pair<int, int>>;

// A request in the form the label functions read it: normalised, as code points, with the
// spans of its negated phrases.
struct RequestText {
  explicit RequestText(std::string_view query);
  std::string normalized_utf8;
  std::u32string normalized;
  SpanList negated;
};

// The label of a compact field: `_normalize` of its verbose_name, as code points.
std::u32string field_label(const Json& field);

// True when `label` (normalised, non-empty) occurs in `normalized_query` and every occurrence
// (found left to right, without overlap) lies within one of the `negated` spans.
bool _label_is_negated(std::u32string_view normalized_query, std::u32string_view label, const SpanList& negated);
// Every occurrence of `label`, overlapping ones included, in ascending order.
SpanList _label_spans(std::u32string_view label, std::u32string_view normalized_query);
// True when every occurrence of `short_label` lies within an occurrence of `long_label`, or
// `short_label` does not occur at all.
bool _is_swallowed(std::u32string_view short_label, std::u32string_view long_label,
                   std::u32string_view normalized_query);
// `fields` (a list of compact fields) without empty labels, repeats (by field name for
// explicit fields, by label otherwise) and non-explicit fields whose label is only part of a
// longer kept label in the same stretch of `normalized_query`; in input order.
Json _longest_unique_labels(const Json& fields, std::u32string_view normalized_query = U"");

// The compact fields of `guidance`'s field_guidance list `field_type` ("dimensions" or
// "metrics") that the request names: explicit and semantic-alias fields always, others when
// their label occurs outside every negated phrase; ordered by first mention, unmentioned last.
Json _requested_fields(const Json& guidance, std::string_view field_type, std::string_view query);
Json _requested_fields(const Json& guidance, std::string_view field_type, const RequestText& request);
// The labels (as first written) that the request names and that stand for two or more field
// names; explicit fields are never counted.
std::vector<std::string> _ambiguous_natural_field_labels(const Json& guidance, std::string_view query);
std::vector<std::string> _ambiguous_natural_field_labels(const Json& guidance, const RequestText& request);

// ---- Field choice

struct SelectedFields {
  Json dimensions = Json::array();
  Json metrics = Json::array();
  Json recommended_dimensions = Json::array();
  Json recommended_metrics = Json::array();
};

// The dimensions and metrics the request names (from the guidance, else from the authorised
// field labels, which must be a record of "dimensions" and "metrics" lists of records) and,
// when it names none, up to MAX_RECOMMENDED_FIELDS recommended ones per type.
// Raises TypeError "guidance_must_be_object", "authorized_field_labels_must_be_object" and
// "authorized_field_labels_entry_must_be_object:<kind>".
SelectedFields _selected_fields(const Json& guidance, std::string_view query, const Json& authorized_field_labels);

// The distinct non-empty verbose_name texts of `fields`, in order of first occurrence.
std::vector<std::string> _field_names(const Json& fields);
// One execution field {field_name, label_zh, is_formula, is_snapshot[, aggregation_policy]}
// per distinct non-empty field name, in order of first occurrence.
Json _execution_fields(const Json& fields);

// ---- Status and disclosures

// "planned", "clarify_required" or "blocked" for an internal plan or a refresh contract.
std::string_view _status(const Json& internal);

struct PlatformFilterStateOptions {
  bool data_ready = true;
};
// "unknown", "not_requested", "requires_permission_enum", "resolved" or "blocked".
std::string_view _platform_filter_state(const Json& platform, const PlatformFilterStateOptions& options = {});

// {required_disclosures_zh, forbidden_outputs_zh, technical_identifiers_user_visible,
// user_visible_language}: the base of a model contract's answer contract.
Json _answer_contract(std::string_view status, const std::vector<std::string>& clarification_reasons,
                      std::string_view platform_filter_state, const Json& guidance);

// The Chinese label of a platform member, or the member itself.
std::string_view platform_member_label(std::string_view member);

struct PlatformScopeDisclosuresOptions {
  bool blocked = false;
};
// The sentences that tell the user how the platform scope was read: an exclusion, or the bare
// marketplace word read as both Amazon members (blocked, or by default, with the narrowed
// scope the account's permission values allow).
std::vector<std::string> _platform_scope_disclosures(const Json& platform,
                                                     const PlatformScopeDisclosuresOptions& options = {});

// The sentence that discloses how a selected dataset covers more than the request on one slot.
std::string _slot_surplus_disclosure_zh(std::string_view slot_name, const Json& detail);

// ---- Clarification aids

// The message of a clarification reason code; "business_dataset" names its cause (a
// component among the candidates, or candidates sharing a Chinese name) when it can.
std::string_view _clarification_message(std::string_view code, const Json& selection, const Json& dataset_names_zh);

// The Chinese label of the first reason that has one, else "语义相关".
std::string_view _reason_zh(const Json& reasons);
// One card {name_zh, reason_zh[, summary_zh]} per leading candidate that has a Chinese name,
// numbered within groups of equal normalised names.
Json _candidate_cards_zh(const Json& selection, const Json& dataset_names_zh, const Json& dataset_summaries_zh);

// The distinct pairs of adjacent code points of the normalised text (the text itself when it
// is one code point long).
std::set<std::u32string> _bigrams(std::string_view text);
// For each non-blank unknown field name, up to three authorised labels that share the most
// pairs of characters with it: [{requested, candidates_zh}].
Json _field_suggestions(const std::vector<std::string>& unknown_fields, const Json& authorized_field_labels);

// ---- Order, row limit, template and currencies

// A row count from 1 to 5000, written in digits or as a Chinese numeral of the count tables.
std::optional<int> _parse_count(std::string_view text);
// The field of `fields` (execution fields) whose normalised label equals `label`, else the
// first whose label before its parenthesis does; nullptr when none does.
const Json* _match_ordered_field(std::string_view label, const Json& fields);

struct OrderAndLimit {
  // null, or [{field, desc}].
  Json order_by;
  std::optional<int> row_limit;
  // Empty, or the disclosure that an order or row count was asked for and not applied.
  std::string unresolved_disclosure;
};
// The ordering and row count that `query` asks for, bound to one of the execution fields.
// A count written as a span of time (前3个月) is no row count.
OrderAndLimit _resolve_order_and_limit(std::string_view query, const Json& dimensions, const Json& metrics);

// The chart-query payload over `table_id` (null when it is null or the empty text).
Json _build_query_template(const Json& table_id, const Json& dimensions, const Json& metrics, const Json& date_fields,
                           const Json& scope, const Json& platform_values = nullptr,
                           std::optional<std::string_view> global_currency = std::nullopt);

// The currency codes the request names, in the order they appear.
std::vector<std::string> _detect_global_currencies(std::string_view query);
std::optional<std::string> _detect_global_currency(std::string_view query);
// A planned dataset contract whose request names two or more currencies gets one template per
// currency. Completes `contract` in place and returns it.
Json& _attach_multi_currency_templates(Json& contract, std::string_view query);

// ---- Filter components, default filters and the enumeration command

// The usable permission-enumerated filter components of the guidance, at most
// MAX_FILTER_COMPONENTS.
Json _filter_components(const Json& guidance);
// The dataset's default filters in reference form.
Json _default_filters_ref(const Json& guidance);
// One Chinese line per default filter reference.
std::vector<std::string> _default_filters_zh(const Json& refs);
// The command that enumerates the platform values of the component table, every value quoted
// for a POSIX shell; nullopt for a null or empty identifier. An identifier holding a control
// character or a line separator raises ValueError "component_table_id_has_control_character";
// one whose text form begins with "-" (-5 too), which would read as an option however it is
// quoted, ValueError "component_table_id_starts_with_dash".
std::optional<std::string> _platform_enum_command(const Json& component_table_id);

// ---- The projection

// The working values of one projection, in the order they are settled; the model view and the
// execution reference are built from them and leave what later steps use again.
struct Projection {
  Projection(const Json& internal, std::string_view query, const Json& field_labels, const Json& dataset_names_zh,
             const Json& dataset_summaries_zh)
      : internal(internal),
        query(query),
        field_labels(field_labels),
        dataset_names_zh(dataset_names_zh),
        dataset_summaries_zh(dataset_summaries_zh) {}

  // What the call was given; every record here is an object.
  const Json& internal;
  std::string_view query;
  const Json& field_labels;
  const Json& dataset_names_zh;
  const Json& dataset_summaries_zh;

  // The plan's records, each an empty record when the plan has none.
  const Json* selection = nullptr;
  const Json* guidance = nullptr;
  const Json* dataset = nullptr;
  const Json* platform = nullptr;
  const Json* resolution = nullptr;
  const Json* component = nullptr;
  std::string next_action;

  std::vector<std::string> clarification_reasons;
  std::string status;
  bool data_ready = false;
  std::string platform_state;

  SelectedFields fields;
  std::vector<std::string> ambiguous_field_labels;

  // The date window (null when the data is not ready) after its adjustments.
  Json scope;
  Json date_fields = Json::array();
  bool date_scope_unavailable = false;
  std::vector<std::string> unknown_fields;
  std::vector<std::string> pending_confirmations_zh;
  bool execution_path_ready = false;

  // The planner's own recommendation record inside the internal plan, or nullptr.
  Json* recommendation = nullptr;
  bool default_dataset_auto_selected = false;

  // Left by the model view for the answer contract.
  std::vector<std::string> platform_disclosures;
  Json grain_extra = Json::object();
  // Left by the execution reference.
  std::string order_unresolved;
  Json default_filters = Json::array();

  Json model_view;
  Json execution_ref;
};

// The model view and the execution reference of a projection whose status is final.
void _build_model_view(Projection& p);
void _build_execution_ref(Projection& p);

// ==== The planning entry

// ---- Automatic platform enumeration

// What the planning entry enumerates for the platform, and the most values it asks for.
inline constexpr std::string_view PLATFORM_ENUM_FIELD = "platform_name";
inline constexpr int PLATFORM_ENUM_LIMIT = 100;

// The platform values the account may use, through one call of `enum_fn` with the platform
// component's table identifier, PLATFORM_ENUM_FIELD and PLATFORM_ENUM_LIMIT: trimmed texts,
// blank and null items dropped, first occurrences in the callback's order, not cut to the
// limit. No call without a callback or a table identifier (null or ""). Never fails on the
// call itself: whatever the callback raises gives no values, and the contract keeps the
// manual enumeration command. A result that is not a list raises as enumerated_values does.
std::vector<std::string> _auto_enum_platform_values(const EnumFn& enum_fn, const Json& component_table_id);

// ---- Fallback field catalogue

// The statement that forbids building a query from anything but the catalogue.
inline constexpr std::string_view NO_GUESS_POLICY_ZH =
    "本次未下发可执行模板。若要继续取数，只能使用 execution_ref.fallback_catalog 中出现的 "
    "table_id、dataset_alias 与 "
    "field_name；禁止凭记忆或推测编造数据集名、字段名与枚举值。目录为空时不得构造任何查询，先按 next_action "
    "恢复元数据。";

// Gives a dataset-query contract that is not planned the only table and field names the agent
// may use (execution_ref's "fallback_catalog"), its fallback level and the no-guessing rule
// (model_view's "fallback_level" and "no_guess_policy_zh"). Any other contract, or one
// without model_view and execution_ref records, is left as it is. Changes no decision of the
// contract. Completes `contract` in place and returns it; TypeError "contract_must_be_object".
Json& _attach_fallback_guidance(Json& contract);

// ---- Chart-identifier road

// The chart identifiers a request names (in its NFKC form), only when it speaks of a chart
// (图表, or "chart" in any case): the identifiers after a chart word, then the bare standard
// UUIDs, first occurrences in order, compared exactly. An identifier after a chart word that
// is no standard UUID needs a digit: "图表 amazon销售额" names no chart. Raises ValueError
// "invalid_utf8".
std::vector<std::string> _extract_chart_uuids(std::string_view query);
// "document", "dry_run", "structure" or "run": what the request asks to do with the chart,
// from its words after NFKC and case folding; "structure" when it asks nothing.
std::string_view _chart_action(std::string_view query);
// The chart contract: the planned variant with the one chart command for a single
// identifier, the clarification variant that asks which chart is meant for any other number.
Json _build_chart_query_contract(std::string_view query, const std::vector<std::string>& chart_uuids);

// ---- The planning entry's side tables

struct SideTables {
  // {"dimensions", "metrics"}: the compact fields of the selected dataset (of every dataset
  // when none is selected), as fields the request may name by their labels.
  Json authorized_field_labels;
  // Dataset alias to its Chinese name, in dataset row order.
  Json dataset_names_zh;
  // Dataset alias to "<n> 个维度、<m> 个指标[；代表字段：...]", in order of first field row.
  Json dataset_summaries_zh;
};

// The side tables of the projection; empty ones unless the plan's data_state is "ready", when
// the field and dataset rows are each read once. Raises TypeError
// "fields_rows_must_be_list_of_maps" and "datasets_rows_must_be_list_of_maps", and KeyError
// "field_type" for a label-list row that lacks it.
SideTables side_tables(const host::MetadataAdapter& adapter, const Json& internal);

}  // namespace tessaro::askbrief::detail

