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

// The ASCII characters that NFKC, case folding and the trimming of white space leave alone
// wherever they stand: all but capitals, white space and the controls among it. A value with
// inner blanks is only sent down the long road; what it comes to is the same.
constexpr std::array<bool, 0x80> KEPT_ASCII = [] {
  std::array<bool, 0x80> kept{};
  for (unsigned c = 0x21; c < 0x80; ++c) kept[c] = c < 'A' || c > 'Z';
  return kept;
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
// Most enumerated values are, and one scan tells it.
bool is_plain(std::string_view value) {
  const auto* s = reinterpret_cast<const unsigned char*>(value.data());
  const std::size_t n = value.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char b0 = s[i];
    if (b0 < 0x80) {
      // A run of ASCII: whole words while they are kept, then byte by byte to its end.
      for (std::uint64_t word; i + sizeof word <= n; i += sizeof word) {
        std::memcpy(&word, s + i, sizeof word);
        if (!kept_ascii_word(word)) break;
      }
      for (; i < n && s[i] < 0x80; ++i) {
        if (!KEPT_ASCII[s[i]]) return false;
      }
      continue;
    }
    // U+3400 is E3 90 80 and U+9FFF is E9 BF BF.
    if (b0 < 0xE3 || b0 > 0xE9 || i + 2 >= n) return false;
    if ((s[i + 1] & 0xC0) != 0x80 || (s[i + 2] & 0xC0) != 0x80 || (b0 == 0xE3 && s[i + 1] < 0x90)) {
      return false;
    }
    i += 3;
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

struct EnumeratedValues {
  std::vector<std::string> values;
  std::vector<bool> plain;
};

// The values of an enumeration result, each marked plain when it needs no normalisation. The
// result is the callback's own copy, so its texts are moved, not copied. Of a list longer
// than `most`, only the first `most` items are read, as if the host had kept to the limit.
EnumeratedValues read_enumerated_values(Json result,
                                        std::size_t most = std::numeric_limits<std::size_t>::max()) {
  if (result.is_null()) return {};
  if (result.is_array() && result.size() > most) {
    Json::array_t& items = result.get_ref<Json::array_t&>();
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(most), items.end());
  }
  if (!result.is_array() || has_structured_item(result.get_ref<const Json::array_t&>())) {
    require_json_depth(result, "enum_values");
  }
  if (!result.is_array()) throw TypeError("enum_values_must_be_list");
  // The items are taken out of the result as a plain vector: a list of scalars is then freed
  // item by item, without the walk that frees nested values.
  Json::array_t items = std::move(result.get_ref<Json::array_t&>());
  std::vector<std::string> values;
  std::vector<bool> plain;
  values.reserve(items.size());
  plain.reserve(items.size());
  for (Json& item : items) {
    if (item.is_null()) continue;
    std::string text;
    if (item.is_string()) {
      text = std::move(item.get_ref<std::string&>());
      if (!text.empty() && is_plain(text)) {
        values.push_back(std::move(text));
        plain.push_back(true);
        continue;
      }
      if (!is_valid_utf8(text)) throw ValueError("enum_values_must_be_valid_utf8");
    } else {
      try {
        text = text_form(item);
      } catch (const ValueError&) {
        throw ValueError("enum_values_must_be_valid_utf8");
      }
    }
    if (has_outer_space(text)) text = strip(text);
    if (text.empty()) continue;
    plain.push_back(is_plain(text));
    values.push_back(std::move(text));
  }

  // First occurrences in the host's order, through an open-addressing table of indices: a
  // hash set would allocate once per value.
  std::size_t slots = 16;
  while (slots < values.size() * 2) slots *= 2;
  std::vector<std::uint32_t> table(slots, 0);
  std::vector<bool> keep(values.size(), true);
  bool repeated = false;
  const std::hash<std::string_view> hash;
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::size_t slot = hash(values[i]) & (slots - 1);
    while (table[slot] != 0 && values[table[slot] - 1] != values[i]) slot = (slot + 1) & (slots - 1);
    if (table[slot] != 0) {
      keep[i] = false;
      repeated = true;
    } else {
      table[slot] = static_cast<std::uint32_t>(i + 1);
    }
  }
  if (!repeated) return {std::move(values), std::move(plain)};
  EnumeratedValues unique;
  unique.values.reserve(values.size());
  unique.plain.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!keep[i]) continue;
    unique.values.push_back(std::move(values[i]));
    unique.plain.push_back(plain[i]);
  }
  return unique;
}

}  // namespace

std::vector<std::string> enumerated_values(Json result) {
  return read_enumerated_values(std::move(result)).values;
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
  EnumeratedValues read = read_enumerated_values(std::move(result), COMPONENT_ENUM_LIMIT);
  entry.values = std::move(read.values);
  entry.plain = std::move(read.plain);
  return entry;
}

std::vector<std::string> _auto_enum_component_values(const EnumFn& enum_fn, const Json& component_table_id,
                                                     std::string_view field_name,
                                                     std::vector<std::string>* errors) {
  EnumCacheEntry entry = _enumerate_component(enum_fn, component_table_id, field_name);
  if (errors != nullptr) errors->insert(errors->end(), entry.errors.begin(), entry.errors.end());
  return std::move(entry.values);
}

std::set<std::string> _generic_slot_terms() {
  const std::shared_ptr<const TermSet> terms = shared_generic_terms();
  return {terms->begin(), terms->end()};
}

ReverseLookup reverse_lookup(std::string_view query, const std::vector<std::string>& values,
                             const std::vector<std::string_view>& normalized, ValueNormalizer normalize) {
  const std::string request = normalize(query);
  const std::shared_ptr<const TermSet> generic = shared_generic_terms();
  std::vector<std::string> exact;
  std::vector<std::string> base;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string_view value = normalized[i];
    if (value.empty()) continue;
    if (request.find(value) != std::string::npos) {
      exact.push_back(values[i]);
      continue;
    }
    if (!exact.empty()) continue;  // base hits only count when there is no exact one
    const std::string_view part = std::string_view(value).substr(0, value.find('-'));
    if (part.size() == value.size() || request.find(part) == std::string::npos || cp_length(part) < 2)
      continue;
    if (generic->find(part) == generic->end()) base.push_back(values[i]);
  }
  if (!exact.empty()) return {_deduplicate(exact), "exact"};
  if (!base.empty()) return {_deduplicate(base), "base"};
  return {};
}

ReverseLookup _reverse_lookup_component_matches(std::string_view query,
                                                const std::vector<std::string>& values,
                                                ValueNormalizer normalize) {
  EnumCacheEntry entry{.values = values, .errors = {}};
  return reverse_lookup(query, values, normalized_values(entry, normalize), normalize);
}

const std::vector<std::string_view>& normalized_values(EnumCacheEntry& entry, ValueNormalizer normalize) {
  for (const NormalizedValues& done : entry.normalized) {
    if (done.normalize == normalize) return done.views;
  }
  NormalizedValues& result = entry.normalized.emplace_back();
  result.normalize = normalize;
  // Most values come through unchanged: only the others are normalised and kept, in a deque
  // whose texts stay where they are as it grows.
  const bool plain_known = entry.plain.size() == entry.values.size();
  result.views.reserve(entry.values.size());
  for (std::size_t i = 0; i < entry.values.size(); ++i) {
    const std::string& value = entry.values[i];
    if (unchanged_by(normalize, value, plain_known ? entry.plain[i] : is_plain(value))) {
      result.views.emplace_back(value);
    } else {
      result.views.emplace_back(result.changed.emplace_back(normalize(value)));
    }
  }
  return result.views;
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
