#pragma once
// The steps of the guidance, for the tests and for the module itself.

#include "tessaro/common/json.h"
#include "tessaro/query/services/planner/metadata_adapter.h"
#include "tessaro/query/services/planner/tablecoach/tablecoach.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaro::tablecoach::detail {

// Rows are the adapter's own maps, shared for the length of one call, never copied.
using RowList = std::vector<const Json*>;
using NameSet = std::set<std::string>;
// Ordered with transparent lookup, so that pieces of a text can be looked up without copies.
using TokenSet = std::set<std::string, std::less<>>;

inline constexpr std::string_view CONTRACT_MODE = "contract";
inline constexpr std::string_view FULL_MODE = "full";

// The compact-field aggregation rule of a plain field.
inline constexpr std::string_view DEFAULT_AGGREGATION_POLICY = "service_metadata_or_query_contract";
inline constexpr std::string_view DERIVED_FROM = "backend_query_metadata_select_columns";

// ---- Record helpers shared by the steps
// A key under which two values are the same exactly when they are equal values of the same
// kind: texts by their content, everything else by its canonical JSON text.
std::string value_key(const Json& value);
// A map with room for `members` keys. A map's members live in a vector whose elements cannot
// be moved (their keys are const), so every growth would copy the whole nested record.
Json object_with_room(std::size_t members);
// The member, or "" when the row has none (absent or null).
Json member_or_empty_text(const Json& row, std::string_view key);
inline const std::string& text_of(const Json& value) { return value.get_ref<const std::string&>(); }
inline bool equals_text(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && text_of(*value) == text;
}
inline bool contains_text(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// ---- Text matching and field scores
// NFKC, case folding, trimming; a value that is not text gives "".
std::string _normalize(const Json& value);
std::string _normalize_text(std::string_view text);
// NFKC and trimming, case kept.
std::string _normalize_case_sensitive(const Json& value);
// ASCII words and Chinese pieces (a lone character, or the adjacent pairs of a longer run) of
// the normalised value.
TokenSet _tokens(const Json& value);
TokenSet _tokens_text(std::string_view text);
// Whether `identifier` occurs in `text` without touching an identifier character.
bool _contains_identifier(std::string_view text, std::string_view identifier);
// The primary label, then the older labels kept from merged registrations; false-like
// elements dropped.
std::vector<Json> _field_labels(const Json& field);
int _field_score(const Json& field, std::string_view normalized_query, const TokenSet& query_tokens);
bool _is_formula(const Json& field);
bool _is_date_field(const Json& field);
bool _is_snapshot(const Json& field);

// ---- Target dataset loading
struct TargetMetadata {
  const Json* dataset = nullptr;
  RowList datasets;
  RowList fields;
  RowList select_columns;
  RowList all_fields;
  RowList all_select_columns;
  const Json* fingerprint = nullptr;  // the adapter's own, checked for depth
};
TargetMetadata _load_target_metadata(const host::MetadataAdapter& adapter, const Json& lookup);
const Json& _find_dataset(const RowList& datasets, const Json& lookup);
// `advisory`, when given, must be a map; it receives duplicate_fields_deduped_count.
RowList _validated_dataset_fields(const RowList& fields, const Json& dataset, Json* advisory = nullptr);

// ---- Requested fields and derived component fields
struct RequestedFields {
  NameSet explicit_names;
  std::vector<std::string> unknown;
};
RequestedFields _resolve_requested_fields(const RowList& fields, const Json& requested_fields);
// New rows, returned as a JSON list that the caller keeps alive while it uses them.
Json _derived_component_fields(const Json& dataset, const RowList& select_columns);

// ---- Permission scope, default filters, field selection
Json _permission_scope(std::string_view dataset_alias, const RowList& datasets, const RowList& fields,
                       const RowList& select_columns, std::string_view query, const NameSet& explicit_names,
                       std::string_view output_mode, std::int64_t max_components);
Json _default_filters(std::string_view dataset_alias, const RowList& fields, const RowList& select_columns);
Json _entry(const Json& row, const Json& source_alias);
Json _select_fields(const RowList& fields, std::string_view query, std::int64_t limit,
                    const NameSet& explicit_names, std::string_view output_mode);

// ---- Output
void _validate_output_size(const Json& result, std::string_view output_mode);

// The rows of a JSON list, for callers that hold their rows in a list.
RowList rows_of(const Json& list);

}  // namespace tessaro::tablecoach::detail
