// The decision flow of dataset selection and the planner contract.

#include "tessaro/query/services/planner/askpilot/askpilot.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"
#include "tessaro/query/services/planner/askpilot/askpilot_internal.h"
#include "tessaro/query/services/planner/metadata_adapter.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <set>

namespace tessaro::askpilot {
namespace detail {
namespace {

// Case-folded so that the alias tie-break in sort_by_score ignores case.
std::string folded_alias(const Json& candidate) {
  return casefold(require_member(candidate, "dataset_alias").get_ref<const std::string&>());
}

// Reads RankKey's size entries as ints. Keys compare lexicographically and smaller is better (see
// std::min in typed_selection).
RankKey rank_of(const Json& candidate) {
  const Json& rank = require_member(candidate, "_semantic_rank");
  RankKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = rank.at(i).get<int>();
  return key;
}

// Score descending, then case-folded alias ascending; stable. The keys are read once each,
// not once per comparison: an account may have hundreds of candidates here.
void sort_by_score(std::vector<Json>& candidates) {
  // Keyed points into `candidates`; the vector must not be resized between building `keyed` and
  // moving the candidates out.
  struct Keyed {
    int score;
    std::string alias;
    Json* candidate;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(candidates.size());
  for (Json& candidate : candidates) {
    keyed.push_back({require_member(candidate, "score").get<int>(), folded_alias(candidate), &candidate});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.alias < b.alias;
  });
  std::vector<Json> sorted;
  sorted.reserve(candidates.size());
  for (const Keyed& entry : keyed) sorted.push_back(std::move(*entry.candidate));
  candidates = std::move(sorted);
}

// Copies at most `limit` leading candidates; one overload takes a vector, the other a Json array.
Json first_n(const std::vector<Json>& candidates, int limit) {
  Json out = Json::array();
  for (std::size_t i = 0; i < candidates.size() && i < static_cast<std::size_t>(limit); ++i) {
    out.push_back(candidates[i]);
  }
  return out;
}

Json first_n(const Json& candidates, int limit) {
  Json out = Json::array();
  for (std::size_t i = 0; i < candidates.size() && i < static_cast<std::size_t>(limit); ++i) {
    out.push_back(candidates[i]);
  }
  return out;
}

// Caps the term at 48 code points so that a long query token cannot bloat the reasons.
std::string reason_word(std::string_view prefix, const std::string& term) {
  return std::string(prefix) + cp_truncate(term, 48);
}

}  // namespace

// Joins every term under each FIELD_TERM_KEYS key, in key order and separated by single spaces,
// then normalizes. A missing key throws, and a term that is not a string fails in get.
std::string _field_text(const Json& card) {
  std::string out;
  bool first = true;
  for (std::string_view key : FIELD_TERM_KEYS) {
    for (const Json& term : require_member(card, key)) {
      if (!first) out += ' ';
      out += term.get<std::string>();
      first = false;
    }
  }
  return _normalize(out);
}

// Publishes at most MAX_CANDIDATES candidates. Keys starting with '_', such as _semantic_rank, are
// left out, so internal ranking never reaches the contract.
Json _result(std::string_view status, std::string_view intent, const Json& slots, const Json& candidates,
             const std::optional<std::string>& missing) {
  if (!slots.is_object()) throw TypeError("slots");
  if (!candidates.is_array()) throw TypeError("candidates");
  Json published = Json::array();
  for (std::size_t i = 0; i < candidates.size() && i < static_cast<std::size_t>(MAX_CANDIDATES); ++i) {
    const Json& candidate = candidates[i];
    if (!candidate.is_object()) throw TypeError("candidates");
    Json copy = Json::object();
    for (auto it = candidate.begin(); it != candidate.end(); ++it) {
      if (!it.key().starts_with('_')) copy[it.key()] = it.value();
    }
    published.push_back(std::move(copy));
  }
  Json contract = Json::object();
  contract["contract"] = std::string(CONTRACT);
  contract["planner_status"] = std::string(status);
  contract["query_execution_allowed"] = false;
  contract["intent"] = std::string(intent);
  contract["slots"] = slots;
  contract["dataset_candidates"] = std::move(published);
  // An empty missing string is treated like none, giving an empty list.
  contract["missing_information"] = (missing && !missing->empty()) ? Json::array({*missing}) : Json::array();
  std::string next_action;
  // Only "candidate_ready" leads to tablecoach. A missing query asks for a clearer query, and
  // every other clarification asks about the dataset.
  if (status == "candidate_ready") {
    next_action = "get_tablecoach";
  } else if (missing && *missing == "query") {
    next_action = "clarify_query";
  } else {
    next_action = "clarify_dataset";
  }
  contract["next_action"] = std::move(next_action);
  // Measured on the compact serialization after everything is built, so an oversized result throws
  // rather than being trimmed.
  if (compact_json_size(contract) > MAX_OUTPUT_BYTES) {
    throw ValueError("planner_output_too_large");
  }
  return contract;
}

// The score adds INTENT_PATTERN_SCORE per shared domain and a slot score per supported value. Up
// to two text hits and two field hits count, plus the default ad report bonus. _semantic_rank is
// attached for the contender cut.
Json _score_profile(const CardProfile& profile, const ValueSet& domains, const SlotSets& slots,
                    const std::vector<std::string>& residual_terms, const Json& rules,
                    std::string_view query, const ProfileFacts* facts) {
  const Json& card = profile.card;
  int score = 0;
  Json reasons = Json::array();

  for (const std::string& domain : domains) {  // a std::set: ascending code points
    if (profile.domains.count(domain)) {
      score += INTENT_PATTERN_SCORE;
      reasons.push_back("domain:" + domain);
    }
  }

  for (const auto& [slot, values] : slots) {
    auto supported_it = profile.slots.find(slot);
    // Every requested slot must appear in both the profile's slots and slot_modes; otherwise
    // KeyError. An empty supported set adds nothing.
    if (supported_it == profile.slots.end()) throw KeyError(slot);
    auto mode_it = profile.slot_modes.find(slot);
    if (mode_it == profile.slot_modes.end()) throw KeyError(slot);
    const ValueSet& supported = supported_it->second;
    if (supported.empty()) continue;
    // A value counts only when all of its rule expansions are supported. std::includes needs
    // sorted ranges, which ValueSet as a std::set provides.
    const ValueSet expanded_supported = _expanded_values(slot, supported, rules);
    for (const std::string& value : values) {
      const ValueSet expanded = _expanded_values(slot, ValueSet{value}, rules);
      if (!std::includes(expanded_supported.begin(), expanded_supported.end(), expanded.begin(),
                         expanded.end())) {
        continue;
      }
      if (mode_it->second == "filterable") {
        score += FIELD_TEXT_SCORE;
        reasons.push_back("filter:" + slot + ":" + value);
      } else {
        score += DATASET_TEXT_SCORE;
        reasons.push_back(slot + ":" + value);
      }
    }
  }

  // Normalized texts are derived here only without facts; with facts the cached ones are used.
  std::string derived_own_text;
  std::string derived_field_text;
  if (facts == nullptr) {
    derived_own_text = _normalize(profile.text);
    derived_field_text = _field_text(card);
  }
  const std::vector<std::string> text_hits =
      _matching_normalized_fragments(residual_terms, facts != nullptr ? facts->own_text() : derived_own_text);
  // Three text hits still add only 2 × DATASET_TEXT_SCORE.
  for (std::size_t i = 0; i < text_hits.size() && i < 2; ++i) {
    score += DATASET_TEXT_SCORE;
    reasons.push_back(reason_word("text:", text_hits[i]));
  }
  const std::vector<std::string> field_hits =
      _matching_normalized_fragments(residual_terms, facts != nullptr ? facts->field_text() : derived_field_text);
  for (std::size_t i = 0; i < field_hits.size() && i < 2; ++i) {
    score += FIELD_TEXT_SCORE;
    reasons.push_back(reason_word("field:", field_hits[i]));
  }

  if (_default_ad_report(profile, slots, query)) {
    score += DEFAULT_AD_REPORT_SCORE;
    reasons.push_back("default_ad_report");
  }

  Json candidate = Json::object();
  candidate["dataset_alias"] = require_member(card, "dataset_alias");
  candidate["dataset_name"] = require_member(card, "dataset_name");
  candidate["dataset_category"] = require_member(card, "dataset_category");
  candidate["score"] = score;
  candidate["reasons"] = std::move(reasons);
  candidate["grain_coverage"] = _extra_slot_terms(profile, &slots, rules);
  const RankKey rank = _semantic_rank(profile, domains, slots, rules);
  // Stored as a five-entry list that rank_of reads back; _result drops it before publishing.
  candidate["_semantic_rank"] = Json::array({rank[0], rank[1], rank[2], rank[3], rank[4]});
  return candidate;
}

namespace {

// Typed semantic selection, the third tier.
Json typed_selection(std::string_view query, const PreparedSelection& selection, int candidate_limit,
                     bool recommend_default_dataset, bool default_dataset_rejected) {
  // Third tier: scores ordinary datasets against the typed semantics of the query. It returns
  // candidates only when one rank class has a clear score leader.
  const Profiles& profiles = selection.profiles;
  const ProfileFactList& facts = selection.facts;
  const Json& rules = selection.rules;
  const host::PreparedRules& prepared = selection.prepared;
  const host::QuerySemantics semantics = extract_query_semantics(query, prepared);
  const ValueSet domains(semantics.domains.begin(), semantics.domains.end());
  const SlotSets slots = to_slot_sets(semantics.slots);

  // The default dataset is recommended only when asked for and not refused; finish attaches it to
  // every result built through it.
  Json default_candidate = nullptr;
  if (recommend_default_dataset && !default_dataset_rejected) {
    default_candidate = _default_dataset_candidate(profiles, domains, slots, semantics.metrics, rules, &facts);
  }

  // One domain names the intent; several make it "mixed"; none leaves "typed_selection".
  std::string intent = "typed_selection";
  if (domains.size() == 1) intent = *domains.begin();
  if (domains.size() > 1) intent = "mixed";
  const bool has_metric = !semantics.metrics.empty();

  auto finish = [&](std::string_view status, const Json& candidates,
                    const std::optional<std::string>& missing) {
    return _with_default_dataset_recommendation(_result(status, intent, semantics.slots, candidates, missing),
                                                default_candidate);
  };

  // Terms already explained by a domain, metric or slot value are excluded from the residual
  // tokens, so they cannot score again as text hits. A detected domain or slot value without a
  // rule entry throws KeyError.
  ValueSet matched_terms;
  const Json& domain_rules = require_member(rules, "domains");
  for (const std::string& domain : domains) {
    for (const Json& term : require_member(require_member(domain_rules, domain), "terms")) {
      if (_term_matches(term.get_ref<const std::string&>(), query)) {
        matched_terms.insert(term.get<std::string>());
      }
    }
  }
  for (const std::string& metric : semantics.metrics) matched_terms.insert(metric);
  const Json& slot_rules = require_member(rules, "slots");
  for (const auto& [slot, values] : slots) {
    for (const std::string& value : values) {
      const Json& value_rule = require_member(require_member(slot_rules, slot), value);
      for (const Json& term : require_member(value_rule, "terms")) {
        if (_term_matches(term.get_ref<const std::string&>(), query)) {
          matched_terms.insert(term.get<std::string>());
        }
      }
    }
  }
  const std::vector<std::string> residual_terms = _query_tokens(query, matched_terms);

  // Only ordinary datasets compete here. One the user ruled out by name ("不用即时综合数据集")
  // does not compete either: answering with it would run the query the user refused.
  auto competes = [&](std::size_t i) {
    return facts[i].is_normal && (!default_dataset_rejected || !facts[i].is_default_dataset);
  };

  // With no domain or slot, only text hits score. A single candidate's gap is its own score, so it
  // is ready only when that score reaches CLARIFY_SCORE_GAP. With scores 5 and 3, the gap is 2.
  if (domains.empty() && slots.empty()) {
    std::vector<Json> scored;
    for (std::size_t i = 0; i < profiles.size(); ++i) {
      if (!competes(i)) continue;
      scored.push_back(_score_profile(profiles[i], {}, {}, residual_terms, rules, query, &facts[i]));
    }
    sort_by_score(scored);
    if (scored.empty() || require_member(scored.front(), "score").get<int>() <= 0) {
      return finish("clarify_required", Json::array(), "business_scope");
    }
    const int first = require_member(scored[0], "score").get<int>();
    const int gap = scored.size() > 1 ? first - require_member(scored[1], "score").get<int>() : first;
    if (gap >= CLARIFY_SCORE_GAP) {
      return finish("candidate_ready", first_n(scored, candidate_limit), std::nullopt);
    }
    return finish("clarify_required", first_n(scored, candidate_limit), "dataset_selection");
  }

  // Without a metric, a platform alone, or at most one domain with no slot, is too little to
  // choose a dataset.
  if (!has_metric) {
    if (domains.empty() && slots.size() == 1 && slots.front().first == "platform") {
      return finish("clarify_required", Json::array(), "business_scope");
    }
    if (slots.empty() && domains.size() <= 1) {
      return finish("clarify_required", Json::array(), "business_scope");
    }
  }

  if (!_semantics_are_compatible(slots, rules)) {
    // Built with _result directly, so this reply carries no default-dataset recommendation.
    return _result("clarify_required", intent, semantics.slots, Json::array(), "incompatible_scope");
  }

  std::vector<std::size_t> eligible;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    if (competes(i) && _covers(profiles[i], domains, slots, rules, &facts[i])) eligible.push_back(i);
  }
  // No competing dataset covers every domain and slot asked for.
  if (eligible.empty()) return finish("clarify_required", Json::array(), "dataset_constraints");

  // When the user named no ad type or grain and every eligible dataset is narrower than asked,
  // choosing any of them would add a constraint the user did not state.
  const bool names_business = std::any_of(slots.begin(), slots.end(), [](const auto& entry) {
    return entry.first == "ad_type" || entry.first == "grain";
  });
  if (!names_business && std::all_of(eligible.begin(), eligible.end(), [&](std::size_t i) {
        return _unrequested_business_specificity(profiles[i], slots) > 0;
      })) {
    return finish("clarify_required", Json::array(), "dataset_constraints");
  }

  std::vector<Json> scored;
  for (std::size_t i : eligible) {
    scored.push_back(_score_profile(profiles[i], domains, slots, residual_terms, rules, query, &facts[i]));
  }
  // `scored` is not empty because `eligible` is not. Only candidates sharing the best rank stay,
  // then the score gap decides between them.
  RankKey best = rank_of(scored.front());
  for (const Json& candidate : scored) best = std::min(best, rank_of(candidate));
  std::vector<Json> contenders;
  for (Json& candidate : scored) {
    if (rank_of(candidate) == best) contenders.push_back(std::move(candidate));
  }
  sort_by_score(contenders);
  if (contenders.size() == 1) {
    return finish("candidate_ready", first_n(contenders, candidate_limit), std::nullopt);
  }
  const int gap =
      require_member(contenders[0], "score").get<int>() - require_member(contenders[1], "score").get<int>();
  if (gap >= CLARIFY_SCORE_GAP) {
    return finish("candidate_ready", first_n(contenders, candidate_limit), std::nullopt);
  }
  return finish("clarify_required", first_n(contenders, candidate_limit), "dataset_selection");
}

// Plain substring search over the already normalized text.
bool contains_any(std::string_view text, const auto& phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view phrase) { return text.find(phrase) != std::string_view::npos; });
}

}  // namespace
}  // namespace detail

// Checks run in this order: shapes, depth, UTF-8, length, top_n. Any failure throws before any
// work on the query.
Json plan_query(std::string_view query, const Json& cards, const Json& rules, int top_n,
                const PlanQueryOptions& options) {
  using namespace detail;
  if (!cards.is_array()) throw TypeError("cards_must_be_list");
  if (!rules.is_object()) throw TypeError("rules_must_be_object");
  require_json_depth(cards, "cards");
  require_json_depth(rules, "rules");
  if (!is_valid_utf8(query)) throw ValueError("invalid_utf8");

  if (cp_length(query) > MAX_QUERY_CHARS) throw ValueError("query_too_long");
  if (top_n < 1) throw ValueError("invalid_top_n");
  // top_n is capped at MAX_CANDIDATES, the same cap _result applies.
  const int candidate_limit = std::min(top_n, MAX_CANDIDATES);

  // Validating the rules and cards and profiling every card depend on their content alone:
  // requests over the same account share that work.
  const std::shared_ptr<const PreparedSelection> selection = _prepared_selection(cards, rules);
  const Json& validated_rules = selection->rules;
  const host::PreparedRules& prepared = selection->prepared;
  const Profiles& profiles = selection->profiles;

  // A blank query still pays for validating the cards and rules, so bad input throws even here.
  if (strip(query).empty()) {
    return _result("clarify_required", "unknown", Json::object(), Json::array(), "query");
  }

  const std::string normalized_query = _normalize(query);

  const std::set<std::string>& authorized_aliases = selection->authorized_aliases;
  const std::set<std::string>& authorized_names = selection->authorized_names;
  const std::u32string wide_query = to_u32(normalized_query);
  bool out_of_scope = false;
  // Any alias or technical dataset name in the query that the account does not have refuses the
  // whole request, even when other references are valid.
  for (const Match& m : ALIAS_REFERENCE_RE().find_all(wide_query)) {
    if (!authorized_aliases.count(m.str())) out_of_scope = true;
  }
  for (const Match& m : TECHNICAL_DATASET_NAME_RE().find_all(wide_query)) {
    if (!authorized_names.count(m.str())) out_of_scope = true;
  }
  if (out_of_scope) {
    return _result("clarify_required", "direct_dataset", Json::object(), Json::array(),
                   "dataset_not_available_in_current_scope");
  }

  // The identity tiers read slots from the request with the chosen datasets' own texts
  // blanked out, and attach the coverage of both readings.
  auto identity_reading = [&](Json& candidates) {
    const std::string semantic_query =
        _semantic_query_without_candidate_identity(normalized_query, candidates, profiles);
    host::QuerySemantics semantics = extract_query_semantics(semantic_query, prepared);
    const std::vector<SlotSets> readings = {
        to_slot_sets(semantics.slots),
        to_slot_sets(extract_query_semantics(normalized_query, prepared).slots)};
    _attach_slot_coverage(candidates, profiles, readings, validated_rules);
    return semantics;
  };

  // First tier: datasets named directly. Several matches, or a query component picked without
  // asking for permission values, need the user to name a business dataset.
  Json explicit_candidates = _explicit_candidates(normalized_query, profiles, &selection->facts);
  if (!explicit_candidates.empty()) {
    const host::QuerySemantics semantics = identity_reading(explicit_candidates);
    const ValueSet domains(semantics.domains.begin(), semantics.domains.end());
    const SlotSets slots = to_slot_sets(semantics.slots);
    const bool component_blocked =
        require_member(explicit_candidates[0], "dataset_category") == "query_component" &&
        !_permission_enum_requested(query);
    const Json listed = first_n(explicit_candidates, candidate_limit);
    if (explicit_candidates.size() > 1 || component_blocked) {
      return _result("clarify_required", "direct_dataset", semantics.slots, listed, "business_dataset");
    }
    if (!_description_candidates_cover_constraints(explicit_candidates, profiles, domains, slots,
                                                   validated_rules)) {
      return _result("clarify_required", "direct_dataset", semantics.slots, listed, "dataset_constraints");
    }
    return _result("candidate_ready", "direct_dataset", semantics.slots, listed, std::nullopt);
  }

  // Rejection terms are matched on the normalized query.
  const bool default_dataset_rejected = contains_any(normalized_query, DEFAULT_DATASET_REJECTION_TERMS);

  Json description_matches = _description_candidates(normalized_query, profiles, &selection->facts);
  // Default datasets the user ruled out are removed before the description tier counts its
  // matches.
  if (default_dataset_rejected) {
    std::set<std::string> default_aliases;
    for (std::size_t i = 0; i < profiles.size(); ++i) {
      if (selection->facts[i].is_default_dataset) {
        default_aliases.insert(require_member(profiles[i].card, "dataset_alias").get<std::string>());
      }
    }
    Json kept = Json::array();
    for (Json& candidate : description_matches) {
      if (!default_aliases.count(require_member(candidate, "dataset_alias").get<std::string>())) {
        kept.push_back(std::move(candidate));
      }
    }
    description_matches = std::move(kept);
  }
  // Second tier: unlike the first, constraints are checked before the query-component block.
  if (!description_matches.empty()) {
    const host::QuerySemantics semantics = identity_reading(description_matches);
    const ValueSet domains(semantics.domains.begin(), semantics.domains.end());
    const SlotSets slots = to_slot_sets(semantics.slots);
    const Json listed = first_n(description_matches, candidate_limit);
    if (description_matches.size() > 1) {
      return _result("clarify_required", "direct_description", semantics.slots, listed, "dataset_selection");
    }
    if (!_description_candidates_cover_constraints(description_matches, profiles, domains, slots,
                                                   validated_rules)) {
      return _result("clarify_required", "direct_description", semantics.slots, listed,
                     "dataset_constraints");
    }
    if (require_member(description_matches[0], "dataset_category") == "query_component" &&
        !_permission_enum_requested(query)) {
      return _result("clarify_required", "direct_description", semantics.slots, listed, "business_dataset");
    }
    return _result("candidate_ready", "direct_description", semantics.slots, listed, std::nullopt);
  }

  // Neither identity tier matched, so typed selection decides.
  return typed_selection(query, *selection, candidate_limit, options.recommend_default_dataset,
                         default_dataset_rejected);
}

// Each row set is depth-checked before _authorized_cards copies from it; the result is returned as
// a copy.
Json load_authorized_cards(const host::MetadataAdapter& adapter) {
  // The card index copies from these rows: they are measured first. The adapter hands out
  // the same rows on every read while it lives.
  require_json_depth(adapter.datasets_rows(), "datasets_rows");
  require_json_depth(adapter.fields_rows(), "fields_rows");
  require_json_depth(adapter.select_columns_rows(), "select_columns_rows");
  return *detail::_authorized_cards(adapter);
}

}  // namespace tessaro::askpilot
