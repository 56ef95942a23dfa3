// Reading the plan's records, the normal form of labels, and where a request names a field:
// a label counts as named only where it is not inside a negated phrase, and a short label
// counts on its own only where it is not part of a longer named label.

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"
#include "tessaro/query/services/planner/datefence/datefence.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tessaro::askbrief::detail {

// ---- Reading the plan's records

const Json& empty_record() {
  static const Json empty = Json::object();
  return empty;
}

const Json& empty_list() {
  static const Json empty = Json::array();
  return empty;
}

// A missing key, or a value that truthy counts as false, yields the shared empty record, so
// callers can chain lookups without null checks; a truthy value that is not an object throws a
// TypeError named after the key.
const Json& record_or_empty(const Json& parent, std::string_view key) {
  const Json* value = find_member(parent, key);
  if (value == nullptr || !truthy(*value)) return empty_record();
  if (!value->is_object()) throw TypeError(std::string(key) + "_must_be_object");
  return *value;
}

// Same contract as record_or_empty, for lists: absent or false-like gives the shared empty list,
// and any other non-array throws.
const Json& list_or_empty(const Json& parent, std::string_view key) {
  const Json* value = find_member(parent, key);
  if (value == nullptr || !truthy(*value)) return empty_list();
  if (!value->is_array()) throw TypeError(std::string(key) + "_must_be_list");
  return *value;
}

// Hands back its argument so a check can sit inline inside an expression, as _field_names does
// with text_or.
const Json& require_record(const Json& value, std::string_view what) {
  if (!value.is_object()) throw TypeError(std::string(what) + "_must_be_object");
  return value;
}

// Only an absent key gives the fallback; a present value, null included, goes through text_form.
std::string text_or(const Json& parent, std::string_view key, std::string_view fallback) {
  const Json* value = find_member(parent, key);
  return value == nullptr ? std::string(fallback) : text_form(*value);
}

// ---- Normal form

std::string _normalize(std::string_view text) { return normalize_text(text); }

std::string _normalize(const Json& value) {
  // A non-string value normalises to an empty string, so a numeric or null verbose_name gives an
  // empty label, which every caller here skips.
  return value.is_string() ? normalize_text(value.get_ref<const std::string&>()) : std::string();
}

// The two later initialisers read normalized_utf8, so RequestText must declare it before
// normalized and negated; members are initialised in declaration order.
RequestText::RequestText(std::string_view query)
    : normalized_utf8(_normalize(query)),
      normalized(to_u32(normalized_utf8)),
      negated(datefence::negated_spans(normalized_utf8)) {}

std::u32string field_label(const Json& field) {
  const Json* name = find_member(field, "verbose_name");
  return name == nullptr ? std::u32string() : to_u32(_normalize(*name));
}

// ---- Label occurrences

namespace {

// An occurrence counts only when the span wholly contains it; a partial overlap with a negated
// span does not.
bool within_any(std::size_t start, std::size_t end, const SpanList& spans) {
  return std::any_of(spans.begin(), spans.end(), [&](const std::pair<int, int>& span) {
    return static_cast<std::size_t>(span.first) <= start && end <= static_cast<std::size_t>(span.second);
  });
}

bool is_explicit(const Json& field) {
  const Json* source = find_member(field, "selection_source");
  return source != nullptr && *source == "explicit";
}

}  // namespace

// True only when the label occurs at least once and every occurrence lies inside a negated span; a
// single free mention, or no mention at all, gives false.
bool _label_is_negated(std::u32string_view normalized_query, std::u32string_view label, const SpanList& negated) {
  if (label.empty()) return false;
  bool occurs = false;
  for (std::size_t at = normalized_query.find(label); at != std::u32string_view::npos;
       at = normalized_query.find(label, at + label.size())) {
    occurs = true;
    if (!within_any(at, at + label.size(), negated)) return false;
  }
  return occurs;
}

// Searching again from at + 1 keeps overlapping hits: "aa" in "aaa" gives the spans (0,2) and
// (1,3).
SpanList _label_spans(std::u32string_view label, std::u32string_view normalized_query) {
  SpanList spans;
  for (std::size_t at = normalized_query.find(label); at != std::u32string_view::npos;
       at = normalized_query.find(label, at + 1)) {
    spans.emplace_back(static_cast<int>(at), static_cast<int>(at + label.size()));
  }
  return spans;
}

// In 按广告活动看广告活动花费 the short label 广告活动 sits at (1,5) and (6,10), and the long label at (6,12); the
// first hit lies outside, so the result is false and the short label stands. A short label that
// never occurs counts as swallowed, and one that occurs while the long label does not is never
// swallowed.
bool _is_swallowed(std::u32string_view short_label, std::u32string_view long_label,
                   std::u32string_view normalized_query) {
  const SpanList short_spans = _label_spans(short_label, normalized_query);
  if (short_spans.empty()) return true;
  const SpanList long_spans = _label_spans(long_label, normalized_query);
  if (long_spans.empty()) return false;
  return std::all_of(short_spans.begin(), short_spans.end(), [&](const std::pair<int, int>& span) {
    return within_any(static_cast<std::size_t>(span.first), static_cast<std::size_t>(span.second), long_spans);
  });
}

Json _longest_unique_labels(const Json& fields, std::u32string_view normalized_query) {
  if (!fields.is_array()) throw TypeError("fields_must_be_list");

  // Pass 1: one record per identity. Explicit fields are told apart by field name, the others
  // by label; the leading mark keeps the two kinds of identity from ever meeting.
  struct Kept {
    // Points into `fields`, so the kept records are valid only within this call.
    const Json* field;
    std::u32string label;
    bool explicit_field;
  };
  std::vector<Kept> kept;
  std::unordered_set<std::string> identities;
  for (const Json& field : fields) {
    require_record(field, "field");
    std::u32string label = field_label(field);
    if (label.empty()) continue;
    const bool explicit_field = is_explicit(field);
    std::string identity = explicit_field ? "n:" + text_or(field, "field_name") : "l:" + to_utf8(label);
    // The first field with a given identity wins; later duplicates are dropped, and input order is
    // kept.
    if (!identities.insert(std::move(identity)).second) continue;
    kept.push_back({&field, std::move(label), explicit_field});
  }

  // Pass 2: a non-explicit label that is only part of a longer kept label where the request
  // says it is not a field of its own. Every kept label may swallow, swallowed ones included.
  Json result = Json::array();
  for (const Kept& candidate : kept) {
    const bool swallowed =
        !candidate.explicit_field && std::any_of(kept.begin(), kept.end(), [&](const Kept& other) {
          return other.label != candidate.label && other.label.find(candidate.label) != std::u32string::npos &&
                 (normalized_query.empty() || _is_swallowed(candidate.label, other.label, normalized_query));
        });
    if (!swallowed) result.push_back(*candidate.field);
  }
  return result;
}

// ---- Requested and ambiguous labels

Json _requested_fields(const Json& guidance, std::string_view field_type, const RequestText& request) {
  require_record(guidance, "guidance");
  const Json& entries = list_or_empty(record_or_empty(guidance, "field_guidance"), field_type);

  struct Requested {
    std::size_t position;
    const Json* field;
  };
  std::vector<Requested> requested;
  const std::u32string& query = request.normalized;
  for (const Json& entry : entries) {
    if (!entry.is_object()) continue;
    const std::u32string label = field_label(entry);
    const Json* source = find_member(entry, "selection_source");
    // Explicit and semantic-alias entries stay even when the request never names them or names
    // them only inside negated phrases.
    const bool always = source != nullptr && (*source == "explicit" || *source == "semantic_alias");
    const std::size_t first = label.empty() ? std::u32string::npos : query.find(label);
    if (!always && (first == std::u32string::npos || _label_is_negated(query, label, request.negated))) continue;
    // An unmentioned entry gets position query.size(), so it sorts after every mentioned one.
    requested.push_back({first == std::u32string::npos ? query.size() : first, &entry});
  }
  // Entries arrive in list order, so a stable sort on the position orders by (position, index).
  std::stable_sort(requested.begin(), requested.end(),
                   [](const Requested& a, const Requested& b) { return a.position < b.position; });

  Json result = Json::array();
  for (const Requested& r : requested) result.push_back(*r.field);
  return result;
}

Json _requested_fields(const Json& guidance, std::string_view field_type, std::string_view query) {
  return _requested_fields(guidance, field_type, RequestText(query));
}

std::vector<std::string> _ambiguous_natural_field_labels(const Json& guidance, const RequestText& request) {
  struct Group {
    std::string display;
    std::unordered_set<std::string> field_names;
  };
  std::vector<Group> groups;
  std::unordered_map<std::u32string, std::size_t> group_of_label;
  // Dimensions and metrics share one map, so the same label used by a dimension and by a metric
  // with different field names is ambiguous too.
  for (const std::string_view field_type : {"dimensions", "metrics"}) {
    for (const Json& field : _requested_fields(guidance, field_type, request)) {
      if (is_explicit(field)) continue;
      std::u32string label = field_label(field);
      std::string name = text_or(field, "field_name");
      if (label.empty() || name.empty()) continue;
      auto [it, added] = group_of_label.try_emplace(std::move(label), groups.size());
      // Reaching here needs a non-empty label, which field_label gives only for a string
      // verbose_name; the first field's raw text becomes the label shown.
      if (added) groups.push_back({field.at("verbose_name").get<std::string>(), {}});
      groups[it->second].field_names.insert(std::move(name));
    }
  }
  std::vector<std::string> labels;
  for (Group& group : groups) {
    // A label is ambiguous only when at least two distinct field names share it; the same field
    // name seen twice is counted once by the set.
    if (group.field_names.size() >= 2) labels.push_back(std::move(group.display));
  }
  return labels;
}

std::vector<std::string> _ambiguous_natural_field_labels(const Json& guidance, std::string_view query) {
  return _ambiguous_natural_field_labels(guidance, RequestText(query));
}

}  // namespace tessaro::askbrief::detail
