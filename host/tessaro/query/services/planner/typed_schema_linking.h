#pragma once
// Stands in for the host's schema-linking service (tessaro.query.services.planner.typed_schema_linking).
//
// It reads business semantics out of texts and dataset cards with the intent rules: the
// domains, the slot values (platform, ad type, grain) and the metrics a request names, and
// the domains, supported slot values and slot modes of a dataset card.
//
// Matching rule shared by everything here: a term occurs in a text when its normalised form
// is a substring of the normalised text; where the term begins or ends with an ASCII letter,
// digit or "_", the text may not have another of those right next to it there. So "vc" is
// found in "只看vc" and "amazon vc" but not in "vcs", and Chinese terms are found anywhere.
// Within one slot (and among metric terms) a hit that lies inside a longer hit is dropped, so
// "亚马逊vc" names amazon_vc only, not amazon as well.
//
// Every function returns new values owned by the caller, keeps nothing between calls and may
// be called from several threads at once. Texts that are not UTF-8 raise
// ValueError("invalid_utf8").

#include "tessaro/common/json.h"
#include "tessaro/common/regex.h"

#include <nlohmann/json.hpp>  // profiles and semantics hold records by value

#include <array>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaro::host {

// Longest dataset alias or name, in characters.
inline constexpr std::size_t MAX_TEXT_LENGTH = 128;

// Card keys holding lists of field terms, in this order.
inline constexpr std::array<std::string_view, 3> FIELD_TERM_KEYS = {"dimension_terms", "metric_terms",
                                                                    "select_column_terms"};

// Dataset alias references written in a normalised request. The host gives every dataset an
// alias beginning "ds_" and every permission component one beginning "cmp_"; such a word,
// standing alone, is a reference. Ordinary words, Chinese text and field names such as
// "platform_name" never match.
const Regex& ALIAS_REFERENCE_RE();

using ValueSet = std::set<std::string>;
// Requested slot values in the order the semantics report the slots.
using SlotSets = std::vector<std::pair<std::string, ValueSet>>;

// What a dataset card offers, read with the rules.
struct CardProfile {
  Json card;
  ValueSet domains;
  // Every slot of the rules, with the values the dataset supports.
  std::map<std::string, ValueSet, std::less<>> slots;
  // Every slot of the rules: "fixed", "filterable", "unsupported" or "unknown".
  std::map<std::string, std::string, std::less<>> slot_modes;
  // The dataset's own texts (alias, name, description, remarks), normalised.
  std::string text;
};

// What a request names.
struct QuerySemantics {
  // Domain names, in the order of the rules.
  std::vector<std::string> domains;
  // Object: slot name -> list of value texts, slots and values in the order of the rules; no
  // key for a slot the text does not name.
  Json slots;
  // The metric terms found, normalised, in the order they occur in the text.
  std::vector<std::string> metrics;
};

// Checks the shape of the rules document and returns a copy of it, unchanged; raises
// TypeError or ValueError("invalid_rules:...") naming the first problem. Idempotent.
Json validate_rules(const Json& rules);

// The rules with every term normalised once, for reading many texts and cards with one
// document. Tolerates documents that were not validated, as long as they have the domain and
// slot tables.
struct PreparedRules {
  explicit PreparedRules(const Json& rules);

  struct Entry {
    std::string name;
    std::vector<std::string> terms;  // normalised
  };
  struct Slot {
    std::string name;
    std::vector<Entry> values;
  };
  std::vector<Entry> domain_terms;
  std::vector<Entry> domain_patterns;
  std::vector<Slot> slots;
  std::vector<Entry> metrics;
  std::map<std::string, std::vector<std::string>, std::less<>> filter_fields;  // normalised
  std::map<std::string, std::vector<std::string>, std::less<>> members;
};

QuerySemantics extract_query_semantics(std::string_view text, const Json& rules);
QuerySemantics extract_query_semantics(std::string_view text, const PreparedRules& rules);

CardProfile profile_card(const Json& card, const Json& rules);
// The same, taking over the card instead of copying it.
CardProfile profile_card(Json&& card, const Json& rules);
CardProfile profile_card(Json&& card, const PreparedRules& rules);

// NFKC, full case folding, trimming.
std::string normalize(std::string_view text);
inline std::string normalize(const std::string& text) { return normalize(std::string_view(text)); }
inline std::string normalize(const char* text) { return normalize(std::string_view(text)); }
// The same for a JSON value: null gives the empty text; any other non-text is a TypeError.
std::string normalize(const Json& value);

bool term_matches(std::string_view term, std::string_view text);
// The same for a text that is already normalised (normalising is idempotent), without doing
// it again: for matching many terms against one long text.
bool term_matches_normalized(std::string_view term, std::string_view normalized_text);

// Chinese label of a slot; KeyError(slot) for a slot this service cannot label.
std::string slot_label(std::string_view slot);
// Chinese label of one slot value, from the rules.
std::string slot_value_label(const Json& rules, std::string_view slot, std::string_view value);

}  // namespace tessaro::host
