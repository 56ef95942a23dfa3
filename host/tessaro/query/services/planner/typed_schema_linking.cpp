#include "tessaro/query/services/planner/typed_schema_linking.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_map>

namespace tessaro::host {
namespace {

// Slots this service knows how to label. Rules that define another slot are refused, since
// disclosures must never fall back to a technical slot name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> SLOT_LABELS = {{
    {"platform", "平台"},
    {"ad_type", "广告类型"},
    {"grain", "数据粒度"},
}};

// Code points that NFKC and case folding leave alone apart from ASCII upper case: ASCII and
// the two blocks of unified CJK ideographs. Most requests and labels consist of nothing else,
// so they skip ICU.
bool is_stable_code_point(char32_t cp) noexcept {
  return cp < 0x80 || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF);
}

std::string normalize_uncached(std::string_view text) {
  const std::u32string wide = to_u32(text);  // raises on invalid UTF-8
  if (std::all_of(wide.begin(), wide.end(), is_stable_code_point)) {
    return strip(ascii_lower(text));
  }
  return normalize_text(text);
}

bool is_identifier_byte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

struct Span {
  std::size_t start;
  std::size_t end;
};

// Occurrences of a normalised term in a normalised text, left to right without overlap, as
// byte offsets (both texts are valid UTF-8, so every hit starts and ends on a character).
template <typename Visit>
void for_each_occurrence(std::string_view term, std::string_view text, Visit&& visit) {
  if (term.empty()) return;
  const bool guard_front = is_identifier_byte(term.front());
  const bool guard_back = is_identifier_byte(term.back());
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t at = text.find(term, pos);
    if (at == std::string_view::npos) return;
    const std::size_t end = at + term.size();
    const bool front_ok = !guard_front || at == 0 || !is_identifier_byte(text[at - 1]);
    const bool back_ok = !guard_back || end == text.size() || !is_identifier_byte(text[end]);
    if (front_ok && back_ok) {
      if (!visit(Span{at, end})) return;
      pos = end;
    } else {
      pos = at + 1;
    }
  }
}

bool occurs(std::string_view term, std::string_view text) {
  bool found = false;
  for_each_occurrence(term, text, [&](Span) {
    found = true;
    return false;
  });
  return found;
}

// A section of the rules that must be a map.
const Json& object_member(const Json& object, std::string_view key) {
  const Json& value = require_member(object, key);
  if (!value.is_object()) throw TypeError("invalid_rules:" + std::string(key) + "_must_be_object");
  return value;
}

std::vector<std::string> normalized_terms(const Json& record) {
  std::vector<std::string> out;
  const Json* terms = find_member(record, "terms");
  if (terms == nullptr || !terms->is_array()) return out;
  out.reserve(terms->size());
  for (const Json& term : *terms) {
    if (!term.is_string()) continue;
    std::string n = normalize(term.get_ref<const std::string&>());
    if (!n.empty()) out.push_back(std::move(n));
  }
  return out;
}

struct ValueHit {
  Span span;
  std::size_t value;
};

// The values of one slot (or the metric entries) whose terms occur in `text`, leaving out
// hits that lie inside a strictly longer hit of another term of the same group.
std::vector<ValueHit> group_hits(const Json& group, std::string_view text) {
  std::vector<ValueHit> hits;
  std::size_t index = 0;
  for (auto it = group.begin(); it != group.end(); ++it, ++index) {
    if (!it.value().is_object()) continue;
    for (const std::string& term : normalized_terms(it.value())) {
      for_each_occurrence(term, text, [&](Span span) {
        hits.push_back({span, index});
        return true;
      });
    }
  }
  std::vector<ValueHit> kept;
  kept.reserve(hits.size());
  for (const ValueHit& hit : hits) {
    const std::size_t length = hit.span.end - hit.span.start;
    const bool nested = std::any_of(hits.begin(), hits.end(), [&](const ValueHit& other) {
      return other.span.start <= hit.span.start && hit.span.end <= other.span.end &&
             other.span.end - other.span.start > length;
    });
    if (!nested) kept.push_back(hit);
  }
  return kept;
}

// Values of a slot named in `text`, in the order of the rules.
std::vector<std::string> slot_hits(const Json& slot_rules, std::string_view text) {
  const std::vector<ValueHit> hits = group_hits(slot_rules, text);
  std::vector<std::string> values;
  std::size_t index = 0;
  for (auto it = slot_rules.begin(); it != slot_rules.end(); ++it, ++index) {
    const bool named =
        std::any_of(hits.begin(), hits.end(), [&](const ValueHit& hit) { return hit.value == index; });
    if (named) values.push_back(it.key());
  }
  return values;
}

[[noreturn]] void invalid(const std::string& what) { throw ValueError("invalid_rules:" + what); }

void check_string_list(const Json* value, const std::string& path) {
  if (value == nullptr || !value->is_array()) invalid(path + "_must_be_string_list");
  for (const Json& item : *value) {
    if (!item.is_string()) invalid(path + "_must_be_string_list");
    if (!is_valid_utf8(item.get_ref<const std::string&>())) invalid(path + "_must_be_utf8");
  }
}

const Json& check_object(const Json& parent, std::string_view key, const std::string& path) {
  const Json* value = find_member(parent, key);
  if (value == nullptr || !value->is_object()) invalid(path + "_must_be_object");
  return *value;
}

bool has_label(std::string_view slot) {
  return std::any_of(SLOT_LABELS.begin(), SLOT_LABELS.end(),
                     [&](const auto& entry) { return entry.first == slot; });
}

}  // namespace

const Regex& ALIAS_REFERENCE_RE() {
  static const Regex re("(?<![a-z0-9_])(?:ds|cmp)_[a-z0-9]+(?:_[a-z0-9]+)*(?![a-z0-9_])", Regex::ignorecase);
  return re;
}

std::string normalize(std::string_view text) {
  // Requests, labels and terms repeat across calls; keep the results of short texts.
  constexpr std::size_t max_cached_bytes = 96;
  constexpr std::size_t max_entries = 8192;
  if (text.size() > max_cached_bytes) return normalize_uncached(text);
  thread_local std::unordered_map<std::string, std::string> cache;
  if (auto it = cache.find(std::string(text)); it != cache.end()) return it->second;
  std::string result = normalize_uncached(text);
  if (cache.size() >= max_entries) cache.clear();
  cache.emplace(std::string(text), result);
  return result;
}

std::string normalize(const Json& value) {
  if (value.is_null()) return {};
  if (!value.is_string()) throw TypeError("normalize_expects_text");
  return normalize(value.get_ref<const std::string&>());
}

bool term_matches(std::string_view term, std::string_view text) {
  const std::string t = normalize(term);
  if (t.empty()) return false;
  return occurs(t, normalize(text));
}

std::string slot_label(std::string_view slot) {
  for (const auto& [name, label] : SLOT_LABELS) {
    if (name == slot) return std::string(label);
  }
  throw KeyError(std::string(slot));
}

std::string slot_value_label(const Json& rules, std::string_view slot, std::string_view value) {
  const Json& slot_rules = object_member(object_member(rules, "slots"), slot);
  const Json& record = object_member(slot_rules, value);
  return require_member(record, "label_zh").get<std::string>();
}

Json validate_rules(const Json& rules) {
  if (!rules.is_object()) throw TypeError("rules_must_be_object");

  const Json& domains = check_object(rules, "domains", "domains");
  for (auto it = domains.begin(); it != domains.end(); ++it) {
    const std::string path = "domains." + it.key();
    if (!it.value().is_object()) invalid(path + "_must_be_object");
    check_string_list(find_member(it.value(), "terms"), path + ".terms");
    check_string_list(find_member(it.value(), "description_patterns"), path + ".description_patterns");
  }

  const Json& slots = check_object(rules, "slots", "slots");
  for (const auto& [name, label] : SLOT_LABELS) {
    (void)label;
    if (!has_member(slots, name)) invalid("slots." + std::string(name) + "_missing");
  }
  for (auto it = slots.begin(); it != slots.end(); ++it) {
    const std::string path = "slots." + it.key();
    if (!has_label(it.key())) invalid(path + "_unknown_slot");
    if (!it.value().is_object()) invalid(path + "_must_be_object");
    for (auto v = it.value().begin(); v != it.value().end(); ++v) {
      const std::string value_path = path + "." + v.key();
      if (!v.value().is_object()) invalid(value_path + "_must_be_object");
      check_string_list(find_member(v.value(), "terms"), value_path + ".terms");
      const Json* label_zh = find_member(v.value(), "label_zh");
      if (label_zh == nullptr || !label_zh->is_string() ||
          !is_valid_utf8(label_zh->get_ref<const std::string&>()) ||
          is_ascii(label_zh->get_ref<const std::string&>())) {
        invalid(value_path + ".label_zh_must_be_chinese_text");
      }
    }
  }

  if (const Json* metrics = find_member(rules, "metrics"); metrics != nullptr) {
    if (!metrics->is_object()) invalid("metrics_must_be_object");
    for (auto it = metrics->begin(); it != metrics->end(); ++it) {
      const std::string path = "metrics." + it.key();
      if (!it.value().is_object()) invalid(path + "_must_be_object");
      check_string_list(find_member(it.value(), "terms"), path + ".terms");
    }
  }

  const Json& scope = check_object(rules, "platform_scope", "platform_scope");
  const Json& members = check_object(scope, "members", "platform_scope.members");
  const Json& platforms = slots["platform"];
  for (auto it = members.begin(); it != members.end(); ++it) {
    const std::string path = "platform_scope.members." + it.key();
    check_string_list(&it.value(), path);
    if (!has_member(platforms, it.key())) invalid(path + "_not_a_platform_value");
    for (const Json& member : it.value()) {
      if (!has_member(platforms, member.get_ref<const std::string&>())) {
        invalid(path + "_member_not_a_platform_value");
      }
    }
  }
  const Json& filter_values = check_object(scope, "filter_values", "platform_scope.filter_values");
  for (auto it = filter_values.begin(); it != filter_values.end(); ++it) {
    check_string_list(&it.value(), "platform_scope.filter_values." + it.key());
  }

  const Json& filter_fields = check_object(rules, "filter_fields", "filter_fields");
  if (!has_member(filter_fields, "platform")) invalid("filter_fields.platform_missing");
  for (auto it = filter_fields.begin(); it != filter_fields.end(); ++it) {
    const std::string path = "filter_fields." + it.key();
    check_string_list(&it.value(), path);
    // A filterable grain would let a wider grain be filtered away silently; grain surplus
    // must always be disclosed.
    if (it.key() != "platform" && it.key() != "ad_type") invalid(path + "_not_filterable");
  }

  const Json& compatibility = check_object(rules, "compatibility", "compatibility");
  const Json& allowed = check_object(compatibility, "ad_type_platform", "compatibility.ad_type_platform");
  for (auto it = slots["ad_type"].begin(); it != slots["ad_type"].end(); ++it) {
    check_string_list(find_member(allowed, it.key()), "compatibility.ad_type_platform." + it.key());
  }
  return rules;
}

QuerySemantics extract_query_semantics(std::string_view text, const Json& rules) {
  const std::string norm = normalize(text);
  QuerySemantics out;
  out.slots = Json::object();

  for (auto it = object_member(rules, "domains").begin(); it != object_member(rules, "domains").end(); ++it) {
    if (!it.value().is_object()) continue;
    for (const std::string& term : normalized_terms(it.value())) {
      if (occurs(term, norm)) {
        out.domains.push_back(it.key());
        break;
      }
    }
  }

  const Json& slots = object_member(rules, "slots");
  for (auto it = slots.begin(); it != slots.end(); ++it) {
    if (!it.value().is_object()) continue;
    std::vector<std::string> values = slot_hits(it.value(), norm);
    if (values.empty()) continue;
    Json list = Json::array();
    for (std::string& v : values) list.push_back(std::move(v));
    out.slots[it.key()] = std::move(list);
  }

  if (const Json* metrics = find_member(rules, "metrics"); metrics != nullptr) {
    std::vector<ValueHit> hits = group_hits(*metrics, norm);
    std::sort(hits.begin(), hits.end(),
              [](const ValueHit& a, const ValueHit& b) { return a.span.start < b.span.start; });
    for (const ValueHit& hit : hits) {
      std::string term = norm.substr(hit.span.start, hit.span.end - hit.span.start);
      if (std::find(out.metrics.begin(), out.metrics.end(), term) == out.metrics.end()) {
        out.metrics.push_back(std::move(term));
      }
    }
  }
  return out;
}

CardProfile profile_card(const Json& card, const Json& rules) {
  CardProfile profile;
  profile.card = card;
  const std::string alias = normalize(require_member(card, "dataset_alias"));
  const std::string name = normalize(require_member(card, "dataset_name"));
  const std::string description = normalize(member_or_null(card, "description"));
  const std::string remarks = normalize(member_or_null(card, "remarks"));
  const bool component = require_member(card, "dataset_category") == "query_component";

  // Newlines keep the pieces apart: no term holds one, so no hit spans two pieces.
  const std::string own_text = description + "\n" + remarks;
  const std::string identity_text = name + "\n" + own_text;
  profile.text = alias + " " + name + " " + description + " " + remarks;

  const Json& domains = object_member(rules, "domains");
  for (auto it = domains.begin(); it != domains.end(); ++it) {
    if (!it.value().is_object()) continue;
    const Json* patterns = find_member(it.value(), "description_patterns");
    if (patterns == nullptr || !patterns->is_array()) continue;
    for (const Json& pattern : *patterns) {
      const std::string p = normalize(pattern.get_ref<const std::string&>());
      if (!p.empty() && occurs(p, own_text)) {
        profile.domains.insert(it.key());
        break;
      }
    }
  }

  std::string dimension_text;
  ValueSet column_terms;
  for (std::string_view key :
       {std::string_view("dimension_terms"), std::string_view("select_column_terms")}) {
    const Json* terms = find_member(card, key);
    if (terms == nullptr || !terms->is_array()) continue;
    for (const Json& term : *terms) {
      if (!term.is_string()) continue;
      std::string n = normalize(term.get_ref<const std::string&>());
      if (key == "dimension_terms") {
        dimension_text += n;
        dimension_text += '\n';
      }
      column_terms.insert(std::move(n));
    }
  }

  const Json& slots = object_member(rules, "slots");
  const Json* filter_fields = find_member(rules, "filter_fields");
  const Json* members = nullptr;
  if (const Json* scope = find_member(rules, "platform_scope"); scope != nullptr) {
    members = find_member(*scope, "members");
  }
  for (auto it = slots.begin(); it != slots.end(); ++it) {
    const std::string& slot = it.key();
    ValueSet& supported = profile.slots[slot];
    std::string& mode = profile.slot_modes[slot];
    if (component || !it.value().is_object()) {
      // A permission component only supplies filter values; it serves no business slot.
      mode = "unsupported";
      continue;
    }
    for (std::string& v : slot_hits(it.value(), identity_text)) supported.insert(std::move(v));
    if (slot == "grain") {
      for (std::string& v : slot_hits(it.value(), dimension_text)) supported.insert(std::move(v));
    }

    bool filterable = false;
    if (const Json* fields = filter_fields ? find_member(*filter_fields, slot) : nullptr;
        fields != nullptr && fields->is_array()) {
      for (const Json& field : *fields) {
        if (field.is_string() && column_terms.count(normalize(field.get_ref<const std::string&>()))) {
          filterable = true;
          break;
        }
      }
    }
    if (filterable) {
      mode = "filterable";
      if (supported.empty()) {
        // No value named by the dataset itself: the filter reaches every value this service
        // can resolve (for platforms, those with members).
        for (auto v = it.value().begin(); v != it.value().end(); ++v) {
          if (slot != "platform" || (members != nullptr && has_member(*members, v.key()))) {
            supported.insert(v.key());
          }
        }
      }
    } else if (!supported.empty()) {
      mode = "fixed";
    } else {
      mode = "unknown";
    }
  }
  return profile;
}

}  // namespace tessaro::host
