// Coverage of domains and slots, residual words, grain coverage, the semantic rank and the
// default instant dataset.

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"
#include "tessaro/query/services/planner/askpilot/askpilot.h"
#include "tessaro/query/services/planner/askpilot/askpilot_internal.h"
#include "tessaro/query/services/planner/field_semantics.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace tessaro::askpilot::detail {
namespace {

// Looks up the values the profile supports for a slot. A slot missing from profile.slots throws
// KeyError instead of reading as empty, so every caller that passes a requested slot name requires
// the profile to carry that slot.
const ValueSet& profile_slot(const CardProfile& profile, std::string_view name) {
  auto it = profile.slots.find(name);
  if (it == profile.slots.end()) throw KeyError(std::string(name));
  return it->second;
}

// Same lookup for the slot's mode. A slot without a mode throws KeyError, so _slot_is_covered and
// _semantic_rank fail on a profile whose slot_modes lack a requested slot.
const std::string& profile_mode(const CardProfile& profile, std::string_view name) {
  auto it = profile.slot_modes.find(name);
  if (it == profile.slot_modes.end()) throw KeyError(std::string(name));
  return it->second;
}

// Linear scan of the slot/value pairs, returning the first match. The pointer refers into `slots`
// and is valid only while `slots` lives; nullptr means the query did not request the slot.
const ValueSet* requested_slot(const SlotSets& slots, std::string_view name) {
  for (const auto& [slot, values] : slots) {
    if (slot == name) return &values;
  }
  return nullptr;
}

// std::includes needs both sets iterated in the same sorted order. An empty `part` is always a
// subset, so an empty request is covered by any supported set.
bool is_subset(const ValueSet& part, const ValueSet& whole) {
  return std::includes(whole.begin(), whole.end(), part.begin(), part.end());
}

// A non-string item throws TypeError rather than being skipped, so one numeric term in a card or
// rule list aborts the whole caller. The returned reference lives as long as `item`.
const std::string& string_item(const Json& item) {
  if (!item.is_string()) throw TypeError("term_must_be_text");
  return item.get_ref<const std::string&>();
}

// substr clamps to the text length, so a prefix longer than the text compares unequal instead of
// throwing.
bool starts_with(std::u32string_view text, std::u32string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The size check comes first because `text.size() - suffix.size()` would wrap around for a suffix
// longer than the text.
bool ends_with(std::u32string_view text, std::u32string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// An empty text counts as digits, since all_of over nothing is true.
bool is_digits(std::u32string_view text) {
  return std::all_of(text.begin(), text.end(), [](char32_t c) { return c >= U'0' && c <= U'9'; });
}

bool is_ascii32(std::u32string_view text) {
  return std::all_of(text.begin(), text.end(), [](char32_t c) { return c < 0x80; });
}

}  // namespace

// Appends every string term under each FIELD_TERM_KEYS array, each followed by a line break, and
// normalises the joined text once. For example, terms "a" and "b" become "a\nb\n" before
// normalising. Missing or non-array keys are skipped, but a non-string term throws.
std::string _field_lines(const Json& card) {
  std::string joined;
  for (std::string_view key : FIELD_TERM_KEYS) {
    const Json* terms = find_member(card, key);
    if (terms == nullptr || !terms->is_array()) continue;
    for (const Json& term : *terms) {
      joined += string_item(term);
      joined += '\n';
    }
  }
  return _normalize(joined);
}

// Both "terms" and "description_patterns" must exist in the rule. A domain is shown as soon as one
// non-empty normalised item occurs in the field text. Items that normalise to empty are skipped
// because an empty string occurs everywhere.
bool _domain_shown_by_fields(const Json& domain_rule, std::string_view field_lines) {
  for (std::string_view key : {std::string_view("terms"), std::string_view("description_patterns")}) {
    for (const Json& item : require_member(domain_rule, key)) {
      const std::string term = _normalize(string_item(item));
      if (term.empty()) continue;
      // An item that spans a line break could match across two field terms, so only single-line
      // items count.
      if (term.find('\n') == std::string::npos && field_lines.find(term) != std::string_view::npos) return true;
    }
  }
  return false;
}

// Requested domains the profile already lists are covered outright; each remaining one needs a
// rule entry, since require_member throws otherwise. It must then be shown by the precomputed
// facts or by the card's field text. For example, requested {a, b} against profile domains {a}
// leaves {b}, and the result depends on b's rule alone.
bool _domains_are_covered(const CardProfile& profile, const ValueSet& domains, const Json& rules,
                          const ProfileFacts* facts) {
  std::vector<std::string> missing;
  std::set_difference(domains.begin(), domains.end(), profile.domains.begin(), profile.domains.end(),
                      std::back_inserter(missing));
  if (missing.empty()) return true;

  // All field terms in one normalised text, one term a line: a rule term (which holds no line
  // break) occurs in some field term exactly when it occurs in this text.
  std::string field_lines;
  // The field text is built once, only when no facts are given, and shared by every missing
  // domain.
  if (facts == nullptr) field_lines = _field_lines(profile.card);
  const Json& rule_table = require_member(rules, "domains");
  for (const std::string& domain : missing) {
    const Json& rule = require_member(rule_table, domain);
    const bool shown = facts != nullptr ? facts->shows_domain(domain) : _domain_shown_by_fields(rule, field_lines);
    if (!shown) return false;
  }
  return true;
}

// Only the "platform" slot expands. Each value with an entry under platform_scope.members is
// replaced by that entry's items; values without one are kept. For example, {x} with members x =
// ["p","q"] yields {p, q}. The expansion is a single level, and the rules must hold
// platform_scope.members even when `values` is empty.
ValueSet _expanded_values(std::string_view name, const ValueSet& values, const Json& rules) {
  if (name != "platform") return values;
  const Json& members = require_member(require_member(rules, "platform_scope"), "members");
  ValueSet out;
  for (const std::string& value : values) {
    const Json* entry = find_member(members, value);
    if (entry == nullptr) {
      out.insert(value);
      continue;
    }
    for (const Json& member : *entry) out.insert(string_item(member));
  }
  return out;
}

// A slot is uncovered outright when its mode is "unsupported" or "unknown" or it supports nothing.
// Otherwise both sides are expanded before the subset test, so requested x (expanding to {p, q})
// is covered by supported {p, q, r}.
bool _slot_is_covered(const CardProfile& profile, std::string_view name, const ValueSet& requested,
                      const Json& rules) {
  const ValueSet& supported = profile_slot(profile, name);
  const std::string& mode = profile_mode(profile, name);
  if (mode == "unsupported" || mode == "unknown" || supported.empty()) return false;
  return is_subset(_expanded_values(name, requested, rules), _expanded_values(name, supported, rules));
}

// Each profile resolved from the candidates must cover every domain and every requested slot
// except platform. Candidates whose alias resolves to no profile are dropped silently, and an
// empty candidate list yields true.
bool _description_candidates_cover_constraints(const Json& candidates, const Profiles& profiles,
                                               const ValueSet& domains, const SlotSets& slots,
                                               const Json& rules) {
  for (const CardProfile* profile : _description_candidate_profiles(candidates, profiles)) {
    if (!_domains_are_covered(*profile, domains, rules)) return false;
    for (const auto& [slot, values] : slots) {
      if (slot == "platform") continue;
      if (!_slot_is_covered(*profile, slot, values, rules)) return false;
    }
  }
  return true;
}

// Produces the words of the query that the matched terms do not explain. Each token first loses at
// most one known prefix and one known suffix. A non-ASCII token is then split wherever a non-ASCII
// matched term occurs. The pieces are filtered, and the output keeps first-occurrence order.
std::vector<std::string> _query_tokens(std::string_view query, const ValueSet& matched_terms) {
  const std::u32string normalized = to_u32(_normalize(query));

  // Matched terms in their comparison form, longest first (ties in code-point order, so the
  // result does not depend on the order of the set).
  std::vector<std::u32string> terms;
  // ASCII terms are dropped later by exact comparison with a whole piece; non-ASCII terms are
  // instead cut out of tokens.
  std::set<std::string> ascii_terms;
  for (const std::string& term : matched_terms) {
    std::string n = _normalize(term);
    if (is_ascii(n)) ascii_terms.insert(n);
    std::u32string wide = to_u32(n);
    // Distinct raw terms can normalise to the same form, so duplicates are skipped before sorting.
    if (std::find(terms.begin(), terms.end(), wide) == terms.end()) terms.push_back(std::move(wide));
  }
  // Cutting longer terms first keeps a shorter term from splitting a longer one. With terms "ab"
  // and "a", token "abc" becomes " c" rather than leaving "b" behind.
  std::sort(terms.begin(), terms.end(), [](const std::u32string& a, const std::u32string& b) {
    if (a.size() != b.size()) return a.size() > b.size();
    return a < b;
  });

  // Built once per process from QUERY_PREFIXES and reused by every call; the suffix list below
  // works the same way.
  static const std::vector<std::u32string> prefixes = [] {
    std::vector<std::u32string> out;
    for (std::string_view p : QUERY_PREFIXES) out.push_back(to_u32(p));
    return out;
  }();
  static const std::vector<std::u32string> suffixes = [] {
    std::vector<std::u32string> out;
    for (std::string_view s : QUERY_SUFFIXES) out.push_back(to_u32(s));
    return out;
  }();

  std::vector<std::string> out;
  std::set<std::string> emitted;
  for (const Match& m : TOKEN_RE().find_all(normalized)) {
    std::u32string token = m.u32();
    // Only the first listed prefix that fits is removed, and the suffix loop likewise removes one.
    for (const std::u32string& prefix : prefixes) {
      if (starts_with(token, prefix)) {
        token.erase(0, prefix.size());
        break;
      }
    }
    for (const std::u32string& suffix : suffixes) {
      if (ends_with(token, suffix)) {
        token.erase(token.size() - suffix.size());
        break;
      }
    }

    std::vector<std::u32string> pieces;
    // ASCII tokens are never cut by terms; an ASCII piece that equals a matched term is dropped
    // further down.
    if (is_ascii32(token)) {
      pieces.push_back(token);
    } else {
      for (const std::u32string& term : terms) {
        if (term.empty() || is_ascii32(term)) continue;
        std::u32string cut;
        std::size_t pos = 0;
        // Replaces every non-overlapping occurrence, scanning left to right, with a single space
        // that later separates pieces.
        while (true) {
          const std::size_t at = token.find(term, pos);
          if (at == std::u32string::npos) break;
          cut.append(token, pos, at - pos);
          cut.push_back(U' ');
          pos = at + term.size();
        }
        cut.append(token, pos, std::u32string::npos);
        token = std::move(cut);
      }
      std::u32string piece;
      // Splits on spaces, dropping empty runs, so adjacent cuts leave no empty pieces.
      for (char32_t c : token) {
        if (is_space(c)) {
          if (!piece.empty()) pieces.push_back(std::move(piece));
          piece.clear();
        } else {
          piece.push_back(c);
        }
      }
      if (!piece.empty()) pieces.push_back(std::move(piece));
    }

    for (const std::u32string& piece : pieces) {
      // Drops pieces shorter than two code points, pure digits, stop tokens, pieces already
      // emitted, and ASCII pieces equal to a matched term.
      if (piece.size() < 2 || is_digits(piece)) continue;
      std::string text = to_utf8(piece);
      if (std::find(STOP_TOKENS.begin(), STOP_TOKENS.end(), text) != STOP_TOKENS.end()) continue;
      if (emitted.count(text)) continue;
      if (is_ascii32(piece) && ascii_terms.count(text)) continue;
      emitted.insert(text);
      out.push_back(std::move(text));
    }
  }
  return out;
}

// Only metric terms that normalise to at least two code points and are not pure ASCII count. Each
// is tested against the raw query through _term_matches. The card must carry "metric_terms".
bool _has_chinese_metric_evidence(std::string_view query, const CardProfile& profile) {
  for (const Json& item : require_member(profile.card, "metric_terms")) {
    const std::string& term = string_item(item);
    const std::string normalized = _normalize(term);
    if (cp_length(normalized) < 2 || is_ascii(normalized)) continue;
    if (_term_matches(term, query)) return true;
  }
  return false;
}

// The query must request ad_type and must not request grain. The profile's ad_type set must equal
// the requested set exactly, with no platform-style expansion. The normalised description must end
// with the fixed suffix, and a non-ASCII metric term must match the query.
bool _default_ad_report(const CardProfile& profile, const SlotSets& slots, std::string_view query) {
  const ValueSet* ad_types = requested_slot(slots, "ad_type");
  if (ad_types == nullptr) return false;
  if (requested_slot(slots, "grain") != nullptr) return false;
  if (profile_slot(profile, "ad_type") != *ad_types) return false;
  const std::string description = _normalize(member_or_null(profile.card, "description"));
  // The suffix's size is its UTF-8 byte length, matching the byte-wise compare on the description.
  constexpr std::string_view suffix = "广告数据集";
  if (description.size() < suffix.size() ||
      description.compare(description.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  return _has_chinese_metric_evidence(query, profile);
}

// For each requested slot where the profile's mode is "fixed", lists the supported values beyond
// the request, after expansion. Slots the profile lacks or does not fix are skipped, and a null
// `slots` gives an empty object. For example, fixed grain {day, hour} with {day} requested yields
// surplus {hour}.
Json _extra_slot_terms(const CardProfile& profile, const SlotSets* slots, const Json& rules) {
  Json result = Json::object();
  if (slots == nullptr) return result;
  for (const auto& [slot, values] : *slots) {
    auto supported_it = profile.slots.find(slot);
    if (supported_it == profile.slots.end()) continue;
    auto mode_it = profile.slot_modes.find(slot);
    if (mode_it == profile.slot_modes.end() || mode_it->second != "fixed") continue;
    const ValueSet supported = _expanded_values(slot, supported_it->second, rules);
    const ValueSet requested = _expanded_values(slot, values, rules);
    std::vector<std::string> surplus;
    std::set_difference(supported.begin(), supported.end(), requested.begin(), requested.end(),
                        std::back_inserter(surplus));
    if (surplus.empty()) continue;
    Json entry = Json::object();
    entry["slot_label_zh"] = host::slot_label(slot);
    Json requested_zh = Json::array();
    // Requested labels come from the values as asked, while surplus labels come from the expanded
    // set.
    for (const std::string& value : values) {
      requested_zh.push_back(host::slot_value_label(rules, slot, value));
    }
    Json surplus_zh = Json::array();
    for (const std::string& value : surplus) {
      surplus_zh.push_back(host::slot_value_label(rules, slot, value));
    }
    entry["requested_zh"] = std::move(requested_zh);
    entry["surplus_zh"] = std::move(surplus_zh);
    result[slot] = std::move(entry);
  }
  return result;
}

// Edits the candidates in place and returns the same array for chaining. Each candidate with a
// string alias gets grain_coverage merged over every slot reading; for each slot, the entry with
// the most surplus values wins. Candidates without a matching profile are left untouched, and a
// non-array throws.
Json& _attach_slot_coverage(Json& candidates, const Profiles& profiles,
                            const std::vector<SlotSets>& slot_readings, const Json& rules) {
  if (!candidates.is_array()) throw TypeError("candidates");
  for (Json& candidate : candidates) {
    const Json* alias = find_member(candidate, "dataset_alias");
    if (alias == nullptr || !alias->is_string()) continue;
    // A few candidates against the account: a scan, the last profile of an alias winning.
    const CardProfile* profile = nullptr;
    for (const CardProfile& held : profiles) {
      if (require_member(held.card, "dataset_alias") == *alias) profile = &held;
    }
    if (profile == nullptr) continue;
    Json coverage = Json::object();
    for (const SlotSets& reading : slot_readings) {
      const Json extra = _extra_slot_terms(*profile, &reading, rules);
      for (auto entry = extra.begin(); entry != extra.end(); ++entry) {
        const Json* stored = find_member(coverage, entry.key());
        // The strict comparison keeps the earlier reading when two readings have the same surplus
        // count.
        if (stored == nullptr || require_member(*stored, "surplus_zh").size() <
                                     require_member(entry.value(), "surplus_zh").size()) {
          coverage[entry.key()] = entry.value();
        }
      }
    }
    candidate["grain_coverage"] = std::move(coverage);
  }
  return candidates;
}

SlotSets _raw_slot_reading(std::string_view query, const Json& rules) {
  return to_slot_sets(extract_query_semantics(query, rules).slots);
}

// Unlike _description_candidates_cover_constraints, the platform slot is checked here too, and the
// domain check may use precomputed facts.
bool _covers(const CardProfile& profile, const ValueSet& domains, const SlotSets& slots, const Json& rules,
             const ProfileFacts* facts) {
  if (!_domains_are_covered(profile, domains, rules, facts)) return false;
  for (const auto& [slot, values] : slots) {
    if (!_slot_is_covered(profile, slot, values, rules)) return false;
  }
  return true;
}

// Only a category that is exactly the string "normal" qualifies. Then either the normalised name
// or the normalised description must equal the normalised display name. That display name is
// normalised once and kept for the process.
bool _is_default_dataset_profile(const CardProfile& profile) {
  const Json& category = require_member(profile.card, "dataset_category");
  if (!category.is_string() || category != "normal") return false;
  static const std::string expected = _normalize(DEFAULT_DATASET_DISPLAY_NAME);
  return expected == _normalize(member_or_null(profile.card, "dataset_name")) ||
         expected == _normalize(member_or_null(profile.card, "description"));
}

// Finds the profile flagged as default, from facts when given or from the card otherwise. A result
// of null means no profile or more than one. The chosen profile must cover the domains and every
// metric. Each slot must be covered, except that an uncovered platform slot passes when the card's
// select columns include one of the platform filter fields.
Json _default_dataset_candidate(const Profiles& profiles, const ValueSet& domains, const SlotSets& slots,
                                const std::vector<std::string>& metrics, const Json& rules,
                                const ProfileFactList* facts) {
  // profiles.size() serves as the "none found yet" marker.
  std::size_t found = profiles.size();
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const bool is_default =
        facts != nullptr ? (*facts)[i].is_default_dataset : _is_default_dataset_profile(profiles[i]);
    if (!is_default) continue;
    if (found != profiles.size()) return nullptr;  // two instant datasets: ambiguous
    found = i;
  }
  if (found == profiles.size()) return nullptr;
  const CardProfile& profile = profiles[found];
  const Json& card = profile.card;
  if (!_domains_are_covered(profile, domains, rules, facts != nullptr ? &(*facts)[found] : nullptr)) {
    return nullptr;
  }

  ValueSet platform_fields;
  for (const Json& field : require_member(require_member(rules, "filter_fields"), "platform")) {
    platform_fields.insert(string_item(field));
  }
  ValueSet select_terms;
  for (const Json& term : require_member(card, "select_column_terms")) {
    // Select terms are normalised but the platform field names from the rules are not, so a match
    // needs the field name already in normalised form.
    select_terms.insert(_normalize(string_item(term)));
  }
  for (const auto& [slot, values] : slots) {
    if (_slot_is_covered(profile, slot, values, rules)) continue;
    const bool platform_filter =
        slot == "platform" &&
        std::any_of(platform_fields.begin(), platform_fields.end(),
                    [&](const std::string& field) { return select_terms.count(field) > 0; });
    if (!platform_filter) return nullptr;
  }
  const Json& metric_terms = require_member(card, "metric_terms");
  for (const std::string& metric : metrics) {
    if (!host::metric_term_is_covered(metric, metric_terms)) return nullptr;
  }

  Json candidate = Json::object();
  candidate["dataset_alias"] = require_member(card, "dataset_alias");
  candidate["dataset_name"] = require_member(card, "dataset_name");
  candidate["dataset_category"] = require_member(card, "dataset_category");
  // Carries the description-tier score and a semantic rank of 0, with the grain surplus computed
  // against the requested slots.
  candidate["score"] = EXPLICIT_DESCRIPTION_SCORE;
  candidate["reasons"] = Json::array({"default_instant_comprehensive"});
  candidate["grain_coverage"] = _extra_slot_terms(profile, &slots, rules);
  candidate["_semantic_rank"] = 0;
  return candidate;
}

// A null candidate returns the result unchanged. Otherwise a new contract is built from the
// result's intent (default "typed_selection") and slots (empty becomes an object) with the one
// candidate, marked as needing confirmation. The size cap is applied after the recommendation is
// added.
Json _with_default_dataset_recommendation(Json result, const Json& candidate) {
  if (candidate.is_null()) return result;
  if (!result.is_object()) throw TypeError("result");
  if (!candidate.is_object()) throw TypeError("candidate");
  const Json* intent_value = find_member(result, "intent");
  const std::string intent =
      intent_value == nullptr ? std::string("typed_selection") : text_form(*intent_value);
  const Json* slots_value = find_member(result, "slots");
  const Json slots = (slots_value == nullptr || is_empty_value(*slots_value)) ? Json::object() : *slots_value;
  Json contract = _result("candidate_ready", intent, slots, Json::array({candidate}), std::nullopt);
  Json recommendation = Json::object();
  recommendation["kind"] = "instant_comprehensive";
  recommendation["confirmation_required"] = true;
  contract["default_dataset_recommendation"] = std::move(recommendation);
  // The cap covers the contract as returned, recommendation included.
  if (compact_json_size(contract) > MAX_OUTPUT_BYTES) {
    throw ValueError("planner_output_too_large");
  }
  return contract;
}

// Counts supported values, after expansion, that the request lacks, only for slots named in
// `names`. A requested slot the profile lacks throws. For example, supported {a, b, c} with {a}
// requested adds 2.
int _slot_extra_count(const CardProfile& profile, const SlotSets& slots, const Json& rules,
                      const ValueSet& names) {
  int count = 0;
  for (const auto& [slot, values] : slots) {
    if (!names.count(slot)) continue;
    const ValueSet supported = _expanded_values(slot, profile_slot(profile, slot), rules);
    const ValueSet requested = _expanded_values(slot, values, rules);
    for (const std::string& value : supported) {
      if (!requested.count(value)) ++count;
    }
  }
  return count;
}

// Adds the size of every profile slot the query did not request. A filterable platform slot with
// more than one value is skipped, so only a narrow or fixed platform counts.
int _unrequested_specificity(const CardProfile& profile, const SlotSets& slots) {
  int count = 0;
  for (const auto& [slot, supported] : profile.slots) {
    if (requested_slot(slots, slot) != nullptr) continue;
    if (slot == "platform") {
      auto mode = profile.slot_modes.find(slot);
      if (mode != profile.slot_modes.end() && mode->second == "filterable" && supported.size() > 1) {
        continue;
      }
    }
    count += static_cast<int>(supported.size());
  }
  return count;
}

// Both "ad_type" and "grain" must exist in the profile, or the lookup throws.
int _unrequested_business_specificity(const CardProfile& profile, const SlotSets& slots) {
  int count = 0;
  for (std::string_view slot : {std::string_view("ad_type"), std::string_view("grain")}) {
    if (requested_slot(slots, slot) != nullptr) continue;
    count += static_cast<int>(profile_slot(profile, slot).size());
  }
  return count;
}

// Builds the key fields in the order business surplus, unrequested specificity, platform surplus,
// breadth and domain surplus. Breadth adds the number of requested values in each filterable slot.
// Domain surplus counts profile domains the query did not ask for.
RankKey _semantic_rank(const CardProfile& profile, const ValueSet& domains, const SlotSets& slots,
                       const Json& rules) {
  int breadth = 0;
  for (const auto& [slot, values] : slots) {
    if (profile_mode(profile, slot) == "filterable") breadth += static_cast<int>(values.size());
  }
  static const ValueSet business = {"ad_type", "grain"};
  static const ValueSet platform = {"platform"};
  const int business_surplus = _slot_extra_count(profile, slots, rules, business);
  const int unrequested = _unrequested_specificity(profile, slots);
  const int platform_surplus = _slot_extra_count(profile, slots, rules, platform);
  int domain_surplus = 0;
  for (const std::string& domain : profile.domains) {
    if (!domains.count(domain)) ++domain_surplus;
  }
  return {business_surplus, unrequested, platform_surplus, breadth, domain_surplus};
}

// Compatible when no platform remains after expansion or no ad_type is requested. Otherwise every
// requested ad_type needs an entry in compatibility.ad_type_platform that lists every expanded
// platform. A missing entry throws rather than returning false.
bool _semantics_are_compatible(const SlotSets& slots, const Json& rules) {
  const ValueSet* requested = requested_slot(slots, "platform");
  const ValueSet platforms = _expanded_values("platform", requested ? *requested : ValueSet{}, rules);
  if (platforms.empty()) return true;
  const Json& allowed = require_member(require_member(rules, "compatibility"), "ad_type_platform");
  const ValueSet* ad_types = requested_slot(slots, "ad_type");
  if (ad_types == nullptr) return true;
  for (const std::string& ad_type : *ad_types) {
    const Json& entry = require_member(allowed, ad_type);
    for (const std::string& platform : platforms) {
      const bool ok =
          std::any_of(entry.begin(), entry.end(), [&](const Json& item) { return item == platform; });
      if (!ok) return false;
    }
  }
  return true;
}

std::vector<std::string> _matching_fragments(const std::vector<std::string>& fragments,
                                             std::string_view text) {
  // The text is normalised once; the term matcher would only normalise it again.
  return _matching_normalized_fragments(fragments, _normalize(text));
}

// Keeps the fragments that match, in their input order; duplicates in the input stay duplicated.
std::vector<std::string> _matching_normalized_fragments(const std::vector<std::string>& fragments,
                                                        std::string_view normalized_text) {
  std::vector<std::string> out;
  for (const std::string& fragment : fragments) {
    if (host::term_matches_normalized(fragment, normalized_text)) out.push_back(fragment);
  }
  return out;
}

}  // namespace tessaro::askpilot::detail
