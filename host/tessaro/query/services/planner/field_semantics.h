#pragma once
// Stands in for the host's field-semantics module (tessaro.query.services.planner.field_semantics).
//
// It knows the canonical business fields by the words sellers use for them ("营业额" for the
// sales amount, "广告费" for the ad spend), independently of any one dataset's labels. Both
// functions are pure and may be called from several threads at once.

#include "tessaro/common/json.h"

#include <set>
#include <string>
#include <string_view>

namespace tessaro::host {

// The canonical field names that a normalised request names by one of their words. Chinese
// words match anywhere; ASCII words only as whole words (no a-z, 0-9 or "_" on either side).
// A query that is not UTF-8 raises ValueError("invalid_utf8").
std::set<std::string> requested_canonical_fields(std::string_view normalized_query);

// Whether a card's metric terms (a list of texts; other items are ignored) cover one requested
// metric: a term equal to the metric after normalisation, or a term that is one of the words
// of a canonical field that the metric is also a word of ("广告费" is covered by "广告花费").
bool metric_term_is_covered(std::string_view metric, const Json& metric_terms);

}  // namespace tessaro::host
