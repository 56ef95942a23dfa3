// Which fields the model contract presents as named by the user, which it only recommends,
// and how they are shown: Chinese labels in the model view, technical names with their
// aggregation rules in the execution reference.

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tessaro::askbrief::detail {

namespace {

bool is_explicit(const Json& field) {
  const Json* source = find_member(field, "selection_source");
  return source != nullptr && *source == "explicit";
}

// A copy of `field` with its selection source set; the key keeps its place, or comes last.
Json with_source(const Json& field, std::string_view source) {
  Json copy = field;
  copy["selection_source"] = source;
  return copy;
}

const Json& label_list(const Json& labels, std::string_view field_type) {
  const Json& list = list_or_empty(labels, field_type);
  for (const Json& entry : list) {
    if (!entry.is_object()) {
      throw TypeError("authorized_field_labels_entry_must_be_object:" + std::string(entry.type_name()));
    }
  }
  return list;
}

// The authorised labels the request names outside every negated phrase, as copies.
Json authorized_hits(const Json& labels, const RequestText& request) {
  Json hits = Json::array();
  for (const Json& entry : labels) {
    const std::u32string label = field_label(entry);
    if (label.empty() || request.normalized.find(label) == std::u32string::npos) continue;
    if (_label_is_negated(request.normalized, label, request.negated)) continue;
    hits.push_back(with_source(entry, "authorized_query_label"));
  }
  return hits;
}

// The guidance's first MAX_RECOMMENDED_FIELDS entries of one type, as recommendations; an
// entry that is no record is skipped but keeps its place in the count.
Json recommended(const Json& field_guidance, std::string_view field_type) {
  Json result = Json::array();
  const Json& entries = list_or_empty(field_guidance, field_type);
  const std::size_t count = std::min<std::size_t>(entries.size(), MAX_RECOMMENDED_FIELDS);
  for (std::size_t i = 0; i < count; ++i) {
    if (entries[i].is_object()) result.push_back(with_source(entries[i], "recommended"));
  }
  return result;
}

// A field together with its label, so that the label is normalised once.
struct Labelled {
  Json field;
  std::u32string label;
};

// Ordered by the first occurrence of the label in the request; a label that does not occur
// comes first (its position counts as -1), and equal positions keep their order.
std::vector<Labelled> by_first_mention(Json fields, std::u32string_view query) {
  std::vector<std::pair<long, Labelled>> keyed;
  keyed.reserve(fields.size());
  for (Json& field : fields) {
    std::u32string label = field_label(field);
    const std::size_t at = query.find(label);
    keyed.push_back({at == std::u32string_view::npos ? -1L : static_cast<long>(at), {std::move(field), std::move(label)}});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Labelled> sorted;
  sorted.reserve(keyed.size());
  for (auto& [position, labelled] : keyed) sorted.push_back(std::move(labelled));
  return sorted;
}

bool contains(std::u32string_view text, std::u32string_view part) { return text.find(part) != std::u32string_view::npos; }

Json fields_of(std::vector<Labelled>& list) {
  Json out = Json::array();
  for (Labelled& item : list) out.push_back(std::move(item.field));
  return out;
}

}  // namespace

SelectedFields _selected_fields(const Json& guidance, std::string_view query, const Json& authorized_field_labels) {
  require_record(guidance, "guidance");
  require_record(authorized_field_labels, "authorized_field_labels");
  const Json& label_dimensions = label_list(authorized_field_labels, "dimensions");
  const Json& label_metrics = label_list(authorized_field_labels, "metrics");
  const RequestText request(query);

  SelectedFields out;
  Json dimensions = _requested_fields(guidance, "dimensions", request);
  Json metrics = _requested_fields(guidance, "metrics", request);
  // The guidance keeps a limited number of fields per type and may have cut one the request
  // names: the full list of the dataset's labels stands in, for each type on its own.
  if (dimensions.empty()) dimensions = authorized_hits(label_dimensions, request);
  if (metrics.empty()) metrics = authorized_hits(label_metrics, request);

  if (dimensions.empty() && metrics.empty()) {
    const Json& field_guidance = record_or_empty(guidance, "field_guidance");
    out.recommended_dimensions = recommended(field_guidance, "dimensions");
    out.recommended_metrics = recommended(field_guidance, "metrics");
  }

  const std::u32string& q = request.normalized;
  std::vector<Labelled> dims = by_first_mention(_longest_unique_labels(dimensions, q), q);
  std::vector<Labelled> mets = by_first_mention(_longest_unique_labels(metrics, q), q);

  // One mention never becomes both a dimension and a metric. A dimension whose label lies
  // inside a non-explicit metric's label goes, unless the request also names it on its own,
  // outside every occurrence of that metric's label (按广告活动看广告活动花费 keeps 广告活动).
  std::vector<const std::u32string*> metric_labels;
  for (const Labelled& m : mets) {
    if (!is_explicit(m.field)) metric_labels.push_back(&m.label);
  }
  std::erase_if(dims, [&](const Labelled& d) {
    return !is_explicit(d.field) && std::any_of(metric_labels.begin(), metric_labels.end(), [&](const auto* label) {
      return contains(*label, d.label) && _is_swallowed(d.label, *label, q);
    });
  });
  // A metric whose label is a proper part of a remaining dimension's label goes.
  std::erase_if(mets, [&](const Labelled& m) {
    return !is_explicit(m.field) && std::any_of(dims.begin(), dims.end(), [&](const Labelled& d) {
      return d.label != m.label && contains(d.label, m.label);
    });
  });

  out.dimensions = fields_of(dims);
  out.metrics = fields_of(mets);
  return out;
}

std::vector<std::string> _field_names(const Json& fields) {
  if (!fields.is_array()) throw TypeError("fields_must_be_list");
  std::vector<std::string> names;
  names.reserve(fields.size());
  for (const Json& field : fields) names.push_back(text_or(require_record(field, "field"), "verbose_name"));
  return _deduplicate(names);
}

Json _execution_fields(const Json& fields) {
  if (!fields.is_array()) throw TypeError("fields_must_be_list");
  Json result = Json::array();
  std::unordered_set<std::string> seen;
  for (const Json& field : fields) {
    require_record(field, "field");
    std::string name = text_or(field, "field_name");
    if (name.empty() || !seen.insert(name).second) continue;
    Json entry = Json::object();
    entry["field_name"] = std::move(name);
    entry["label_zh"] = text_or(field, "verbose_name");
    const bool is_formula = truthy(member_or_null(field, "is_formula"));
    const bool is_snapshot = truthy(member_or_null(field, "is_snapshot"));
    entry["is_formula"] = is_formula;
    entry["is_snapshot"] = is_snapshot;
    // Formula and snapshot fields carry the rule that forbids aggregating them again.
    if (is_formula || is_snapshot) entry["aggregation_policy"] = member_or_null(field, "aggregation_policy");
    result.push_back(std::move(entry));
  }
  return result;
}

}  // namespace tessaro::askbrief::detail
