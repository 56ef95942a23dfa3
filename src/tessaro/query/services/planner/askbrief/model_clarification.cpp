// What the agent needs to ask the user well: one sentence per clarification reason, dataset
// candidates as option cards, and did-you-mean labels for requested fields the dataset lacks.

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tessaro::askbrief::detail {

namespace {

// Returned for any code other than business_dataset that has no entry in CLARIFICATION_MESSAGES.
constexpr std::string_view FALLBACK_CLARIFICATION = "需要补充查询条件。";
// The card reason when no candidate reason starts with a key of CANDIDATE_REASON_LABELS, including
// an empty reason list.
constexpr std::string_view FALLBACK_REASON = "语义相关";

// The Chinese name a candidate's alias has in `names`, or null when it has none.
const Json* name_entry(const Json& candidate, const Json& names) {
  return find_member(names, text_or(candidate, "dataset_alias"));
}

// An empty result stands for a candidate with no name entry; both callers skip empty names.
std::string normalized_name(const Json& candidate, const Json& names) {
  const Json* name = name_entry(candidate, names);
  return name == nullptr ? std::string() : _normalize(*name);
}

}  // namespace

std::string_view _clarification_message(std::string_view code, const Json& selection, const Json& dataset_names_zh) {
  // Other codes need neither record, so selection and dataset_names_zh are checked only on the
  // business_dataset path.
  if (code != "business_dataset") return lookup_text(CLARIFICATION_MESSAGES, code).value_or(FALLBACK_CLARIFICATION);
  require_record(selection, "selection");
  require_record(dataset_names_zh, "dataset_names_zh");

  // A component among the candidates wins over a shared name.
  const Json& candidates = list_or_empty(selection, "dataset_candidates");
  // Each candidate must be a record; the first whose dataset_category is query_component decides
  // at once, before any names are compared.
  for (const Json& candidate : candidates) {
    const Json* category = find_member(require_record(candidate, "dataset_candidate"), "dataset_category");
    if (category != nullptr && *category == "query_component") return *lookup_text(BUSINESS_DATASET_MESSAGES, "query_component");
  }
  std::unordered_set<std::string> seen;
  for (const Json& candidate : candidates) {
    std::string name = normalized_name(candidate, dataset_names_zh);
    // Finding a normalized name already seen means two candidates share a name, and the
    // name_conflict message is returned at that point.
    if (!name.empty() && !seen.insert(std::move(name)).second) {
      return *lookup_text(BUSINESS_DATASET_MESSAGES, "name_conflict");
    }
  }
  // Neither a component nor a shared name among the candidates: the plain business_dataset
  // message.
  return *lookup_text(CLARIFICATION_MESSAGES, "business_dataset");
}

std::string_view _reason_zh(const Json& reasons) {
  if (!reasons.is_array()) throw TypeError("reasons_must_be_list");
  // The first reason that has a translation wins, whatever its place in the table.
  for (const Json& reason : reasons) {
    const std::string text = text_form(reason);
    for (const TextEntry& entry : CANDIDATE_REASON_LABELS) {
      // A reason matches when it starts with an entry's key, so text after the key is ignored; for
      // one reason the earlier table entry wins.
      if (text.starts_with(entry.key)) return entry.text;
    }
  }
  return FALLBACK_REASON;
}

Json _candidate_cards_zh(const Json& selection, const Json& dataset_names_zh, const Json& dataset_summaries_zh) {
  require_record(selection, "selection");
  require_record(dataset_names_zh, "dataset_names_zh");
  require_record(dataset_summaries_zh, "dataset_summaries_zh");
  const Json& all = list_or_empty(selection, "dataset_candidates");
  // Candidates beyond MAX_CANDIDATE_CARDS are neither counted nor carded, so the numbering covers
  // only candidates that can be shown.
  const std::size_t count = std::min<std::size_t>(all.size(), MAX_CANDIDATE_CARDS);

  // Cards of datasets that share a Chinese name are numbered, or the user could not tell them
  // apart; only the considered candidates that have a name count.
  std::unordered_map<std::string, int> group_size;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = normalized_name(require_record(all[i], "dataset_candidate"), dataset_names_zh);
    if (!name.empty()) ++group_size[std::move(name)];
  }

  Json cards = Json::array();
  std::unordered_map<std::string, int> running;
  for (std::size_t i = 0; i < count; ++i) {
    const Json& candidate = all[i];
    const std::string alias = text_or(candidate, "dataset_alias");
    const Json* name = find_member(dataset_names_zh, alias);
    // A candidate whose Chinese name is missing or falsy gets no card, so fewer cards than
    // candidates can come back.
    if (name == nullptr || !truthy(*name)) continue;
    std::string name_zh = text_form(*name);
    const std::string normalized = _normalize(*name);
    if (const auto group = group_size.find(normalized); group != group_size.end() && group->second > 1) {
      const int number = ++running[normalized];
      // Example: two considered candidates whose names normalize alike get the suffixes 第 1/2 and
      // 第 2/2, numbered in candidate order.
      name_zh += "（同名第 " + std::to_string(number) + "/" + std::to_string(group->second) + " 个）";
    }
    Json card = Json::object();
    card["name_zh"] = std::move(name_zh);
    card["reason_zh"] = _reason_zh(list_or_empty(candidate, "reasons"));
    // summary_zh appears only when the alias has a truthy summary.
    if (const Json* summary = find_member(dataset_summaries_zh, alias); summary != nullptr && truthy(*summary)) {
      card["summary_zh"] = *summary;
    }
    cards.push_back(std::move(card));
  }
  return cards;
}

std::set<std::u32string> _bigrams(std::string_view text) {
  const std::u32string normalized = to_u32(_normalize(text));
  std::set<std::u32string> pairs;
  // A one-character text becomes its own single pair so it can still be matched; an empty text
  // gives an empty set.
  if (normalized.size() == 1) {
    pairs.insert(normalized);
  } else {
    // Overlapping pairs of adjacent code points: 销售额 gives 销售 and 售额. Being a set, a repeated pair
    // counts once.
    for (std::size_t i = 0; i + 1 < normalized.size(); ++i) pairs.insert(normalized.substr(i, 2));
  }
  return pairs;
}

Json _field_suggestions(const std::vector<std::string>& unknown_fields, const Json& authorized_field_labels) {
  require_record(authorized_field_labels, "authorized_field_labels");
  std::vector<std::string> labels;
  for (const std::string_view field_type : {"dimensions", "metrics"}) {
    for (const Json& entry : list_or_empty(authorized_field_labels, field_type)) {
      // Only object entries of dimensions and metrics contribute their verbose_name; the pool is
      // deduplicated before scoring.
      if (entry.is_object()) labels.push_back(text_or(entry, "verbose_name"));
    }
  }
  struct PoolLabel {
    std::string text;
    std::set<std::u32string> pairs;
  };
  std::vector<PoolLabel> pool;
  for (std::string& label : _deduplicate(labels)) {
    std::set<std::u32string> pairs = _bigrams(label);
    pool.push_back({std::move(label), std::move(pairs)});
  }

  Json suggestions = Json::array();
  std::vector<std::pair<std::size_t, const PoolLabel*>> scored;
  for (const std::string& requested : unknown_fields) {
    const std::set<std::u32string> target = _bigrams(requested);
    // A requested name with no pairs gets no suggestion record at all.
    if (target.empty()) continue;
    scored.clear();
    for (const PoolLabel& label : pool) {
      // The score is how many of the label's pairs also occur in the request: 销售金额 against 销售额
      // shares only 销售, scoring 1.
      const auto shared = static_cast<std::size_t>(std::count_if(
          label.pairs.begin(), label.pairs.end(), [&](const std::u32string& pair) { return target.contains(pair); }));
      scored.emplace_back(shared, &label);
    }
    // Most shared pairs first; ties by the label text, whose UTF-8 bytes sort as code points.
    const std::size_t top = std::min<std::size_t>(scored.size(), 3);
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(top), scored.end(),
                      [](const auto& a, const auto& b) {
                        return a.first != b.first ? a.first > b.first : a.second->text < b.second->text;
                      });
    Json candidates = Json::array();
    // At most three candidates, and a label sharing no pair is never suggested, so candidates_zh
    // can be empty while the record is still added.
    for (std::size_t i = 0; i < top && scored[i].first > 0; ++i) candidates.push_back(scored[i].second->text);
    Json suggestion = Json::object();
    suggestion["requested"] = requested;
    suggestion["candidates_zh"] = std::move(candidates);
    suggestions.push_back(std::move(suggestion));
  }
  return suggestions;
}

}  // namespace tessaro::askbrief::detail
