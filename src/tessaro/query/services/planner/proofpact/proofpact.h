#pragma once
// The answer evidence contract "proofpact_v1": from the record one executed query returned,
// the values an answer must quote as they stand, the paths that hold missing values, the
// declared freshness, and the disclosures and forbidden inferences the data calls for.

#include "tessaro/common/json.h"

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tessaro::proofpact {

inline constexpr std::string_view CONTRACT = "proofpact_v1";
inline constexpr std::int64_t MAX_EVIDENCE = 24;
inline constexpr std::size_t MAX_OUTPUT_BYTES = 8000;

// A path holding any of these (after case folding) makes its item required evidence.
inline constexpr std::array<std::string_view, 15> PRIORITY_MARKERS = {
    "dataset", "period",    "filter",   "freshness", "ratio",     "pct_",        "diff_",      "latest_",
    "margin",  "baseline_", "current_", "previous_", "row_count", "total_count", "requested_",
};

// Code and text, in the order the contract lists them.
using CodeMessage = std::pair<std::string_view, std::string_view>;

inline constexpr std::array<CodeMessage, 6> DISCLOSURE_MESSAGES = {{
    {"missing_not_zero", "空值或缺失值不等于业务值为零。"},
    {"zero_rows_not_business_zero", "零行只表示没有返回记录，不能据此判断业务值为零。"},
    {"freshness_uncertain", "数据新鲜度可能不完整或存在延迟，相关结论需要谨慎。"},
    {"latest_available_period", "请求周期尚无完整数据，只能说明最近可用周期。"},
    {"currency_not_declared", "结果未明确声明币种，不得推断具体货币。"},
    {"owner_confirmation_required", "跨数据集口径需要数据负责人确认。"},
}};

inline constexpr std::array<CodeMessage, 5> FORBIDDEN_MESSAGES = {{
    {"causal_reason_without_evidence", "没有外部证据时不得断言业务原因。"},
    {"requested_period_is_zero", "不得把请求周期的缺失值表述为零。"},
    {"business_value_is_zero", "不得把零行表述为业务值为零。"},
    {"business_drop_confirmed", "不得把末日异常断言为真实业务下降。"},
    {"datasets_directly_mergeable", "未经数据负责人确认，不能直接合并或混用数据集。"},
}};

struct BuildProofpactOptions {
  // The dataset's Chinese name as the model contract gives it; when blank, the contract falls
  // back to the texts of the source's top-level "dataset…" members.
  std::string dataset_name_zh;
};

// Builds the evidence contract of `source`, the parsed result of one executed query.
// `max_evidence` caps both `required_evidence` and `missing_paths`.
// Raises TypeError("evidence_source_must_be_object") when `source` is no record,
// ValueError("max_evidence_must_be_positive") when `max_evidence` is below 1,
// RuntimeError("evidence_source_too_deep") when the records and lists that flattening reads
// nest more than 512 levels deep, ValueError("evidence_source_invalid_utf8") or
// ValueError("dataset_name_zh_invalid_utf8") for text that is not UTF-8, and
// RuntimeError("proofpact_output_too_large") when the compact JSON of the contract exceeds
// MAX_OUTPUT_BYTES; the contract is never cut to fit. Returns a new record owned by the
// caller (values are copied out of `source`, which is only read); pure, so it may be called
// from several threads at once.
Json build_proofpact(const Json& source, std::int64_t max_evidence = MAX_EVIDENCE,
                     const BuildProofpactOptions& options = {});

// The same with the default cap.
Json build_proofpact(const Json& source, const BuildProofpactOptions& options);

// A real cap is truncated toward zero (2.9 keeps two items, 0.5 is refused as below 1); a
// cap beyond the 64-bit integers takes every item. NaN raises ValueError("cannot convert
// float NaN to integer") and an infinity RangeError("cannot convert float infinity to
// integer"). Instantiated for float, double and long double.
template <std::floating_point F>
Json build_proofpact(const Json& source, F max_evidence, const BuildProofpactOptions& options = {});

}  // namespace tessaro::proofpact
