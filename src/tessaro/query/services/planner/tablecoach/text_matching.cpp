// Text matching and field scores: normal forms, tokens, identifiers standing alone, and the
// score of a field against the request.

#include "tessaro/query/services/planner/tablecoach/tablecoach_internal.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

namespace tessaro::tablecoach::detail {

namespace {

// Covers U+3400 to U+9FFF, the same range as CHINESE_RE, so tokens and that pattern agree on what
// a Chinese character is.
bool is_chinese_cp(char32_t cp) noexcept { return cp >= 0x3400 && cp <= 0x9fff; }

// Calls `visit` with every token of a normalised text, as views into it, repeats included.
template <typename Visit>
void scan_tokens(std::string_view normalized, Visit&& visit) {
  // Bytes are read as unsigned so that comparisons such as s[i] < 0x80 and the lead-byte range
  // hold whether or not char is signed.
  const auto* s = reinterpret_cast<const unsigned char*>(normalized.data());
  const std::size_t n = normalized.size();
  // Byte length of the character at `i` when it is Chinese (U+3400..U+9FFF), else 0.
  const auto chinese_at = [&](std::size_t i) -> std::size_t {
    // A Chinese character in this range is three UTF-8 bytes, so fewer than three bytes left at
    // `i` can never be one.
    if (i + 2 >= n) return 0;
    // Lead bytes 0xE3 to 0xE9 open the three-byte characters U+3000 to U+9FFF; the decoded code
    // point then narrows this to U+3400 and up.
    if (s[i] < 0xE3 || s[i] > 0xE9) return 0;
    const char32_t cp =
        (char32_t(s[i] & 0x0F) << 12) | (char32_t(s[i + 1] & 0x3F) << 6) | char32_t(s[i + 2] & 0x3F);
    return is_chinese_cp(cp) ? 3 : 0;
  };
  const auto is_word = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  std::size_t i = 0;
  while (i < n) {
    if (is_word(s[i])) {
      std::size_t j = i;
      while (j < n && is_word(s[j])) ++j;
      visit(normalized.substr(i, j - i));
      i = j;
    } else if (chinese_at(i) != 0) {
      std::size_t j = i;
      while (j < n && chinese_at(j) != 0) j += 3;
      // A lone character is one token; a run of n characters gives its n-1 adjacent pairs, e.g. a
      // 9-byte run of three characters visits the 6-byte pieces at offsets 0 and 3 and stops
      // because k + 3 < j fails at offset 6.
      if (j - i == 3) {
        visit(normalized.substr(i, 3));
      } else {
        for (std::size_t k = i; k + 3 < j; k += 3) visit(normalized.substr(k, 6));
      }
      i = j;
    } else if (s[i] < 0x80) {
      ++i;
    } else {
      // Skip one whole character of another kind.
      ++i;
      while (i < n && (s[i] & 0xC0) == 0x80) ++i;
    }
  }
}

// How many distinct tokens of the normalised text are in `tokens`.
std::size_t common_token_count(std::string_view normalized, const TokenSet& tokens) {
  // The hits are views into `normalized`, which outlives this function's use of them; sorting then
  // unique counts each matching token once, so a token repeated in the text still adds 1.
  std::vector<std::string_view> hits;
  scan_tokens(normalized, [&](std::string_view token) {
    if (tokens.find(token) != tokens.end()) hits.push_back(token);
  });
  std::sort(hits.begin(), hits.end());
  return static_cast<std::size_t>(std::unique(hits.begin(), hits.end()) - hits.begin());
}

// The part of a normalised label before its first opening parenthesis, trimmed.
std::string base_name(const std::string& label) {
  // Whichever opening parenthesis comes first wins, ASCII or full-width; e.g. "销售额(元)" gives
  // "销售额", and a label without one is returned whole.
  std::size_t cut = label.find('(');
  const std::size_t wide = label.find("\xEF\xBC\x88");  // U+FF08
  if (wide != std::string::npos && (cut == std::string::npos || wide < cut)) cut = wide;
  if (cut == std::string::npos) return label;
  return strip(std::string_view(label).substr(0, cut));
}

// The cap keeps every label score inside its tier: 90 + 9 = 99 stays below the identifier's 100,
// and 80 + 9 = 89 below any full-label match.
int capped_length(const std::string& text) {
  return static_cast<int>(std::min<std::size_t>(cp_length(text), 9));
}

}  // namespace

std::string _normalize_text(std::string_view text) { return normalize_text(text); }

std::string _normalize(const Json& value) {
  return value.is_string() ? _normalize_text(text_of(value)) : std::string();
}

// NFKC runs before trimming so that spaces it turns into ASCII ones are trimmed too.
std::string _normalize_case_sensitive(const Json& value) {
  if (!value.is_string()) return {};
  return strip(nfkc(text_of(value)));
}

TokenSet _tokens_text(std::string_view text) {
  const std::string normalized = _normalize_text(text);
  TokenSet tokens;
  scan_tokens(normalized, [&](std::string_view token) { tokens.emplace(token); });
  return tokens;
}

TokenSet _tokens(const Json& value) { return value.is_string() ? _tokens_text(text_of(value)) : TokenSet{}; }

bool _contains_identifier(std::string_view text, std::string_view identifier) {
  return contains_standalone(text, identifier);
}

// The primary label is always first in the list; alternates that are not texts are kept as their
// text form.
std::vector<Json> _field_labels(const Json& field) {
  std::vector<Json> labels;
  labels.push_back(member_or(field, "verbose_name", ""));
  if (const Json* alternates = find_member(field, "alt_verbose_names");
      alternates != nullptr && alternates->is_array()) {
    for (const Json& item : *alternates) labels.emplace_back(item.is_string() ? item : Json(text_form(item)));
  }
  // Dropping false-like labels here removes an absent or empty primary label, which member_or
  // gives as "".
  std::erase_if(labels, [](const Json& label) { return !truthy(label); });
  return labels;
}

// The score is 100 when the field name stands alone in the query; otherwise it is the best over
// all labels of 90 + length for a whole label found in the query, 80 + length for a base name of
// at least two characters found in it, or else the count of shared tokens. E.g. label "销售额(元)" in
// a query containing "销售额" but not "(元)" scores 80 + 3 = 83.
int _field_score(const Json& field, std::string_view normalized_query, const TokenSet& query_tokens) {
  const Json* name = find_member(field, "field_name");
  if (name != nullptr) {
    const std::string identifier = _normalize(*name);
    // An empty name never scores, so a field without a usable name falls through to its labels.
    if (!identifier.empty() && _contains_identifier(normalized_query, identifier)) return 100;
  }
  int best = 0;
  const auto score_label = [&](const std::string& label) {
    const std::string base = base_name(label);
    int candidate = 0;
    if (!label.empty() && contains_text(normalized_query, label)) {
      candidate = 90 + capped_length(label);
    } else if (cp_length(base) >= 2 && contains_text(normalized_query, base)) {
      candidate = 80 + capped_length(base);
    } else {
      // Tokens of the base only: a unit in parentheses never counts.
      candidate = static_cast<int>(common_token_count(_normalize_text(base), query_tokens));
    }
    best = std::max(best, candidate);
  };
  // The labels of _field_labels, visited without copying them.
  if (const Json* primary = find_member(field, "verbose_name"); primary != nullptr && truthy(*primary)) {
    score_label(_normalize(*primary));
  }
  if (const Json* alternates = find_member(field, "alt_verbose_names");
      alternates != nullptr && alternates->is_array()) {
    for (const Json& item : *alternates) {
      if (!item.is_string()) {
        score_label(_normalize_text(text_form(item)));
      } else if (!text_of(item).empty()) {
        score_label(_normalize_text(text_of(item)));
      }
    }
  }
  // 0 when no label shares anything with the query.
  return best;
}

bool _is_formula(const Json& field) {
  // Only the text "1" sets the flag; any one non-blank expression makes the field a formula on its
  // own.
  if (equals_text(find_member(field, "has_formula_config"), "1")) return true;
  for (const char* key : {"summary_expression", "detail_expression"}) {
    const Json* expression = find_member(field, key);
    if (expression == nullptr) continue;
    if (!expression->is_string()) return true;  // its text form ("None", digits, ...) is never blank
    if (!strip(text_of(*expression)).empty()) return true;
  }
  return false;
}

bool _is_date_field(const Json& field) {
  const Json* name = find_member(field, "field_name");
  const Json* label = find_member(field, "verbose_name");
  // The name is case-folded, so "Order_Date" and "UPDATE_TIME" both match; the label is searched
  // for the Chinese words for date and time as written.
  const std::string folded_name = name == nullptr ? std::string() : casefold(text_form(*name));
  const std::string label_text = label == nullptr ? std::string() : text_form(*label);
  return contains_text(folded_name, "date") || contains_text(folded_name, "time") ||
         contains_text(label_text, "日期") || contains_text(label_text, "时间");
}

// Only the text "1" marks a snapshot; the integer 1 or true does not.
bool _is_snapshot(const Json& field) { return equals_text(find_member(field, "snapshot_metric"), "1"); }

}  // namespace tessaro::tablecoach::detail
