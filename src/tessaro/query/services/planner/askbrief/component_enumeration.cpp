// The values the account may use for a component field, through the host's enumeration, and
// the reverse lookup that finds those values in a request that does not name their field.

#include "tessaro/common/errors.h"
#include "tessaro/common/secrets.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"

#include <cxxabi.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <forward_list>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaro::askbrief::detail {

namespace {

constexpr std::size_t MAX_SUMMARY_CHARS = 200;

// The host language's kind name of a failure.
std::string kind_and_message(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  } catch (const std::bad_alloc& e) {
    return std::string("MemoryError: ") + e.what();
  } catch (const std::out_of_range& e) {
    return std::string("IndexError: ") + e.what();
  } catch (const std::invalid_argument& e) {
    return std::string("ValueError: ") + e.what();
  } catch (const std::runtime_error& e) {
    return std::string("RuntimeError: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("Exception: ") + e.what();
  } catch (...) {
    return "Exception: ";
  }
}

// What a byte may be in a plain value: an ASCII character that NFKC, case folding and the
// trimming of white space leave alone wherever it stands (all but capitals, white space and
// the controls among it), the first byte of a CJK ideograph, or neither. A value with inner
// blanks is only sent down the long road; what it comes to is the same.
enum PlainByte : std::uint8_t { KEPT_ASCII, IDEOGRAPH_LEAD, NOT_PLAIN };
constexpr std::array<PlainByte, 0x100> PLAIN_BYTES = [] {
  std::array<PlainByte, 0x100> kinds{};
  for (unsigned b = 0; b < 0x100; ++b) {
    const bool kept = b >= 0x21 && b < 0x80 && (b < 'A' || b > 'Z');
    // U+3400 is E3 90 80 and U+9FFF is E9 BF BF.
    kinds[b] = kept ? KEPT_ASCII : b >= 0xE3 && b <= 0xE9 ? IDEOGRAPH_LEAD : NOT_PLAIN;
  }
  return kinds;
}();

// Whether eight ASCII bytes are all kept: none below '!' and none from 'A' to 'Z'. Adding
// to bytes below 0x80 never carries from one into the next, so each sum's high bit tells
// its own byte's side of the bound.
bool kept_ascii_word(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t high = 0x80 * ones;
  if ((word & high) != 0) return false;
  const std::uint64_t from_bang = word + (0x80 - '!') * ones;
  const std::uint64_t from_a = word + (0x80 - 'A') * ones;
  const std::uint64_t past_z = word + (0x80 - 'Z' - 1) * ones;
  return (from_bang & high) == high && (from_a & ~past_z & high) == 0;
}

// Whether `value` is made only of kept ASCII and CJK ideographs (U+3400 to U+9FFF): then it
// is valid UTF-8, has no white space to trim, and NFKC and case folding leave it as it is.
// Most enumerated values are, and one scan of a table tells it.
bool is_plain(std::string_view value) {
  const auto* s = reinterpret_cast<const unsigned char*>(value.data());
  const auto* const end = s + value.size();
  // Values mostly begin with a run of ASCII: eight bytes at a time while it lasts.
  for (std::uint64_t word; end - s >= 8; s += 8) {
    std::memcpy(&word, s, sizeof word);
    if (!kept_ascii_word(word)) break;
  }
  while (s != end) {
    const PlainByte kind = PLAIN_BYTES[*s];
    if (kind == KEPT_ASCII) {
      ++s;
      continue;
    }
    if (kind != IDEOGRAPH_LEAD || end - s < 3) return false;
    if ((s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80 || (s[0] == 0xE3 && s[1] < 0x90)) return false;
    s += 3;
  }
  return true;
}

// Whether `normalize` leaves a value as it is, told without running it; `plain` is whether
// the value is plain. A department key ending in 部 may have its numerals rewritten.
bool unchanged_by(ValueNormalizer normalize, std::string_view value, bool plain) {
  if (normalize == &_normalize_component_value) return plain;
  return normalize == &_normalize_department_value && plain && !value.ends_with("部");
}

// Whether a text begins or ends with white space: only then does it need trimming.
bool has_outer_space(std::string_view text) {
  if (text.empty()) return false;
  const auto first = static_cast<unsigned char>(text.front());
  const auto last = static_cast<unsigned char>(text.back());
  if (first < 0x80 && last < 0x80) return is_space(first) || is_space(last);
  return strip(text).size() != text.size();
}

// Whether any item of a list is itself a list or a record: only then can it nest too deep.
bool has_structured_item(const Json::array_t& items) {
  return std::any_of(items.begin(), items.end(), [](const Json& item) { return item.is_structured(); });
}

// Reads an enumeration result into `entry`: its values as views into the result's own texts,
// which the entry keeps, each marked plain when it needs no normalisation. Nothing is copied
// or freed here: the host's lists are freed once, with the entry. Repeats stay, for whatever
// is taken from the values is freed of them; so one scan per value is all the reading costs.
// Of a list longer than `most`, only the first `most` items are read, as if the host had kept
// to the limit.
void read_values(Json result, std::size_t most, EnumCacheEntry& entry) {
  if (result.is_null()) return;
  if (result.is_array() && result.size() > most) {
    Json::array_t& items = result.get_ref<Json::array_t&>();
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(most), items.end());
  }
  if (!result.is_array() || has_structured_item(result.get_ref<const Json::array_t&>())) {
    require_json_depth(result, "enum_values");
  }
  if (!result.is_array()) throw TypeError("enum_values_must_be_list");
  // The entry owns the answer before any view into it is taken.
  entry.answer = std::make_unique<const Json::array_t>(std::move(result.get_ref<Json::array_t&>()));
  entry.values.reserve(entry.answer->size());
  entry.plain.reserve(entry.answer->size());
  for (const Json& item : *entry.answer) {
    if (item.is_null()) continue;
    std::string_view text;
    if (item.is_string()) {
      text = item.get_ref<const std::string&>();
      if (!text.empty() && is_plain(text)) {
        entry.values.push_back(text);
        entry.plain.push_back(true);
        continue;
      }
      if (!is_valid_utf8(text)) throw ValueError("enum_values_must_be_valid_utf8");
    } else {
      try {
        text = entry.texts.emplace_front(text_form(item));
      } catch (const ValueError&) {
        throw ValueError("enum_values_must_be_valid_utf8");
      }
    }
    if (has_outer_space(text)) text = entry.texts.emplace_front(strip(text));
    if (text.empty()) continue;
    entry.plain.push_back(is_plain(text));
    entry.values.push_back(text);
  }
}

}  // namespace

std::vector<std::string> enumerated_values(Json result) {
  EnumCacheEntry entry;
  read_values(std::move(result), std::numeric_limits<std::size_t>::max(), entry);
  return _deduplicate(entry.values);
}

namespace {

using TermSet = std::set<std::string, std::less<>>;

std::shared_ptr<const TermSet> build_generic_terms(const Json& rules) {
  auto terms = std::make_shared<TermSet>();
  const auto collect = [&](const Json* list) {
    if (list == nullptr || !list->is_array()) return;
    for (const Json& term : *list) {
      if (!term.is_string()) continue;
      std::string normalized = _normalize_component_value(term.get_ref<const std::string&>());
      if (!normalized.empty()) terms->insert(std::move(normalized));
    }
  };
  const auto section = [&](std::string_view key) -> const Json* {
    if (!rules.is_object()) return nullptr;
    const auto it = rules.find(std::string(key));
    return it != rules.end() && it->is_object() ? &*it : nullptr;
  };
  if (const Json* slots = section("slots")) {
    for (const Json& slot : *slots) {
      if (!slot.is_object()) continue;
      for (const Json& value : slot) {
        if (value.is_object()) collect(value.contains("terms") ? &value["terms"] : nullptr);
      }
    }
  }
  if (const Json* fields = section("filter_fields")) {
    for (const Json& names : *fields) collect(&names);
  }
  if (const Json* domains = section("domains")) {
    for (const Json& domain : *domains) {
      if (domain.is_object()) collect(domain.contains("terms") ? &domain["terms"] : nullptr);
    }
  }
  return terms;
}

// The generic words of the rules document read now. The document is read at every call; the
// words are worked out again only when its text changed.
std::shared_ptr<const TermSet> shared_generic_terms() {
  std::shared_ptr<const Json> rules;
  try {
    rules = shared_rules_resource();
  } catch (const OsError&) {
    return std::make_shared<const TermSet>();
  } catch (const ValueError&) {
    return std::make_shared<const TermSet>();
  }
  static std::mutex mutex;
  static std::shared_ptr<const Json> last_rules;
  static std::shared_ptr<const TermSet> last_terms;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (last_rules == rules) return last_terms;
  }
  auto terms = build_generic_terms(*rules);
  const std::lock_guard<std::mutex> lock(mutex);
  last_rules = rules;
  last_terms = terms;
  return terms;
}

}  // namespace

// Error messages of a host are written for its logs and may carry a connection string or a
// token. The summary reaches the user, so credentials are masked before it is cut.
std::string enum_error_summary(std::exception_ptr error) {
  std::u32string summary = to_u32(mask_secrets(kind_and_message(std::move(error))));
  if (summary.size() > MAX_SUMMARY_CHARS) summary.resize(MAX_SUMMARY_CHARS);
  return to_utf8(summary);
}

EnumCacheEntry _enumerate_component(const EnumFn& enum_fn, const Json& component_table_id,
                                    std::string_view field_name) {
  EnumCacheEntry entry;
  if (!enum_fn || component_table_id.is_null() || component_table_id == "" || field_name.empty())
    return entry;
  Json result;
  try {
    result = enum_fn(component_table_id, std::string(field_name), COMPONENT_ENUM_LIMIT);
  } catch (const abi::__forced_unwind&) {
    throw;  // a cancelled thread must go on unwinding
  } catch (...) {
    // Whatever went wrong, the field has no values to filter on, and the caller blocks
    // rather than widen the query to every value.
    entry.errors.push_back(enum_error_summary(std::current_exception()));
    return entry;
  }
  read_values(std::move(result), COMPONENT_ENUM_LIMIT, entry);
  return entry;
}

std::vector<std::string> _auto_enum_component_values(const EnumFn& enum_fn, const Json& component_table_id,
                                                     std::string_view field_name,
                                                     std::vector<std::string>* errors) {
  const EnumCacheEntry entry = _enumerate_component(enum_fn, component_table_id, field_name);
  if (errors != nullptr) errors->insert(errors->end(), entry.errors.begin(), entry.errors.end());
  return _deduplicate(entry.values);
}

std::set<std::string> _generic_slot_terms() {
  const std::shared_ptr<const TermSet> terms = shared_generic_terms();
  return {terms->begin(), terms->end()};
}

std::string_view normalized_value(const EnumCacheEntry& entry, std::size_t index, ValueNormalizer normalize,
                                  std::string& scratch) {
  const std::string_view value = entry.values[index];
  const bool plain = index < entry.plain.size() ? entry.plain[index] : is_plain(value);
  if (unchanged_by(normalize, value, plain)) return value;
  scratch = normalize(value);
  return scratch;
}

ReverseLookup reverse_lookup(std::string_view query, const EnumCacheEntry& entry, ValueNormalizer normalize) {
  const std::string request = normalize(query);
  const std::shared_ptr<const TermSet> generic = shared_generic_terms();
  std::vector<std::string_view> exact;
  std::vector<std::string_view> base;
  std::string scratch;
  for (std::size_t i = 0; i < entry.values.size(); ++i) {
    const std::string_view value = normalized_value(entry, i, normalize, scratch);
    if (value.empty()) continue;
    if (request.find(value) != std::string::npos) {
      exact.push_back(entry.values[i]);
      continue;
    }
    if (!exact.empty()) continue;  // base hits only count when there is no exact one
    const std::string_view part = value.substr(0, value.find('-'));
    if (part.size() == value.size() || request.find(part) == std::string::npos || cp_length(part) < 2)
      continue;
    if (generic->find(part) == generic->end()) base.push_back(entry.values[i]);
  }
  if (!exact.empty()) return {_deduplicate(exact), "exact"};
  if (!base.empty()) return {_deduplicate(base), "base"};
  return {};
}

ReverseLookup _reverse_lookup_component_matches(std::string_view query,
                                                const std::vector<std::string>& values,
                                                ValueNormalizer normalize) {
  EnumCacheEntry entry;
  entry.values.assign(values.begin(), values.end());
  return reverse_lookup(query, entry, normalize);
}

std::vector<std::string> _reverse_lookup_component_values(std::string_view query,
                                                          const std::vector<std::string>& values,
                                                          ValueNormalizer normalize) {
  return _reverse_lookup_component_matches(query, values, normalize).candidates;
}

std::string _shared_prefix(const std::vector<std::string>& values) {
  if (values.empty()) return {};
  std::u32string prefix = to_u32(values.front());
  for (std::size_t i = 1; i < values.size() && !prefix.empty(); ++i) {
    const std::u32string value = to_u32(values[i]);
    while (!prefix.empty() && !value.starts_with(prefix)) prefix.pop_back();
  }
  while (!prefix.empty() && (prefix.back() == U'-' || prefix.back() == U'_' || prefix.back() == U' ')) {
    prefix.pop_back();
  }
  return prefix.empty() ? values.front() : to_utf8(prefix);
}

}  // namespace tessaro::askbrief::detail
