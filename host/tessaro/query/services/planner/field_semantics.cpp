#include "tessaro/query/services/planner/field_semantics.h"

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

bool is_identifier_char(char32_t cp) {
  return (cp >= U'a' && cp <= U'z') || (cp >= U'0' && cp <= U'9') || cp == U'_';
}

// Plain containment for words with any non-ASCII character; whole-word containment for
// ASCII words, so that "spend" does not fire inside "overspending".
bool word_occurs(const std::u32string& text, std::string_view word_utf8) {
  const std::u32string word = to_u32(word_utf8);
  if (word.empty()) return false;
  const bool ascii = is_ascii(word_utf8);
  for (std::size_t at = text.find(word); at != std::u32string::npos; at = text.find(word, at + 1)) {
    if (!ascii) return true;
    const std::size_t end = at + word.size();
    const bool left_free = at == 0 || !is_identifier_char(text[at - 1]);
    const bool right_free = end == text.size() || !is_identifier_char(text[end]);
    if (left_free && right_free) return true;
  }
  return false;
}

std::set<std::string> canonical_fields_of(const std::u32string& text) {
  std::set<std::string> names;
  for (const auto& entry : canonical_fields()) {
    for (const char* word : entry.words) {
      if (word_occurs(text, word)) {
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
  return canonical_fields_of(to_u32(normalized_query));
}

bool metric_term_is_covered(std::string_view metric, const Json& metric_terms) {
  const std::string wanted = normalize_text(metric);
  if (wanted.empty() || !metric_terms.is_array()) return false;
  const std::set<std::string> wanted_fields = canonical_fields_named(wanted);
  for (const Json& item : metric_terms) {
    if (!item.is_string()) continue;
    const std::string term = normalize_text(item.get_ref<const std::string&>());
    if (term.empty()) continue;
    if (term == wanted) return true;
    for (const std::string& name : canonical_fields_named(term)) {
      if (wanted_fields.count(name) != 0) return true;
    }
  }
  return false;
}

}  // namespace tessaro::host
