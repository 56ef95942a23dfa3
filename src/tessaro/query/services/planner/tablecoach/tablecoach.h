#pragma once
// Field guidance of one authorised dataset: for a request, which of the dataset's fields,
// filters and aggregation rules the agent should use, and whether it may go on to build a
// query. The answer is the size-bounded guidance record "tablecoach_v1".

#include "tessaro/common/json.h"
#include "tessaro/query/services/planner/metadata_adapter.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaro {
class Regex;
}

namespace tessaro::tablecoach {

inline constexpr std::string_view CONTRACT = "tablecoach_v1";
// A formula metric's own expression is its value: never aggregate it again.
inline constexpr std::string_view FORMULA_RULE = "formula_expression_without_extra_aggregation";
// A snapshot metric (stock on hand and the like) is read at its latest snapshot, never summed.
inline constexpr std::string_view SNAPSHOT_RULE = "latest_snapshot_no_period_aggregation";
inline constexpr std::size_t MAX_CONTRACT_BYTES = 16000;
inline constexpr std::size_t MAX_FULL_BYTES = 16000;
inline constexpr std::size_t MAX_QUERY_CHARS = 4096;
inline constexpr std::size_t MAX_REQUESTED_FIELDS = 32;
inline constexpr std::size_t MAX_FIELD_TEXT_CHARS = 256;
// Characters that belong to a technical identifier: a name found in a text must not touch one.
inline constexpr std::string_view ASCII_IDENTIFIER_CHARS = "abcdefghijklmnopqrstuvwxyz0123456789_";

// The module's patterns, compiled once on first use (thread-safe), alive for the process.
const Regex& ASCII_WORD_RE();        // "[a-z0-9]+"
const Regex& CHINESE_RE();           // "[\u3400-\u9fff]+"
const Regex& DEPARTMENT_VALUE_RE();  // a request that names a department

// Keyword arguments of build_guidance. The values come from the request and the agent, so
// their kinds are checked at run time.
struct BuildGuidanceOptions {
  Json query = "";                        // text
  Json requested_fields = Json::array();  // list of texts
  std::string output_mode = "contract";   // "contract" or "full"
  Json max_dimensions = 8;                // integers of at least 1
  Json max_metrics = 8;
  Json max_components = 32;
};

// The guidance record of the dataset whose alias is `dataset_alias` (matched after NFKC, case
// folding and trimming), as a new record owned by the caller. The adapter is read during the
// call only (datasets, fields, select columns, fingerprint, in that order) and nothing of it
// is kept. Expected outcomes (unknown requested fields, a permission component) are states of
// the record, never errors. Raises, with the bare code as message:
//   TypeError  "query_must_be_string", "requested_fields_must_be_iterable_of_strings",
//              "<rows>_rows_must_be_list_of_maps" for adapter rows that are not lists of
//              maps, "dataset_alias_must_be_string", "filter_config_must_be_map";
//   ValueError "query_too_long", "unsupported_output_mode", "invalid_output_limit",
//              "requested_fields_too_large", "lookup_value_required",
//              "ambiguous_dataset_lookup", "dataset_has_no_fields", "duplicate_dataset_field",
//              "field_dataset_name_mismatch", "duplicate_dataset_select_column",
//              "tablecoach_output_too_large" (the record is never cut to fit), and
//              "<argument>_too_deep" for a value nested more than MAX_JSON_DEPTH levels:
//              "requested_fields" (checked before the adapter is read), "datasets_rows",
//              "fields_rows", "select_columns_rows" and "fingerprint" (each as it is read);
//   LookupError "dataset_not_found_in_current_scope", and KeyError naming a member that a
//              metadata row lacks;
// and lets the adapter's own errors through unchanged. May be called from several threads
// at once as long as the adapter may be read from them (PayloadMetadataAdapter may).
Json build_guidance(const host::MetadataAdapter& adapter, std::string_view dataset_alias,
                    const BuildGuidanceOptions& options = {});

namespace detail {

// The compact field record of one field row: name, label, why it was chosen and its
// aggregation rule. Output mode "full" adds the field type and a formula's expressions. The
// plan builder makes these records too, for the fields it picks by their labels. Returns a new
// record; KeyError("field_name"), or KeyError("field_type") in mode "full", when the row
// lacks it. Pure; safe from any thread.
Json _compact_field(const Json& field, std::string_view selection_source, std::string_view output_mode);

}  // namespace detail
}  // namespace tessaro::tablecoach
