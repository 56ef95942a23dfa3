#pragma once
// Dataset selection: chooses, among the datasets the current account may query, the one that
// answers a Chinese data request, and answers with the planner contract "planner_contract_v2".
//
// Three tiers, the first that hits decides: a dataset named by its alias or name, a dataset
// whose complete Chinese description occurs in the request, then semantic scoring over the
// ordinary datasets that cover the requested domains and slots. A semantic answer may be
// replaced by the recommendation of the instant comprehensive dataset, which the user must
// confirm.

#include "tessaro/common/json.h"
#include "tessaro/common/regex.h"
#include "tessaro/query/services/planner/typed_schema_linking.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace tessaro::host {
class MetadataAdapter;
}

namespace tessaro::askpilot {

// Contract and limits.
inline constexpr std::string_view CONTRACT = "planner_contract_v2";
inline constexpr int MAX_CANDIDATES = 3;
inline constexpr std::size_t MAX_QUERY_CHARS = 4096;
inline constexpr std::size_t MAX_OUTPUT_BYTES = 6000;
inline constexpr int CLARIFY_SCORE_GAP = 8;

// Score weights.
inline constexpr int EXPLICIT_ALIAS_SCORE = 100;
inline constexpr int EXPLICIT_NAME_SCORE = 90;
inline constexpr int EXPLICIT_DESCRIPTION_SCORE = 80;
inline constexpr int INTENT_PATTERN_SCORE = 40;
inline constexpr int DATASET_TEXT_SCORE = 15;
inline constexpr int FIELD_TEXT_SCORE = 8;
// Kept for readers of the vocabulary; permission components are never scored, so nothing
// subtracts it.
inline constexpr int QUERY_COMPONENT_PENALTY = 50;
inline constexpr int DEFAULT_AD_REPORT_SCORE = 15;

inline constexpr std::string_view DEFAULT_DATASET_DISPLAY_NAME = "即时综合数据集";
inline constexpr std::string_view IDENTIFIER_BOUNDARY = "[a-z0-9_]";

// The patterns are compiled once on first use (thread-safe) and live for the process.
// Runs of ASCII letters and digits, or of CJK characters U+3400 to U+9FFF.
const Regex& TOKEN_RE();
// "custom_..." or "..._set" identifiers standing alone.
const Regex& TECHNICAL_DATASET_NAME_RE();

inline constexpr std::array<std::string_view, 11> QUERY_PREFIXES = {
    "请帮我", "帮我", "请", "查询", "查看", "分析", "统计", "查", "看", "按", "用"};
inline constexpr std::array<std::string_view, 15> QUERY_SUFFIXES = {
    "是否合理", "数据集", "看数据", "怎么样", "数据", "表现", "情况", "明细",
    "详细",     "详情",   "效果",   "排行",   "趋势", "复盘", "一下"};
inline constexpr std::array<std::string_view, 12> STOP_TOKENS = {
    "and", "by", "data", "dataset", "for", "from", "please", "show", "the", "use", "using", "with"};
inline constexpr std::array<std::string_view, 8> PERMISSION_ENUM_TERMS = {
    "可用枚举值", "枚举值", "可选值", "合法值", "允许值", "权限值", "enumerate", "enum"};
inline constexpr std::array<std::string_view, 5> DEFAULT_DATASET_REJECTION_TERMS = {
    "不使用即时综合数据集", "不要使用即时综合数据集", "不要用即时综合数据集", "不用即时综合数据集",
    "排除即时综合数据集"};

// Taken over from the schema-linking service.
inline constexpr std::size_t MAX_TEXT_LENGTH = host::MAX_TEXT_LENGTH;
inline constexpr const auto& FIELD_TERM_KEYS = host::FIELD_TERM_KEYS;
inline const Regex& ALIAS_REFERENCE_RE() { return host::ALIAS_REFERENCE_RE(); }
using host::extract_query_semantics;

struct PlanQueryOptions {
  bool recommend_default_dataset = true;
};

// The planner contract for `query` over the authorised `cards` (a list of card objects) and
// the intent `rules` (an object), as a new record owned by the caller; the arguments are only
// read. Expected outcomes (nothing matches, a choice to confirm) are states of the contract.
// Raises TypeError "cards_must_be_list" or "rules_must_be_object"; ValueError "cards_too_deep"
// or "rules_too_deep" for an argument nested more than MAX_JSON_DEPTH levels, "invalid_utf8"
// for a query that is not UTF-8, "query_too_long", "invalid_top_n", "invalid_cards:..." for
// cards that fail validation, "invalid_rules:..." for rules that do (TypeError for a rules
// section that is no object), and
// "planner_output_too_large" when the compact contract exceeds MAX_OUTPUT_BYTES (it is never
// cut to fit). Safe to call from several threads at once.
//
// The validated rules and the profiles of the cards are kept for the few cards and rules
// used last, found again by their content (never by the objects passed), so that the
// requests of one account validate and profile its cards once.
Json plan_query(std::string_view query, const Json& cards, const Json& rules, int top_n = 3,
                const PlanQueryOptions& options = {});

// The validated decision cards of the account behind `adapter`, as a new list owned by the
// caller; the adapter is read afresh on every call and only during it. Raises ValueError
// "datasets_rows_too_deep", "fields_rows_too_deep" or "select_columns_rows_too_deep" for rows
// nested more than MAX_JSON_DEPTH levels, TypeError "datasets_rows_must_be_list" for dataset
// rows that are not a list, ValueError "invalid_cards:..." for cards that fail validation (no
// datasets at all included), and lets the adapter's own errors through. Safe to call from
// several threads at once when the adapter may be read from them.
//
// The cards of the few row sets read last are kept, found again by the rows' content (never
// by the adapter), so that the requests of one account build its card index once.
Json load_authorized_cards(const host::MetadataAdapter& adapter);

}  // namespace tessaro::askpilot
