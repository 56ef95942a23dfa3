#pragma once
// The steps of dataset selection, exposed for tests.

#include "tessaro/common/json.h"
#include "tessaro/query/services/planner/askpilot/askpilot.h"
#include "tessaro/query/services/planner/typed_schema_linking.h"

#include <array>
#include <memory>
#include <optional>
#include <set>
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

// What selection derives from one validated card under the rules, worked out once per
// preparation of the cards (see PreparedSelection) instead of on every request. Where a step
// below takes facts, null means it derives them from the profile itself with the same result;
// facts given must have been made with the rules that the step is given.
struct ProfileFacts {
  std::u32string alias;     // _folded_identifier of the alias
  std::u32string name;      // _folded_identifier of the name
  std::string description;  // normalised
  bool is_normal = false;   // dataset_category is "normal"
  bool is_default_dataset = false;

  // What only some requests need, worked out on first use and kept; any thread may be the
  // first. The profile's text normalised; _field_text of the card; and what
  // _domain_shown_by_fields tells for a domain of the rules (false for any other).
  const std::string& own_text() const;
  const std::string& field_text() const;
  bool shows_domain(std::string_view domain) const;

  const CardProfile* profile = nullptr;  // both outlive the facts
  const host::PreparedRules* rules = nullptr;
  struct Lazy;
  std::shared_ptr<Lazy> lazy;
};
using ProfileFactList = std::vector<ProfileFacts>;
ProfileFacts _profile_facts(const CardProfile& profile, const host::PreparedRules& rules);
// An identifier normalised and under simple case folding; empty when nothing is left.
std::u32string _folded_identifier(std::string_view identifier);
// The field terms of the card joined by single blanks, normalised.
std::string _field_text(const Json& card);
// Every field term of the card normalised, one a line.
std::string _field_lines(const Json& card);
// Whether one domain's rule (its terms, then its description patterns) shows in field lines.
bool _domain_shown_by_fields(const Json& domain_rule, std::string_view field_lines);

// Cards.
Json _validate_string_list(const Json& value, std::string_view label);
Json _validate_cards(const Json& cards);

// Explicit identity.
bool _identifier_in_query(std::string_view query, std::string_view identifier);
Json _explicit_candidates(std::string_view query, const Profiles& profiles,
                          const ProfileFactList* facts = nullptr);
bool _permission_enum_requested(std::string_view query);

// Chinese description and identity masking.
Json _description_candidates(std::string_view query, const Profiles& profiles,
                             const ProfileFactList* facts = nullptr);
std::vector<const CardProfile*> _description_candidate_profiles(const Json& candidates,
                                                                const Profiles& profiles);
std::string _semantic_query_without_candidate_identity(std::string_view query, const Json& candidates,
                                                       const Profiles& profiles);

// Coverage.
bool _domains_are_covered(const CardProfile& profile, const ValueSet& domains, const Json& rules,
                          const ProfileFacts* facts = nullptr);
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
bool _covers(const CardProfile& profile, const ValueSet& domains, const SlotSets& slots, const Json& rules,
             const ProfileFacts* facts = nullptr);

// Default instant dataset.
bool _is_default_dataset_profile(const CardProfile& profile);
// A candidate object, or null.
Json _default_dataset_candidate(const Profiles& profiles, const ValueSet& domains, const SlotSets& slots,
                                const std::vector<std::string>& metrics, const Json& rules,
                                const ProfileFactList* facts = nullptr);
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
// The same for a text that is already normalised.
std::vector<std::string> _matching_normalized_fragments(const std::vector<std::string>& fragments,
                                                        std::string_view normalized_text);

// What selection derives from the cards and the rules alone: the validated rules and their
// prepared form, one profile per validated card (in card order), and the case-folded aliases
// and names of all cards. Immutable once built, so any number of requests may share it.
struct PreparedSelection {
  // Validates the rules, then the cards, raising their errors.
  PreparedSelection(const Json& cards, const Json& rules);
  // The facts point into the profiles and the prepared rules: it stays where it was built.
  PreparedSelection(const PreparedSelection&) = delete;
  PreparedSelection& operator=(const PreparedSelection&) = delete;

  Json rules;
  host::PreparedRules prepared;
  Profiles profiles;
  ProfileFactList facts;  // one per profile, in the same order
  std::set<std::string> authorized_aliases;
  std::set<std::string> authorized_names;
};

// Writes into `key` a text that two (cards, rules) pairs share exactly when they hold the
// same values; false for values that no JSON text can hold. Only for values within the depth
// bound.
bool _content_key(const Json& cards, const Json& rules, std::string& key);

// The preparation of these cards and rules, shared with earlier calls that passed the same
// content (never looked up by object identity). Raises what validation raises. Thread-safe.
std::shared_ptr<const PreparedSelection> _prepared_selection(const Json& cards, const Json& rules);

// The validated cards of the adapter's rows, shared with earlier calls whose rows held the
// same content (never looked up by the adapter or its rows' addresses). Rows must be within
// the depth bound. Raises what the card index and validation raise. Thread-safe.
std::shared_ptr<const Json> _authorized_cards(const host::MetadataAdapter& adapter);

// Scoring and the contract.
Json _score_profile(const CardProfile& profile, const ValueSet& domains, const SlotSets& slots,
                    const std::vector<std::string>& residual_terms, const Json& rules, std::string_view query,
                    const ProfileFacts* facts = nullptr);
Json _result(std::string_view status, std::string_view intent, const Json& slots, const Json& candidates,
             const std::optional<std::string>& missing);

}  // namespace tessaro::askpilot::detail
