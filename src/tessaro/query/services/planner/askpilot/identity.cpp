// The identity tiers: datasets named by alias or name, datasets whose Chinese description
// occurs in the request, and the masking of their identity text before slots are read.

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"
#include "tessaro/query/services/planner/askpilot/askpilot.h"
#include "tessaro/query/services/planner/askpilot/askpilot_internal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace tessaro::askpilot::detail {
namespace {

const Json& card_of(const CardProfile& profile) { return profile.card; }

// A missing key throws through require_member, and a non-string value throws TypeError named after
// the key.
const std::string& text_member(const Json& card, std::string_view key) {
  const Json& value = require_member(card, key);
  if (!value.is_string()) throw TypeError(std::string(key) + "_must_be_text");
  return value.get_ref<const std::string&>();
}

// Every candidate from these tiers carries the card's alias, name and category with one score and
// a single reason.
Json candidate_from(const Json& card, int score, std::string_view reason) {
  Json candidate = Json::object();
  candidate["dataset_alias"] = require_member(card, "dataset_alias");
  candidate["dataset_name"] = require_member(card, "dataset_name");
  candidate["dataset_category"] = require_member(card, "dataset_category");
  candidate["score"] = score;
  candidate["reasons"] = Json::array({std::string(reason)});
  return candidate;
}

// Used as the sort tie-break; get_ref throws if the alias is not a string.
std::string folded_alias(const Json& candidate) {
  return casefold(require_member(candidate, "dataset_alias").get_ref<const std::string&>());
}

}  // namespace

// Normalises before folding, so the identifier compares in the same form however it was typed. An
// identifier that ends up empty never matches, because identifier_in rejects it.
std::u32string _folded_identifier(std::string_view identifier) {
  return simple_casefold(_normalize(identifier));
}

namespace {

// Whether the folded identifier occurs in the request, case-insensitively, with no
// IDENTIFIER_BOUNDARY character directly before or after it. `folded_query` is the request
// under simple case folding; folding the identifier the same way makes the literal search
// equal to the case-insensitive pattern "(?<![a-z0-9_])<identifier>(?![a-z0-9_])", whose
// class then also covers A-Z and the letters that fold into a-z.
bool identifier_in(const std::u32string& folded_query, const std::u32string& folded_identifier) {
  return !folded_identifier.empty() && contains_standalone(folded_query, folded_identifier);
}

}  // namespace

// Only the identifier is normalised; the query is folded as given.
bool _identifier_in_query(std::string_view query, std::string_view identifier) {
  return identifier_in(simple_casefold(query), _folded_identifier(identifier));
}

// A profile whose alias or name occurs standalone in the folded query yields one candidate. When
// both occur, the alias hit and its score win. Candidates are sorted by descending score, then by
// folded alias, and the stable sort keeps profile order for equal aliases.
Json _explicit_candidates(std::string_view query, const Profiles& profiles, const ProfileFactList* facts) {
  std::vector<Json> found;
  const std::u32string wide = simple_casefold(query);
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const Json& card = card_of(profiles[i]);
    ProfileFacts derived;
    if (facts == nullptr) {
      derived.alias = _folded_identifier(text_member(card, "dataset_alias"));
      derived.name = _folded_identifier(text_member(card, "dataset_name"));
    }
    const ProfileFacts& own = facts != nullptr ? (*facts)[i] : derived;
    const bool alias_hit = identifier_in(wide, own.alias);
    const bool name_hit = identifier_in(wide, own.name);
    if (!alias_hit && !name_hit) continue;
    found.push_back(alias_hit ? candidate_from(card, EXPLICIT_ALIAS_SCORE, "explicit_alias")
                              : candidate_from(card, EXPLICIT_NAME_SCORE, "explicit_name"));
  }
  std::stable_sort(found.begin(), found.end(), [](const Json& a, const Json& b) {
    const int sa = require_member(a, "score").get<int>();
    const int sb = require_member(b, "score").get<int>();
    if (sa != sb) return sa > sb;
    return folded_alias(a) < folded_alias(b);
  });
  Json out = Json::array();
  for (Json& candidate : found) out.push_back(std::move(candidate));
  return out;
}

// True when any of PERMISSION_ENUM_TERMS matches the query.
bool _permission_enum_requested(std::string_view query) {
  return std::any_of(PERMISSION_ENUM_TERMS.begin(), PERMISSION_ENUM_TERMS.end(),
                     [&](std::string_view term) { return _term_matches(term, query); });
}

// Records every non-overlapping occurrence of each profile's normalised description in the raw
// query. Empty and pure-ASCII descriptions never hit. A hit lying inside a strictly longer hit is
// dropped: if "ABC" occurs, the "AB" hit inside it goes. Equal spans both survive. The first kept
// hit per alias wins, and the results are sorted by folded alias.
Json _description_candidates(std::string_view query, const Profiles& profiles, const ProfileFactList* facts) {
  struct Hit {
    std::size_t start;
    std::size_t end;
    const CardProfile* profile;
  };
  std::vector<Hit> hits;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const CardProfile& profile = profiles[i];
    std::string derived;
    if (facts == nullptr) derived = _normalize(member_or_null(card_of(profile), "description"));
    const std::string& description = facts != nullptr ? (*facts)[i].description : derived;
    if (description.empty() || is_ascii(description)) continue;
    // Byte offsets: both texts are UTF-8, so containment and "strictly longer" compare the
    // same way they would in characters.
    std::size_t pos = 0;
    while (true) {
      const std::size_t at = query.find(description, pos);
      if (at == std::string_view::npos) break;
      hits.push_back({at, at + description.size(), &profile});
      pos = at + description.size();
    }
  }

  std::vector<const CardProfile*> kept;
  std::set<std::string> kept_aliases;
  for (const Hit& hit : hits) {
    const bool nested = std::any_of(hits.begin(), hits.end(), [&](const Hit& other) {
      return other.start <= hit.start && hit.end <= other.end &&
             other.end - other.start > hit.end - hit.start;
    });
    if (nested) continue;
    const std::string& alias = text_member(card_of(*hit.profile), "dataset_alias");
    if (kept_aliases.insert(alias).second) kept.push_back(hit.profile);
  }

  std::vector<Json> candidates;
  for (const CardProfile* profile : kept) {
    candidates.push_back(
        candidate_from(card_of(*profile), EXPLICIT_DESCRIPTION_SCORE, "explicit_chinese_description"));
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Json& a, const Json& b) { return folded_alias(a) < folded_alias(b); });
  Json out = Json::array();
  for (Json& candidate : candidates) out.push_back(std::move(candidate));
  return out;
}

// Returns the profiles in candidate order. Candidates without a string alias or without a matching
// profile are removed, while a repeated candidate yields its profile twice.
std::vector<const CardProfile*> _description_candidate_profiles(const Json& candidates,
                                                                const Profiles& profiles) {
  // A few candidates against every profile: one pass, no index of the whole account.
  std::vector<const std::string*> wanted;
  for (const Json& candidate : candidates) {
    const Json* alias = find_member(candidate, "dataset_alias");
    wanted.push_back(alias != nullptr && alias->is_string() ? &alias->get_ref<const std::string&>() : nullptr);
  }
  // The last profile of an alias wins, as it would in a map from alias to profile.
  std::vector<const CardProfile*> found(wanted.size(), nullptr);
  for (const CardProfile& profile : profiles) {
    const std::string& alias = text_member(card_of(profile), "dataset_alias");
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (wanted[i] != nullptr && *wanted[i] == alias) found[i] = &profile;
    }
  }
  std::erase(found, nullptr);
  return found;
}

// Gathers the normalised alias, name, description and field terms of each candidate's profile,
// without duplicates. Every occurrence of them in the query is then blanked out. Non-string values
// go through text_form, and empty results are skipped. The query itself is not normalised, so a
// fragment is blanked only where the query already contains it in normalised form.
std::string _semantic_query_without_candidate_identity(std::string_view query, const Json& candidates,
                                                       const Profiles& profiles) {
  std::vector<std::u32string> fragments;
  auto add = [&](const Json& value) {
    const std::string text = value.is_string() ? value.get<std::string>() : text_form(value);
    if (text.empty()) return;
    std::u32string normalized = to_u32(_normalize(text));
    if (normalized.empty()) return;
    if (std::find(fragments.begin(), fragments.end(), normalized) == fragments.end()) {
      fragments.push_back(std::move(normalized));
    }
  };
  for (const CardProfile* profile : _description_candidate_profiles(candidates, profiles)) {
    const Json& card = card_of(*profile);
    add(require_member(card, "dataset_alias"));
    add(require_member(card, "dataset_name"));
    add(member_or(card, "description", Json("")));
    for (std::string_view key : FIELD_TERM_KEYS) {
      const Json* terms = find_member(card, key);
      if (terms == nullptr || !terms->is_array()) continue;
      for (const Json& term : *terms) add(term);
    }
  }
  // Longest fragments come first, so a shorter fragment inside a longer one cannot blank part of
  // it and leave the rest unmatched. The stable sort keeps collection order among equal lengths.
  std::stable_sort(fragments.begin(), fragments.end(),
                   [](const std::u32string& a, const std::u32string& b) { return a.size() > b.size(); });

  std::u32string text = to_u32(query);
  for (const std::u32string& fragment : fragments) {
    std::size_t pos = 0;
    while (true) {
      const std::size_t at = text.find(fragment, pos);
      if (at == std::u32string::npos) break;
      // As many blanks as characters, so offsets of everything else stay put.
      std::fill(text.begin() + static_cast<std::ptrdiff_t>(at),
                text.begin() + static_cast<std::ptrdiff_t>(at + fragment.size()), U' ');
      pos = at + fragment.size();
    }
  }
  return to_utf8(text);
}

}  // namespace tessaro::askpilot::detail
