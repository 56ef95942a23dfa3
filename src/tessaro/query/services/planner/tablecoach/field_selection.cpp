// Field selection: the dimensions and metrics ranked against the request, as compact records.

#include "tessaro/query/services/planner/tablecoach/tablecoach_internal.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/query/services/planner/field_semantics.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <vector>

namespace tessaro::tablecoach::detail {

// The policy checks formula before snapshot, so a field that is both gets FORMULA_RULE. Only
// FULL_MODE adds field_type, which then must be present, and the two expressions, which formulas
// get and which default to "".
Json _compact_field(const Json& field, std::string_view selection_source, std::string_view output_mode) {
  const bool formula = _is_formula(field);
  const bool snapshot = _is_snapshot(field);
  Json record = object_with_room(9);
  record["field_name"] = require_member(field, "field_name");
  record["verbose_name"] = member_or(field, "verbose_name", "");
  record["selection_source"] = selection_source;
  record["is_formula"] = formula;
  record["is_snapshot"] = snapshot;
  record["aggregation_policy"] = formula    ? FORMULA_RULE
                                 : snapshot ? SNAPSHOT_RULE
                                            : DEFAULT_AGGREGATION_POLICY;
  if (output_mode == FULL_MODE) {
    record["field_type"] = require_member(field, "field_type");
    if (formula) {
      record["summary_expression"] = member_or(field, "summary_expression", "");
      record["detail_expression"] = member_or(field, "detail_expression", "");
    }
  }
  return record;
}

// Scores every row, then keeps the positive scores in descending order, cut to the cap. When fewer
// than the cap score above zero, it pads with the remaining rows in their original order, so the
// result has min(cap, fields.size()) records.
Json _select_fields(const RowList& fields, std::string_view query, std::int64_t limit,
                    const NameSet& explicit_names, std::string_view output_mode) {
  const std::string normalized_query = _normalize_text(query);
  const TokenSet query_tokens = _tokens_text(normalized_query);
  const std::set<std::string> semantic_fields = host::requested_canonical_fields(normalized_query);
  // Every row is ranked by its name, so a row without one fails even when it would not be chosen.
  const auto name_in = [](const Json& row, const std::set<std::string>& names) {
    const Json& name = require_member(row, "field_name");
    return name.is_string() && names.count(text_of(name)) != 0;
  };

  struct Ranked {
    int score;
    std::size_t position;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(fields.size());
  std::int64_t explicit_count = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Json& row = *fields[i];
    int score = 0;
    // Explicit names are checked before semantic ones, so a name in both sets scores 1000 and
    // counts toward explicit_count.
    if (name_in(row, explicit_names)) {
      score = 1000;
      ++explicit_count;
    } else if (name_in(row, semantic_fields)) {
      score = 950;
    } else {
      score = _field_score(row, normalized_query, query_tokens);
    }
    ranked.push_back({score, i});
  }
  // With no explicit names explicit_count is 0, so the cap is just limit. Otherwise it is the
  // explicit hits, or min(limit, 3) when that is larger: limit 10 with 2 hits gives 3, while 5
  // hits give 5 even when limit is 2.
  const std::int64_t effective = explicit_names.empty()
                                     ? std::max<std::int64_t>(limit, explicit_count)
                                     : std::max(explicit_count, std::min<std::int64_t>(limit, 3));
  // Negative caps become 0; limits coming through build_guidance are already at least 1.
  const std::size_t cap = static_cast<std::size_t>(std::max<std::int64_t>(effective, 0));

  std::vector<Ranked> chosen;
  for (const Ranked& r : ranked) {
    if (r.score > 0) chosen.push_back(r);
  }
  // A stable sort keeps equal scores in their original field order, which makes the output
  // deterministic.
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const Ranked& a, const Ranked& b) { return a.score > b.score; });
  if (chosen.size() > cap) chosen.resize(cap);
  std::vector<bool> taken(fields.size(), false);
  for (const Ranked& r : chosen) taken[r.position] = true;
  // Padding example: cap 3 with one positive row yields that row, then the first two other rows in
  // field order.
  for (const Ranked& r : ranked) {
    if (chosen.size() >= cap) break;
    if (!taken[r.position]) chosen.push_back(r);
  }

  Json records = Json::array();
  for (const Ranked& r : chosen) {
    const Json& row = *fields[r.position];
    // The label is recomputed in the same order as the scoring, so padded rows with score 0 are
    // the only ones marked "fallback".
    std::string_view source = "fallback";
    if (name_in(row, explicit_names)) {
      source = "explicit";
    } else if (name_in(row, semantic_fields)) {
      source = "semantic_alias";
    } else if (r.score > 0) {
      source = "query";
    }
    records.push_back(_compact_field(row, source, output_mode));
  }
  return records;
}

}  // namespace tessaro::tablecoach::detail
