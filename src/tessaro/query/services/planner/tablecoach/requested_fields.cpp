// The fields the request names explicitly, and the dimension rows a permission component
// derives from its select columns.

#include "tessaro/query/services/planner/tablecoach/tablecoach_internal.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <set>

namespace tessaro::tablecoach::detail {

// The list must be an array of non-blank strings; this kind check runs before the size checks,
// which limit the item count and each item's length in code points. Each distinct text either adds
// one field name to explicit_names or lands once in unknown.
RequestedFields _resolve_requested_fields(const RowList& fields, const Json& requested_fields) {
  static constexpr const char* kind_error = "requested_fields_must_be_iterable_of_strings";
  if (!requested_fields.is_array()) throw TypeError(kind_error);
  for (const Json& item : requested_fields) {
    if (!item.is_string() || strip(text_of(item)).empty()) throw TypeError(kind_error);
  }
  if (requested_fields.size() > MAX_REQUESTED_FIELDS) throw ValueError("requested_fields_too_large");
  for (const Json& item : requested_fields) {
    if (cp_length(text_of(item)) > MAX_FIELD_TEXT_CHARS) throw ValueError("requested_fields_too_large");
  }

  RequestedFields result;
  // An empty list returns both sets empty, skipping the per-field work below.
  if (requested_fields.empty()) return result;

  struct Forms {
    std::string name_exact;
    std::string name_folded;
    std::vector<std::string> labels_exact;
    std::vector<std::string> labels_folded;
  };
  std::vector<Forms> forms;
  forms.reserve(fields.size());
  // The four normalised forms of each field are computed once, not once per requested item.
  for (const Json* row : fields) {
    Forms f;
    const Json name = member_or_null(*row, "field_name");
    f.name_exact = _normalize_case_sensitive(name);
    f.name_folded = _normalize(name);
    for (const Json& label : _field_labels(*row)) {
      f.labels_exact.push_back(_normalize_case_sensitive(label));
      f.labels_folded.push_back(_normalize(label));
    }
    forms.push_back(std::move(f));
  }

  std::set<std::string> handled;
  std::set<std::string> unknown_seen;
  for (const Json& item : requested_fields) {
    const std::string& text = text_of(item);
    // Repeats are skipped by raw text, so "Amount" and "amount" are each resolved on their own.
    if (!handled.insert(text).second) continue;
    const std::string exact = _normalize_case_sensitive(item);
    const std::string folded = _normalize(item);
    const auto in = [](const std::vector<std::string>& labels, const std::string& wanted) {
      return std::find(labels.begin(), labels.end(), wanted) != labels.end();
    };
    // The tiers run from strictest to loosest: exact name, exact label, case-folded name,
    // case-folded label. The first tier with any hit decides: one hit resolves the item, while
    // several make it ambiguous. Lower tiers are then not tried, and the item is reported unknown.
    const std::function<bool(const Forms&)> tiers[] = {
        [&](const Forms& f) { return f.name_exact == exact; },
        [&](const Forms& f) { return in(f.labels_exact, exact); },
        [&](const Forms& f) { return f.name_folded == folded; },
        [&](const Forms& f) { return in(f.labels_folded, folded); },
    };
    bool decided = false;
    for (const auto& tier : tiers) {
      std::vector<std::size_t> hits;
      for (std::size_t i = 0; i < forms.size(); ++i) {
        if (tier(forms[i])) hits.push_back(i);
      }
      if (hits.empty()) continue;
      if (hits.size() == 1) {
        const Json& name = require_member(*fields[hits[0]], "field_name");
        // A non-string field name is stored in its text form so that it can still be matched by
        // name later.
        result.explicit_names.insert(name.is_string() ? text_of(name) : text_form(name));
        decided = true;
      }
      break;
    }
    if (!decided && unknown_seen.insert(text).second) result.unknown.push_back(text);
  }
  return result;
}

// Only a "query_component" dataset gets rows: one dimension per distinct non-empty column name
// among select columns whose component alias equals this dataset's. The rows carry every member
// that validation and selection read, with filter_config null, so they never yield default
// filters.
Json _derived_component_fields(const Json& dataset, const RowList& select_columns) {
  Json rows = Json::array();
  if (!equals_text(find_member(dataset, "dataset_category"), "query_component")) return rows;
  const Json& alias = require_member(dataset, "dataset_alias");
  std::set<std::string> seen;
  for (const Json* column : select_columns) {
    const Json* component = find_member(*column, "component_dataset_alias");
    if (component == nullptr || *component != alias) continue;
    const Json* column_name = find_member(*column, "column_name");
    // A column without a name gives "" and is skipped, like a repeated name.
    const std::string name = column_name == nullptr ? std::string() : text_form(*column_name);
    if (name.empty() || !seen.insert(name).second) continue;
    Json row = object_with_room(11);
    row["dataset_alias"] = alias;
    row["dataset_name"] = require_member(dataset, "dataset_name");
    row["field_name"] = name;
    row["verbose_name"] = member_or_null(*column, "verbose_name");
    row["field_type"] = "dimension";
    row["summary_expression"] = "";
    row["detail_expression"] = "";
    // The flags are the text "0" rather than numbers or booleans.
    row["snapshot_metric"] = "0";
    row["has_formula_config"] = "0";
    row["filter_config"] = nullptr;
    row["derived_from"] = DERIVED_FROM;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tessaro::tablecoach::detail
