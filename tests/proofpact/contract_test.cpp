// The evidence contract built from a query result.

#include "tessaro/common/errors.h"
#include "tessaro/common/json.h"
#include "tessaro/query/services/planner/proofpact/proofpact.h"
#include "tessaro/query/services/planner/proofpact/proofpact_internal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

namespace tessaro::proofpact {
namespace {

Json J(std::string_view text) { return parse_json(text); }

template <class Kind, class Call>
void expect_error(Call&& call, std::string_view message) {
  try {
    call();
    ADD_FAILURE() << "no error, expected " << message;
  } catch (const Kind& e) {
    EXPECT_EQ(e.what(), std::string(message));
  }
}

std::vector<std::string> texts(const Json& list) { return list.get<std::vector<std::string>>(); }

// With an empty record every list is empty except the forbidden inferences, which always begin
// with causal_reason_without_evidence. Comparing the exact serialized text pins both key order and
// the fixed policy wording.
TEST(BuildProofpact, EmptyRecordGivesTheBareContract) {
  const Json contract = build_proofpact(Json::object());
  EXPECT_EQ(
      write_json(contract),
      R"({"contract":"proofpact_v1","dataset_name_zh":"",)"
      R"("numeric_evidence_policy_zh":"required_evidence 中用于结论的数值必须原样引用，不得四舍五入或改写精度。",)"
      R"("required_evidence":[],"required_disclosure_codes":[],"required_disclosures_zh":[],)"
      R"("forbidden_inference_codes":["causal_reason_without_evidence"],)"
      R"("forbidden_inferences_zh":["没有外部证据时不得断言业务原因。"],)"
      R"("missing_paths":[],"freshness_status":""})");
}

// Every non-object source is refused, including an array that holds an object. The same message
// comes back whether or not a cap is also given.
TEST(BuildProofpact, ArgumentErrors) {
  for (const char* source : {"[]", R"("x")", "null", "0", "true", "[{}]"}) {
    SCOPED_TRACE(source);
    expect_error<TypeError>([&] { build_proofpact(J(source)); }, "evidence_source_must_be_object");
    // The source is reported before the cap.
    expect_error<TypeError>([&] { build_proofpact(J(source), 0); }, "evidence_source_must_be_object");
    // A fractional cap below 1 would be refused by itself, so this also shows that the source is
    // checked before the cap.
    expect_error<TypeError>([&] { build_proofpact(J(source), 0.5); }, "evidence_source_must_be_object");
  }
  // Integer caps of zero or below are refused, down to the most negative int64, with no
  // wrap-around to a positive value.
  for (std::int64_t cap :
       std::initializer_list<std::int64_t>{0, -3, std::numeric_limits<std::int64_t>::min()}) {
    expect_error<ValueError>([&] { build_proofpact(Json::object(), cap); }, "max_evidence_must_be_positive");
  }
  // Double caps are floored, as the 2.9 → 2 case below shows. So 0.9 floors to 0 and is refused
  // like 0.0 and the negative values.
  for (double cap : {0.9, 0.0, -2.5, -1e300}) {
    expect_error<ValueError>([&] { build_proofpact(Json::object(), cap); }, "max_evidence_must_be_positive");
  }
  // NaN and infinity fail with different error kinds. Only the kind is checked here, not the
  // message.
  EXPECT_THROW(build_proofpact(Json::object(), std::nan("")), ValueError);
  EXPECT_THROW(build_proofpact(Json::object(), std::numeric_limits<double>::infinity()), RangeError);
  // A dataset name whose bytes are not valid UTF-8 is refused with its own message rather than
  // passed into the contract.
  expect_error<ValueError>([] { build_proofpact(Json::object(), {.dataset_name_zh = "\xe9\x94"}); },
                           "dataset_name_zh_invalid_utf8");
}

// Builds a flat record of `count` keys "<key>0", "<key>1", … mapping to their index. Keys keep
// insertion order, so the cap tests can name which items are kept. A "pct_" or "ratio_" prefix
// makes every item required evidence.
Json numbered_items(int count, const char* key) {
  Json source = Json::object();
  for (int i = 0; i < count; ++i) source[key + std::to_string(i)] = i;
  return source;
}

// Without a cap, 24 items are kept: pct_0 through pct_23, counted in source order and not in
// sorted key order.
TEST(BuildProofpact, CapKeepsTheFirstItemsInSourceOrder) {
  const Json source = numbered_items(30, "pct_");
  const Json kept = build_proofpact(source)["required_evidence"];
  ASSERT_EQ(kept.size(), 24u);
  EXPECT_EQ(kept[0]["path"], "pct_0");
  EXPECT_EQ(kept[23]["path"], "pct_23");

  EXPECT_EQ(build_proofpact(source, 1)["required_evidence"].size(), 1u);
  // 2.9 floors to 2.
  EXPECT_EQ(build_proofpact(source, 2.9)["required_evidence"].size(), 2u);
  // Caps far above the item count, as a double or as int64 max, keep all 30 items with no
  // overflow.
  EXPECT_EQ(build_proofpact(source, 1e300)["required_evidence"].size(), 30u);
  EXPECT_EQ(build_proofpact(source, std::numeric_limits<std::int64_t>::max())["required_evidence"].size(),
            30u);

  // The missing signal counts every missing value, not only those within the cap.
  const Json missing = build_proofpact(J(R"({"a":null,"b":[null],"c":[1,null]})"), 1);
  // missing_paths is capped too. The source has three missing entries ("a", the all-null "b", and
  // the null tail "c[-1]"), and cap 1 keeps only "a".
  EXPECT_EQ(texts(missing["missing_paths"]), std::vector<std::string>{"a"});
  // The disclosure code appears once, however many values are missing.
  EXPECT_EQ(texts(missing["required_disclosure_codes"]), std::vector<std::string>{"missing_not_zero"});
}

// Covers all the flattening rules at once. A period list is kept whole, null values stay as
// evidence, a scalar series reduces to its last value, and an all-null list becomes one item
// marked all_values_missing.
TEST(BuildProofpact, EvidenceAndMissingPathsOfAQueryResult) {
  const Json source = J(R"({
      "row_count": 2,
      "request": {"period": ["2024-05-01", "2024-05-31"], "date_range": ["a", "b"]},
      "data": {"rows": [{"shop": "A", "sales": 12.50, "pct_change": null},
                        {"shop": "B", "sales": null, "pct_change": -0.125}]},
      "trend": [3, 4, null],
      "empty_period": [null, null]})");
  // row_count, period, pct_ and [-1] paths are required evidence. request.date_range and
  // data.rows[*].shop/sales are not, and neither is `data.rows[*].sales`. empty_period qualifies
  // through its "period" marker even though every value is missing.
  const Json contract = build_proofpact(source);
  EXPECT_EQ(write_json(contract["required_evidence"]),
            R"([{"path":"row_count","value":2},)"
            R"({"path":"request.period","value":["2024-05-01","2024-05-31"]},)"
            R"({"path":"data.rows[0].pct_change","value":null},)"
            R"({"path":"data.rows[1].pct_change","value":-0.125},)"
            R"({"path":"trend[-1]","value":null},)"
            R"({"path":"empty_period","value":null,"all_values_missing":true}])");
  // Missing paths are collected separately from the required-evidence filter. data.rows[1].sales
  // is listed although it is not evidence, while date_range and shop never appear.
  EXPECT_EQ(texts(contract["missing_paths"]),
            (std::vector<std::string>{"data.rows[0].pct_change", "data.rows[1].sales", "trend[-1]",
                                      "empty_period"}));
}

// The builder reads the source in one pass; it must agree with the flattened list read item by
// item, the cap applied afterwards.
TEST(BuildProofpact, AgreesWithTheFlattenedList) {
  // Each source exercises an edge: nested lists, dotted keys, the empty key, a freshness_status
  // held in a list, and a false total_count.
  const char* sources[] = {
      R"({"a":[null,null],"period":[1,{"x":2}],"rows":[{"pct_a":null,"b":[1,null]},{"pct_a":2,"b":[]}],
          "meta":{"status":"s","freshness_status":["partial"],"row_count":0}})",
      R"({"x.status":"owner_confirmation_required","status":"ok","Dataset":{"k":[null]},"t":[[1],[null]]})",
      R"({"":{"row_count":null,"latest_v":1},"filters":["a",null],"total_count":false})",
  };
  for (const char* text : sources) {
    SCOPED_TRACE(text);
    const Json source = J(text);
    // The reference model: flatten once, then walk the items in order, applying the two filters
    // with the same cap each.
    const Json flattened = detail::_flatten(source);
    for (std::int64_t cap : {1, 2, 24}) {
      Json required = Json::array();
      Json missing = Json::array();
      for (const Json& item : flattened) {
        // Required evidence keeps only items that pass _is_required_evidence, stopping at `cap`
        // items.
        if (detail::_is_required_evidence(item) && required.size() < static_cast<std::size_t>(cap)) {
          required.push_back(item);
        }
        // An item counts as missing when it is marked all_values_missing or its value is null. It
        // is capped independently of the required list.
        if ((item.contains("all_values_missing") || item["value"].is_null()) &&
            missing.size() < static_cast<std::size_t>(cap)) {
          missing.push_back(item["path"]);
        }
      }
      const Json contract = build_proofpact(source, cap);
      EXPECT_EQ(contract["required_evidence"], required);
      EXPECT_EQ(contract["missing_paths"], missing);
      // Freshness is the first item whose path ends in freshness_status. Anything but a string
      // gives "", which is why the list in the first source yields "".
      const Json freshness = detail::_value_for_path(flattened, "freshness_status");
      EXPECT_EQ(contract["freshness_status"], freshness.is_string() ? freshness : Json(""));
    }
  }
}

// One signal scenario: a source and the codes and freshness text it must produce.
struct SignalCase {
  const char* name;
  const char* source;
  std::vector<std::string> disclosures;
  std::vector<std::string> forbidden;  // after "causal_reason_without_evidence"
  // Expected freshness_status text copied into the contract, or "" when none is found.
  const char* freshness;
};

// Each case maps signals in the source to disclosure and forbidden codes. Zero detection treats 0,
// 0.0 and false as zero but not "0". The first matching path in source order decides. Freshness
// and currency words match case-sensitively, and a dotted key matches by its last segment.
TEST(BuildProofpact, SignalsToDisclosuresAndForbiddenInferences) {
  const SignalCase cases[] = {
      {"nothing to disclose", R"({"row_count":3,"status":"ok"})", {}, {}, ""},
      {"missing value", R"({"v":null})", {"missing_not_zero"}, {"requested_period_is_zero"}, ""},
      {"zero rows", R"({"row_count":0})", {"zero_rows_not_business_zero"}, {"business_value_is_zero"}, ""},
      {"zero total beside rows",
       R"({"row_count":5,"total_count":0})",
       {"zero_rows_not_business_zero"},
       {"business_value_is_zero"},
       ""},
      {"real zero total",
       R"({"total_count":0.0})",
       {"zero_rows_not_business_zero"},
       {"business_value_is_zero"},
       ""},
      {"false counts as zero",
       R"({"row_count":false})",
       {"zero_rows_not_business_zero"},
       {"business_value_is_zero"},
       ""},
      {"text zero is not zero", R"({"row_count":"0"})", {}, {}, ""},
      {"null count is missing, not zero",
       R"({"row_count":null})",
       {"missing_not_zero"},
       {"requested_period_is_zero"},
       ""},
      {"first row_count in source order wins", R"({"meta":{"row_count":4},"row_count":0})", {}, {}, ""},
      {"partial freshness",
       R"({"freshness_status":"partial"})",
       {"freshness_uncertain"},
       {"business_drop_confirmed"},
       "partial"},
      {"freshness words are case-sensitive", R"({"freshness_status":"PARTIAL"})", {}, {}, "PARTIAL"},
      {"nested freshness is found",
       R"({"meta":{"freshness_status":"suspected_gap"}})",
       {"freshness_uncertain"},
       {"business_drop_confirmed"},
       "suspected_gap"},
      {"freshness as a list is not found", R"({"freshness_status":["partial"]})", {}, {}, ""},
      {"empty freshness", R"({"freshness_status":0})", {}, {}, ""},
      {"latest available period",
       R"({"freshness_status":"monthly_data_available_through_2024-05"})",
       {"latest_available_period"},
       {},
       "monthly_data_available_through_2024-05"},
      {"latest period that also lags",
       R"({"freshness_status":"monthly_data_available_through_2024-05_lagged"})",
       {"freshness_uncertain", "latest_available_period"},
       {"business_drop_confirmed"},
       "monthly_data_available_through_2024-05_lagged"},
      {"undeclared currency",
       R"({"currency_metadata_status":"not_explicitly_declared"})",
       {"currency_not_declared"},
       {},
       ""},
      {"currency status in another case",
       R"({"currency_metadata_status":"Not_Explicitly_Declared"})",
       {},
       {},
       ""},
      {"owner confirmation",
       R"({"status":"owner_confirmation_required"})",
       {"owner_confirmation_required"},
       {"datasets_directly_mergeable"},
       ""},
      {"keys are not escaped: a dotted key reads as its last segment",
       R"({"note.status":"owner_confirmation_required"})",
       {"owner_confirmation_required"},
       {"datasets_directly_mergeable"},
       ""},
      {"an earlier status hides the owner status",
       R"({"data":{"status":"ok"},"status":"owner_confirmation_required"})",
       {},
       {},
       ""},
      {"every signal",
       R"({"status":"owner_confirmation_required","currency_metadata_status":"not_explicitly_declared",
           "meta":{"freshness_status":"monthly_data_available_through_2024-05 partial"},
           "row_count":0,"rows":[{"v":null}]})",
       {"missing_not_zero", "zero_rows_not_business_zero", "freshness_uncertain", "latest_available_period",
        "currency_not_declared", "owner_confirmation_required"},
       {"requested_period_is_zero", "business_value_is_zero", "business_drop_confirmed",
        "datasets_directly_mergeable"},
       "monthly_data_available_through_2024-05 partial"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json contract = build_proofpact(J(c.source));
    EXPECT_EQ(texts(contract["required_disclosure_codes"]), c.disclosures);
    // The contract's forbidden list always opens with causal_reason_without_evidence, so the
    // expected list is that code followed by the case's own codes.
    std::vector<std::string> forbidden{"causal_reason_without_evidence"};
    forbidden.insert(forbidden.end(), c.forbidden.begin(), c.forbidden.end());
    EXPECT_EQ(texts(contract["forbidden_inference_codes"]), forbidden);
    EXPECT_EQ(contract["freshness_status"], c.freshness);

    // Each text follows its code.
    ASSERT_EQ(contract["required_disclosures_zh"].size(), c.disclosures.size());
    // Each disclosure text must be the message table's entry for the code at the same index, so
    // codes and texts stay parallel.
    for (std::size_t i = 0; i < c.disclosures.size(); ++i) {
      const auto entry = std::find_if(DISCLOSURE_MESSAGES.begin(), DISCLOSURE_MESSAGES.end(),
                                      [&](const CodeMessage& m) { return m.first == c.disclosures[i]; });
      ASSERT_NE(entry, DISCLOSURE_MESSAGES.end());
      EXPECT_EQ(contract["required_disclosures_zh"][i], std::string(entry->second));
    }
    ASSERT_EQ(contract["forbidden_inferences_zh"].size(), forbidden.size());
    // Forbidden texts are checked the same way, including the always-present first entry.
    for (std::size_t i = 0; i < forbidden.size(); ++i) {
      const auto entry = std::find_if(FORBIDDEN_MESSAGES.begin(), FORBIDDEN_MESSAGES.end(),
                                      [&](const CodeMessage& m) { return m.first == forbidden[i]; });
      ASSERT_NE(entry, FORBIDDEN_MESSAGES.end());
      EXPECT_EQ(contract["forbidden_inferences_zh"][i], std::string(entry->second));
    }
  }
}

// Pins every message text in full. The disclosure order is fixed by the builder, not by the
// source: "status" comes first in the source, but its owner-confirmation text comes last.
TEST(BuildProofpact, EveryTextOfTheSignals) {
  const Json contract = build_proofpact(J(R"({"status":"owner_confirmation_required",
      "currency_metadata_status":"not_explicitly_declared",
      "freshness_status":"monthly_data_available_through_2024-05_lagged","total_count":0,"v":[null]})"));
  EXPECT_EQ(texts(contract["required_disclosures_zh"]),
            (std::vector<std::string>{
                "空值或缺失值不等于业务值为零。", "零行只表示没有返回记录，不能据此判断业务值为零。",
                "数据新鲜度可能不完整或存在延迟，相关结论需要谨慎。",
                "请求周期尚无完整数据，只能说明最近可用周期。", "结果未明确声明币种，不得推断具体货币。",
                "跨数据集口径需要数据负责人确认。"}));
  EXPECT_EQ(texts(contract["forbidden_inferences_zh"]),
            (std::vector<std::string>{"没有外部证据时不得断言业务原因。", "不得把请求周期的缺失值表述为零。",
                                      "不得把零行表述为业务值为零。", "不得把末日异常断言为真实业务下降。",
                                      "未经数据负责人确认，不能直接合并或混用数据集。"}));
}

// A caller's name is trimmed of white space, including the ideographic space. When nothing is
// left, the name falls back to the source's distinct dataset_* texts joined by "、", so the
// repeated "A" appears once.
TEST(BuildProofpact, DatasetNameFromTheCallerOrTheSource) {
  const Json source = J(R"({"dataset_a":"A","dataset_b":"B","dataset_c":"A"})");
  const struct {
    const char* given;
    const char* name;
  } cases[] = {
      {"  店铺销售 \u3000", "店铺销售"},
      {"", "A、B"},
      {" \t\u3000\n", "A、B"},
      {"\u200b", "\u200b"},  // a zero-width space is no white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(build_proofpact(source, {.dataset_name_zh = c.given})["dataset_name_zh"], c.name);
  }
  // A blank caller name and a source with no dataset keys give an empty name.
  EXPECT_EQ(build_proofpact(J(R"({"rows":[]})"), {.dataset_name_zh = " "})["dataset_name_zh"], "");
}

// Pads the dataset name so that the contract's compact JSON takes `bytes` bytes, counting
// three bytes for each Chinese character and the escapes a quote needs.
std::string name_for_size(const Json& source, std::size_t bytes) {
  // The name `"` serializes as two bytes (`\"`) inside its two quote marks. Subtracting 2 leaves
  // `base` as the size of the contract with an empty name.
  const std::size_t base = write_json(build_proofpact(source, {.dataset_name_zh = "\""})).size() - 2;
  std::string name = "\"";
  // The name starts with that same quote, costing 2 more bytes. For example, if 8 bytes remain,
  // the loop adds two three-byte characters and then two "x".
  std::size_t left = bytes - base - 2;
  for (; left >= 3; left -= 3) name += "销";
  name.append(left, 'x');
  return name;
}

TEST(BuildProofpact, ByteLimitOnTheCompactForm) {
  const Json source = J(R"({"row_count":0,"data":{"rows":[{"商品":"耳机","pct_sales":0.5}]}})");
  // The padded name makes the compact contract exactly MAX_OUTPUT_BYTES long.
  const std::string fits = name_for_size(source, MAX_OUTPUT_BYTES);
  const Json contract = build_proofpact(source, {.dataset_name_zh = fits});
  EXPECT_EQ(write_json(contract).size(), MAX_OUTPUT_BYTES);
  // compact_json_size must agree with the length of write_json's output.
  EXPECT_EQ(compact_json_size(contract), MAX_OUTPUT_BYTES);

  // One byte over the limit is refused outright.
  expect_error<RuntimeError>([&] { build_proofpact(source, {.dataset_name_zh = fits + "x"}); },
                             "proofpact_output_too_large");
}

// 400 ratio_ items fit under the default cap of 24. With cap 400 the output exceeds the byte limit
// and is rejected instead of being trimmed to fit.
TEST(BuildProofpact, TooLargeIsRefusedNeverCut) {
  const Json source = numbered_items(400, "ratio_");
  EXPECT_EQ(build_proofpact(source)["required_evidence"].size(), 24u);
  expect_error<RuntimeError>([&] { build_proofpact(source, 400); }, "proofpact_output_too_large");
}

// 600 nested records exceed the 512-level limit. 20000 wide rows pass because only depth is
// bounded.
TEST(BuildProofpact, DeepSourcesRaiseAndShallowLargeOnesPass) {
  Json deep = 1;
  for (int i = 0; i < 600; ++i) {
    Json outer = Json::object();
    outer["a"] = std::move(deep);
    deep = std::move(outer);
  }
  expect_error<RuntimeError>([&] { build_proofpact(deep); }, "evidence_source_too_deep");

  Json rows = Json::array();
  // Each row's pct_sales is both required evidence and missing, while sales is neither. Both lists
  // therefore stop at 24, the last being rows[23].pct_sales.
  for (int i = 0; i < 20000; ++i) rows.push_back(Json{{"sales", i}, {"pct_sales", nullptr}});
  Json source = Json::object();
  source["rows"] = std::move(rows);
  const Json contract = build_proofpact(source);
  EXPECT_EQ(contract["required_evidence"].size(), 24u);
  EXPECT_EQ(contract["missing_paths"].size(), 24u);
  EXPECT_EQ(contract["missing_paths"][23], "rows[23].pct_sales");
}

}  // namespace
}  // namespace tessaro::proofpact
