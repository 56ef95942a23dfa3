// Target dataset loading: the adapter's rows, the dataset the lookup names, and its checked
// field rows.

#include "tessaro/query/services/planner/tablecoach/tablecoach_internal.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/json.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"

#include <nlohmann/json.hpp>

#include <set>
#include <unordered_map>

namespace tessaro::tablecoach::detail {

namespace {

// Returns pointers into list, so list must outlive the rows. The given error is thrown when list
// is not an array or when any element is not a map.
RowList checked_rows(const Json& list, const char* error) {
  if (!list.is_array()) throw TypeError(error);
  RowList rows;
  rows.reserve(list.size());
  for (const Json& row : list) {
    if (!row.is_object()) throw TypeError(error);
    rows.push_back(&row);
  }
  return rows;
}

}  // namespace

RowList rows_of(const Json& list) { return checked_rows(list, "rows_must_be_list_of_maps"); }

// The lookup must be a one-member map {dataset_alias: non-blank string}. The trimmed value,
// normalised, is compared with each row's normalised alias, and a row without an alias compares as
// "". Exactly one match is required: none throws LookupError, several throw ValueError.
const Json& _find_dataset(const RowList& datasets, const Json& lookup) {
  if (!lookup.is_object()) throw TypeError("lookup_must_be_map");
  if (lookup.size() != 1 || !has_member(lookup, "dataset_alias"))
    throw ValueError("lookup_requires_dataset_alias");
  const Json& value = require_member(lookup, "dataset_alias");
  if (!value.is_string()) throw TypeError("dataset_alias_must_be_string");
  const std::string trimmed = strip(text_of(value));
  if (trimmed.empty()) throw ValueError("lookup_value_required");
  const std::string wanted = _normalize_text(trimmed);
  const Json* found = nullptr;
  std::size_t matches = 0;
  for (const Json* row : datasets) {
    const Json* alias = find_member(*row, "dataset_alias");
    if (_normalize(alias == nullptr ? Json("") : *alias) != wanted) continue;
    // Only the first match is kept, but counting goes on so that an ambiguous lookup is detected.
    if (++matches == 1) found = row;
  }
  if (matches == 0) throw LookupError("dataset_not_found_in_current_scope");
  if (matches > 1) throw ValueError("ambiguous_dataset_lookup");
  return *found;
}

namespace {

// What the adapter hands out comes from outside: it is measured before anything copies,
// compares or writes it, all of which walk values recursively.
const Json& bounded(const Json& value, std::string_view argument) {
  require_json_depth(value, argument);
  return value;
}

}  // namespace

// The datasets are checked and the target found before fields and select columns are fetched, so a
// failed lookup throws before those adapter calls. All row lists hold pointers into the values the
// adapter returns.
TargetMetadata _load_target_metadata(const host::MetadataAdapter& adapter, const Json& lookup) {
  TargetMetadata target;
  target.datasets =
      checked_rows(bounded(adapter.datasets_rows(), "datasets_rows"), "datasets_rows_must_be_list_of_maps");
  target.dataset = &_find_dataset(target.datasets, lookup);
  const Json& alias = require_member(*target.dataset, "dataset_alias");
  target.all_fields =
      checked_rows(bounded(adapter.fields_rows(), "fields_rows"), "fields_rows_must_be_list_of_maps");
  target.all_select_columns = checked_rows(bounded(adapter.select_columns_rows(), "select_columns_rows"),
                                           "select_columns_rows_must_be_list_of_maps");
  for (const Json* row : target.all_fields) {
    // The per-dataset lists use exact JSON equality with the dataset's alias, not the normalised
    // comparison used by the lookup, and a row lacking the key throws.
    if (require_member(*row, "dataset_alias") == alias) target.fields.push_back(row);
  }
  for (const Json* row : target.all_select_columns) {
    if (require_member(*row, "current_dataset_alias") == alias) target.select_columns.push_back(row);
  }
  // The fingerprint is stored by address, not copied, after its depth check.
  target.fingerprint = &bounded(adapter.fingerprint(), "fingerprint");
  return target;
}

// Keeps the rows with this dataset's alias, throwing when none remain. It drops exact repeats
// among rows that share a name, keeping the first, and then throws on any name that still occurs
// twice or on a dataset_name that differs from the dataset's.
RowList _validated_dataset_fields(const RowList& fields, const Json& dataset, Json* advisory) {
  if (advisory != nullptr && !advisory->is_object()) throw TypeError("advisory_must_be_map_or_null");
  const Json alias = member_or_null(dataset, "dataset_alias");
  RowList kept;
  for (const Json* row : fields) {
    if (member_or_null(*row, "dataset_alias") == alias) kept.push_back(row);
  }
  if (kept.empty()) throw ValueError("dataset_has_no_fields");

  // Exact repeats can only share their field name, so only rows whose name occurs more than
  // once need their canonical text.
  std::unordered_map<std::string, int> name_counts;
  std::vector<std::string> name_keys;
  name_keys.reserve(kept.size());
  for (const Json* row : kept) {
    const Json* name = find_member(*row, "field_name");
    // The placeholder "absent" cannot collide with a real name, because value_key output always
    // begins with "s" or "j".
    name_keys.push_back(name == nullptr ? std::string("absent") : value_key(*name));
    ++name_counts[name_keys.back()];
  }
  RowList rows;
  rows.reserve(kept.size());
  std::set<std::string> seen_texts;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Two identical "amount" rows keep one and count one dropped; two "amount" rows differing only
    // in verbose_name are both kept here and then rejected as duplicate_dataset_field.
    if (name_counts[name_keys[i]] > 1 &&
        !seen_texts.insert(write_json(*kept[i], JsonForm::sorted_compact)).second) {
      continue;
    }
    rows.push_back(kept[i]);
  }
  const std::size_t dropped = kept.size() - rows.size();
  // Written only when something was dropped; build_guidance reads it with a default of 0.
  if (dropped > 0 && advisory != nullptr) (*advisory)["duplicate_fields_deduped_count"] = dropped;

  std::set<std::string> names;
  for (const Json* row : rows) {
    if (!names.insert(value_key(require_member(*row, "field_name"))).second) {
      throw ValueError("duplicate_dataset_field");
    }
  }
  for (const Json* row : rows) {
    if (require_member(*row, "dataset_name") != require_member(dataset, "dataset_name")) {
      throw ValueError("field_dataset_name_mismatch");
    }
  }
  return rows;
}

}  // namespace tessaro::tablecoach::detail
