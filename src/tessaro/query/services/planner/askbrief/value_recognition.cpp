// Finding the value a request names for a component field (its own recogniser, the label
// form, or the field's code shape), the values already taken, and product identifiers.
// What is found here is only a candidate: it still has to equal an authorised value.

#include "tessaro/common/regex.h"
#include "tessaro/common/text.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tessaro::askbrief::detail {

namespace {

// The label form's pieces after the escaped label: the copula (required, so that naming a
// dimension, as in 渠道和ASIN, is no filter value), the value, as short as a boundary after it
// allows, and that boundary.
constexpr std::string_view LABEL_COPULA = "\\s*(?:为|是|=|＝|：|:|等于)\\s*";
constexpr std::string_view LABEL_VALUE = "([\\u4e00-\\u9fffA-Za-z0-9_\\-\\.]{2,40}?)";
constexpr std::string_view LABEL_BOUNDARY = "(?=的|地|，|,|。|；|;|、|/|\\s|和|与|或|下|里|中|所有|全部|$)";

const Regex& label_pattern(std::string_view term) {
  // By term, so that a call does not build the pattern text again for every label.
  static std::mutex mutex;
  static std::map<std::string, const Regex*, std::less<>> by_term;
  const std::lock_guard<std::mutex> lock(mutex);
  if (const auto it = by_term.find(term); it != by_term.end()) return *it->second;
  std::string pattern = escape_regex(term);
  pattern += LABEL_COPULA;
  pattern += LABEL_VALUE;
  pattern += LABEL_BOUNDARY;
  const Regex& compiled = cached_regex(pattern, Regex::ignorecase);
  by_term.emplace(std::string(term), &compiled);
  return compiled;
}

bool inside_a_consumed_value(std::string_view value, const ConsumedValues& consumed) {
  return std::any_of(consumed.begin(), consumed.end(),
                     [&](const std::string& taken) { return taken.find(value) != std::string::npos; });
}

const Regex& asin_b_shape() {
  static const Regex re("B[0-9A-Z]{9}");
  return re;
}

// The host language's character tests: a digit has a decimal or digit numeric type, a letter
// is of a letter category, and letters, digits and other numerals are alphanumeric.
bool is_digit_char(char32_t cp) {
  const auto type = u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE);
  return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}
bool is_alpha_char(char32_t cp) { return u_isalpha(static_cast<UChar32>(cp)) != 0; }
bool is_alnum_char(char32_t cp) {
  return is_alpha_char(cp) || u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

std::string _normalize_component_value(std::string_view value) {
  // normalize_text folds case before it trims; nothing folds into or out of white space, so
  // that is the same as trimming first.
  return normalize_text(value);
}

LabeledValue labeled_value_match(std::u32string_view query, std::span<const std::string_view> label_terms) {
  // Longest first, in their given order among equal lengths. A field has a handful of
  // terms, ordered here by insertion and without allocating.
  constexpr std::size_t few = 8;
  std::array<std::string_view, few> few_terms;
  std::vector<std::string_view> many_terms;
  std::span<std::string_view> terms = few_terms;
  if (label_terms.size() <= few) {
    std::copy(label_terms.begin(), label_terms.end(), few_terms.begin());
    terms = terms.first(label_terms.size());
  } else {
    many_terms.assign(label_terms.begin(), label_terms.end());
    terms = many_terms;
  }
  for (std::size_t i = 1; i < terms.size(); ++i) {
    for (std::size_t j = i; j > 0 && cp_length(terms[j - 1]) < cp_length(terms[j]); --j) {
      std::swap(terms[j - 1], terms[j]);
    }
  }
  for (std::string_view term : terms) {
    const auto match = label_pattern(term).search(query);
    if (!match) continue;
    return {.value = to_utf8(strip(match->view(1))),
            .listed = VALUE_SEPARATOR().match(query, match->end(1)).has_value()};
  }
  return {};
}

LabeledValue _labeled_value_match(std::string_view query, std::span<const std::string_view> label_terms) {
  return labeled_value_match(to_u32(query), label_terms);
}

std::string _extract_labeled_value(std::string_view query, std::span<const std::string_view> label_terms) {
  return _labeled_value_match(query, label_terms).value;
}

std::string _extract_patterned_value(std::string_view query, std::string_view pattern) {
  const std::u32string text = to_u32(nfkc(query));
  const auto match = cached_regex(pattern).search(text);
  return match ? to_utf8(strip(match->view())) : std::string();
}

std::optional<std::string> _spec_extract(const EnumComponentSpec& spec, std::string_view query,
                                         const SpecExtractOptions& options) {
  if (spec.extract != nullptr) return spec.extract(query);
  std::string labeled =
      options.labeled != nullptr ? options.labeled->value : _extract_labeled_value(query, spec.label_terms);
  if (!labeled.empty()) return labeled;
  if (options.labeled_only || spec.value_pattern.empty()) return std::string();

  // Every match in turn, not only the leftmost: a date the time window used, or a fragment
  // of a product identifier, must not hide a code named after it.
  const std::u32string text = to_u32(nfkc(query));
  std::optional<std::string> found;
  cached_regex(spec.value_pattern).scan(text, [&](const Match& match) {
    std::string value = to_utf8(strip(match.view()));
    const std::string normalized = _normalize_component_value(value);
    if (!normalized.empty() && options.consumed != nullptr && inside_a_consumed_value(normalized, *options.consumed)) {
      return true;
    }
    found = std::move(value);
    return false;
  });
  return found.value_or(std::string());
}

bool _value_already_consumed(std::string_view value, const ConsumedValues& consumed) {
  if (value.empty()) return true;
  const std::string_view base = value.substr(0, value.find('-'));
  return std::any_of(consumed.begin(), consumed.end(), [&](const std::string& taken) {
    return taken.find(value) != std::string::npos || taken == base;
  });
}

std::vector<std::string> _extract_asin_values(std::string_view query) {
  const std::u32string text = to_u32(nfkc(query));
  std::vector<std::string> found;
  ASIN_TOKEN_RE().scan(text, [&](const Match& match) {
    std::string token = match.str();
    if (_is_asin_like(token)) found.push_back(ascii_upper(token));
    return true;
  });
  return _deduplicate(found);
}

bool _is_asin_like(std::string_view token) {
  const std::u32string upper = to_u32(to_upper(token));
  if (asin_b_shape().fullmatch(upper)) return true;
  if (!upper.empty() && std::all_of(upper.begin(), upper.end(), is_digit_char)) return true;
  return upper.size() == 10 && std::all_of(upper.begin(), upper.end(), is_alnum_char) &&
         std::any_of(upper.begin(), upper.end(), is_digit_char) && std::any_of(upper.begin(), upper.end(), is_alpha_char);
}

}  // namespace tessaro::askbrief::detail
