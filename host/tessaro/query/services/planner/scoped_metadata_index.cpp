/*
 * Builds one card per dataset row from three row sets of the metadata adapter. Field rows and
 * select-column rows are first grouped by dataset alias into per-alias term lists. Each dataset
 * row then becomes a card that carries its identity and the three term lists found for its alias.
 * TermList keeps distinct non-empty texts in first-seen order, so terms gathered from several
 * columns and rows stay free of repeats and in a stable order. Field and column row sets that are
 * not lists are skipped, but dataset rows that are not a list raise.
 */
#include "tessaro/query/services/planner/scoped_metadata_index.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/query/services/planner/metadata_adapter.h"

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace tessaro::host {
namespace {

// Distinct texts in the order first seen.
class TermList {
 public:
  // Accepts only non-empty strings, and seen_ rejects repeats: adding "gmv" twice leaves one entry
  // at its first position.
  void add(const Json* value) {
    if (value == nullptr || !value->is_string()) return;
    const std::string& text = value->get_ref<const std::string&>();
    if (text.empty() || !seen_.insert(text).second) return;
    terms_.push_back(text);
  }
  // Passes each array element through add, so non-string elements and repeats inside the array are
  // dropped the same way. A missing or non-array value adds nothing.
  void add_all(const Json* values) {
    if (values == nullptr || !values->is_array()) return;
    for (const Json& value : *values) add(&value);
  }
  Json to_json() const {
    Json out = Json::array();
    for (const std::string& term : terms_) out.push_back(term);
    return out;
  }

 private:
  // seen_ answers membership checks, while terms_ keeps insertion order; both always hold the same
  // texts.
  std::set<std::string> seen_;
  std::vector<std::string> terms_;
};

// Per-alias buckets, each removing repeats only within itself, so one text can appear in both
// dimensions and select_columns of the same alias.
struct Terms {
  TermList dimensions;
  TermList metrics;
  TermList select_columns;
};

// Returns a pointer into row, or null when the key is absent or not text; callers skip the row on
// null.
const std::string* alias_of(const Json& row, std::string_view key) {
  const Json* alias = find_member(row, key);
  return alias != nullptr && alias->is_string() ? &alias->get_ref<const std::string&>() : nullptr;
}

}  // namespace

Json build_cards(const MetadataAdapter& adapter) {
  const Json& datasets = adapter.datasets_rows();
  if (!datasets.is_array()) throw TypeError("datasets_rows_must_be_list");

  // std::less<> allows lookup by alias without building a new key. operator[] below creates an
  // empty bucket the first time an alias is mentioned.
  std::map<std::string, Terms, std::less<>> terms;
  if (const Json& fields = adapter.fields_rows(); fields.is_array()) {
    for (const Json& row : fields) {
      // A row without a text alias cannot be given to any dataset, so it is skipped.
      const std::string* alias = row.is_object() ? alias_of(row, "dataset_alias") : nullptr;
      if (alias == nullptr) continue;
      const Json* type = find_member(row, "field_type");
      if (type == nullptr || !type->is_string()) continue;
      TermList* list = nullptr;
      // Only these two field types are collected; any other type leaves list null and the row is
      // skipped. Each kept row adds its technical name, its label and its alternative labels, in
      // that order.
      if (*type == "dimension") list = &terms[*alias].dimensions;
      if (*type == "metric") list = &terms[*alias].metrics;
      if (list == nullptr) continue;
      list->add(find_member(row, "field_name"));
      list->add(find_member(row, "verbose_name"));
      list->add_all(find_member(row, "alt_verbose_names"));
    }
  }
  // Select columns are grouped by current_dataset_alias, not dataset_alias.
  if (const Json& columns = adapter.select_columns_rows(); columns.is_array()) {
    for (const Json& row : columns) {
      const std::string* alias = row.is_object() ? alias_of(row, "current_dataset_alias") : nullptr;
      if (alias == nullptr) continue;
      terms[*alias].select_columns.add(find_member(row, "column_name"));
      terms[*alias].select_columns.add(find_member(row, "verbose_name"));
    }
  }

  // One entry per dataset row, in row order; non-object rows are included.
  Json cards = Json::array();
  for (const Json& row : datasets) {
    if (!row.is_object()) {
      cards.push_back(row);  // left for the planner's checks to name
      continue;
    }
    Json card = Json::object();
    card["dataset_alias"] = member_or_null(row, "dataset_alias");
    card["dataset_name"] = member_or_null(row, "dataset_name");
    const Json* category = find_member(row, "dataset_category");
    // Any category other than exactly the text query_component becomes normal, including a missing
    // one.
    card["dataset_category"] =
        category != nullptr && *category == "query_component" ? "query_component" : "normal";
    for (const char* key : {"description", "remarks"}) {
      if (const Json* text = find_member(row, key); text != nullptr && text->is_string()) {
        card[key] = *text;
      }
    }
    // A dataset whose alias is missing, is not text, or has no field or column rows still gets
    // three empty lists, so every object card has all three keys.
    const std::string* alias = alias_of(row, "dataset_alias");
    auto it = alias != nullptr ? terms.find(*alias) : terms.end();
    if (it != terms.end()) {
      card["dimension_terms"] = it->second.dimensions.to_json();
      card["metric_terms"] = it->second.metrics.to_json();
      card["select_column_terms"] = it->second.select_columns.to_json();
    } else {
      card["dimension_terms"] = Json::array();
      card["metric_terms"] = Json::array();
      card["select_column_terms"] = Json::array();
    }
    cards.push_back(std::move(card));
  }
  return cards;
}

}  // namespace tessaro::host
