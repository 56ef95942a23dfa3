#pragma once
// Flattening of a query result into evidence items, and the small lookups the contract
// builder runs over them.

#include "tessaro/common/json.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tessaro::proofpact::detail {

// Records and lists nested deeper than this are refused rather than recursed into: the one
// bound the whole system puts on values that come from outside.
inline constexpr std::size_t MAX_NESTING_DEPTH = MAX_JSON_DEPTH;

// A scalar list whose folded path holds one of these is cited whole: it defines the query's
// scope rather than a series.
inline constexpr std::array<std::string_view, 3> KEPT_WHOLE_MARKERS = {"period", "filter", "date_range"};

inline constexpr std::array<std::string_view, 3> FRESHNESS_MARKERS = {"partial", "lagged", "suspected"};

// Evidence items ({"path", "value"[, "all_values_missing"]}) of `value` in source order.
Json _flatten(const Json& value, const std::string& path = "");

// True when the item's folded path ends in "[-1]" or holds a priority marker.
bool _is_required_evidence(const Json& item);

// The value of the first item whose path, or whose last "."-segment, equals `suffix`; null
// when none does.
Json _value_for_path(const Json& flattened, std::string_view suffix);

// The distinct non-empty texts of the top-level members whose key begins "dataset", joined
// with "、".
std::string _dataset_name(const Json& source);

// First occurrences in order, without empty or false values.
Json _deduplicate(const Json& values);

}  // namespace tessaro::proofpact::detail
