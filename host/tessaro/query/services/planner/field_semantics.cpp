/*
 * Matches text against a fixed table of canonical business fields, each listed with the words that
 * name it. requested_canonical_fields scans a query for any word of each field.
 * metric_term_is_covered compares one metric with a card's terms, either directly or through a
 * field of which both are exact words. The table is built once on first use and only read
 * afterwards.
 */
#include "tessaro/query/services/planner/field_semantics.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/text.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace tessaro::host {
namespace {

struct CanonicalField {
  const char* field_name;
  std::vector<const char*> words;
};

// Words are written in their normalised form (NFKC, case-folded).
const std::vector<CanonicalField>& canonical_fields() {
  // A function-local static is initialised once, even under concurrent first calls, so every
  // caller shares one table.
  static const std::vector<CanonicalField> table = {
      {"sales_amount", {"销售额", "销售金额", "营业额", "成交额", "gmv", "revenue"}},
      {"sales_qty", {"销量", "销售数量", "售出件数", "卖了多少件", "units sold"}},
      {"order_count", {"订单量", "订单数", "单量", "orders"}},
      {"refund_rate", {"退款率", "退货率", "refund rate"}},
      {"conversion_rate", {"转化率", "cvr", "conversion rate"}},
      {"ad_spend", {"广告花费", "广告费", "广告支出", "推广费", "ad spend", "spend"}},
      {"acos", {"acos", "广告销售成本比"}},
      {"roas", {"roas", "投入产出比"}},
      {"impressions", {"曝光量", "曝光", "展示量", "impressions"}},
      {"clicks", {"点击量", "点击数", "clicks"}},
      {"gross_profit", {"毛利润", "毛利额", "gross profit"}},
      {"net_profit", {"净利润", "净利", "net profit"}},
      {"fba_available_qty", {"可售库存", "fba库存", "可用库存", "available inventory"}},
  };
  return table;
}

// Plain containment for words with any non-ASCII character; whole-word containment for
// ASCII words, so that "spend" does not fire inside "overspending".
bool word_occurs(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  if (!is_ascii(word)) return text.find(word) != std::string_view::npos;
  return contains_standalone(text, word);
}

std::set<std::string> canonical_fields_of(std::string_view text) {
  std::set<std::string> names;
  for (const auto& entry : canonical_fields()) {
    for (const char* word : entry.words) {
      if (word_occurs(text, word)) {
        // One hit per field is enough, and the break skips its remaining words; a query naming
        // both "gmv" and "revenue" yields sales_amount once.
        names.insert(entry.field_name);
        break;
      }
    }
  }
  return names;
}

// The canonical fields of which `word` is exactly one of the words.
std::set<std::string> canonical_fields_named(std::string_view word) {
  std::set<std::string> names;
  for (const auto& entry : canonical_fields()) {
    for (const char* known : entry.words) {
      // Exact equality, unlike word_occurs: "ad spend" is a word of ad_spend, but "ad spend total"
      // names no field.
      if (word == known) {
        names.insert(entry.field_name);
        break;
      }
    }
  }
  return names;
}

}  // namespace

std::set<std::string> requested_canonical_fields(std::string_view normalized_query) {
  // Validated first, so the byte-level search in word_occurs never runs on malformed UTF-8.
  if (!is_valid_utf8(normalized_query)) throw ValueError("invalid_utf8");
  return canonical_fields_of(normalized_query);
}

bool metric_term_is_covered(std::string_view metric, const Json& metric_terms) {
  const std::string wanted = normalize_text(metric);
  // An empty metric or a terms value that is not an array can never be covered.
  if (wanted.empty() || !metric_terms.is_array()) return false;
  const std::set<std::string> wanted_fields = canonical_fields_named(wanted);
  for (const Json& item : metric_terms) {
    if (!item.is_string()) continue;
    const std::string term = normalize_text(item.get_ref<const std::string&>());
    if (term.empty()) continue;
    // Example: the metric "cvr" and the term "conversion rate" differ as text, but both are words
    // of conversion_rate, so the loop below reports coverage.
    if (term == wanted) return true;
    for (const std::string& name : canonical_fields_named(term)) {
      if (wanted_fields.count(name) != 0) return true;
    }
  }
  return false;
}

}  // namespace tessaro::host
