#pragma once
// The steps of dataset selection, exposed for tests.

#include "tessaro/common/json.h"
#include "tessaro/query/services/planner/askpilot/askpilot.h"
#include "tessaro/query/services/planner/typed_schema_linking.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::askpilot::detail {

using host::CardProfile;
using host::SlotSets;
using host::ValueSet;
using Profiles = std::vector<CardProfile>;
// Grain and ad-type surplus, unrequested specificity, platform surplus, filterable breadth,
// domain surplus; smaller is better.
using RankKey = std::array<int, 5>;

// The schema-linking services under the names selection uses.
inline std::string _normalize(std::string_view text) { return host::normalize(text); }
inline std::string _normalize(const std::string& text) { return host::normalize(text); }
inline std::string _normalize(const char* text) { return host::normalize(text); }
inline std::string _normalize(const Json& value) { return host::normalize(value); }
inline bool _term_matches(std::string_view term, std::string_view text) {
  return host::term_matches(term, text);
}
inline Json _validate_rules(const Json& rules) { return host::validate_rules(rules); }
inline CardProfile _profile_card(const Json& card, const Json& rules) {
  return host::profile_card(card, rules);
}
inline CardProfile _profile_card(Json&& card, const Json& rules) {
  return host::profile_card(std::move(card), rules);
}

// Slot map of the semantics (slot -> list) as slot -> set, in order.
SlotSets to_slot_sets(const Json& slots);

// Cards.
Json _validate_string_list(const Json& value, std::string_view label);
Json _validate_cards(const Json& cards);

// Explicit identity.
bool _identifier_in_query(std::string_view query, std::string_view identifier);
Json _explicit_candidates(std::string_view query, const Profiles& profiles);
bool _permission_enum_requested(std::string_view query);

// Chinese description and identity masking.
Json _description_candidates(std::string_view query, const Profiles& profiles);
std::vector<const CardProfile*> _description_candidate_profiles(const Json& candidates,
                                                                const Profiles& profiles);
std::string _semantic_query_without_candidate_identity(std::string_view query, const Json& candidates,
                                                       const Profiles& profiles);

// Coverage.
bool _domains_are_covered(const CardProfile& profile, const ValueSet& domains, const Json& rules);
bool _slot_is_covered(const CardProfile& profile, std::string_view name, const ValueSet& requested,
                      const Json& rules);
ValueSet _expanded_values(std::string_view name, const ValueSet& values, const Json& rules);
bool _description_candidates_cover_constraints(const Json& candidates, const Profiles& profiles,
                                               const ValueSet& domains, const SlotSets& slots,
                                               const Json& rules);

// Residual words and metric evidence.
std::vector<std::string> _query_tokens(std::string_view query, const ValueSet& matched_terms);
bool _has_chinese_metric_evidence(std::string_view query, const CardProfile& profile);
bool _default_ad_report(const CardProfile& profile, const SlotSets& slots, std::string_view query);

// Grain coverage. A null reading counts as an empty one.
Json _extra_slot_terms(const CardProfile& profile, const SlotSets* slots, const Json& rules);
Json& _attach_slot_coverage(Json& candidates, const Profiles& profiles,
                            const std::vector<SlotSets>& slot_readings, const Json& rules);
SlotSets _raw_slot_reading(std::string_view query, const Json& rules);
bool _covers(const CardProfile& profile, const ValueSet& domains, const SlotSets& slots, const Json& rules);

// Default instant dataset.
bool _is_default_dataset_profile(const CardProfile& profile);
// A candidate object, or null.
Json _default_dataset_candidate(const Profiles& profiles, const ValueSet& domains, const SlotSets& slots,
                                const std::vector<std::string>& metrics, const Json& rules);
Json _with_default_dataset_recommendation(Json result, const Json& candidate);

// Rank, specificity, compatibility.
int _slot_extra_count(const CardProfile& profile, const SlotSets& slots, const Json& rules,
                      const ValueSet& names);
int _unrequested_specificity(const CardProfile& profile, const SlotSets& slots);
int _unrequested_business_specificity(const CardProfile& profile, const SlotSets& slots);
RankKey _semantic_rank(const CardProfile& profile, const ValueSet& domains, const SlotSets& slots,
                       const Json& rules);
bool _semantics_are_compatible(const SlotSets& slots, const Json& rules);
std::vector<std::string> _matching_fragments(const std::vector<std::string>& fragments,
                                             std::string_view text);

// Scoring and the contract.
Json _score_profile(const CardProfile& profile, const ValueSet& domains, const SlotSets& slots,
                    const std::vector<std::string>& residual_terms, const Json& rules,
                    std::string_view query);
Json _result(std::string_view status, std::string_view intent, const Json& slots, const Json& candidates,
             const std::optional<std::string>& missing);

}  // namespace tessaro::askpilot::detail
