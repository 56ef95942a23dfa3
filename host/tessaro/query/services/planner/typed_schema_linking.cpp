/*
 * Reads business meaning out of request texts and dataset cards using an intent-rules document.
 * validate_rules checks the document's shape, and PreparedRules normalises its terms once.
 * extract_query_semantics and profile_card then match those terms against normalised texts through
 * find_standalone, and group_hits drops any hit nested inside a longer hit. profile_card also
 * decides for each slot whether a dataset fixes its values, can filter them, cannot serve the
 * slot, or leaves it unknown. It bases this on the dataset's own texts, its column terms, and the
 * rules' filter fields and platform groups. The Json overloads build a PreparedRules on every
 * call, so callers reading many texts should prepare the rules once.
 */
#include "tessaro/query/services/planner/typed_schema_linking.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tessaro::host {
namespace {

// Slots this service knows how to label. Rules that define another slot are refused, since
// disclosures must never fall back to a technical slot name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> SLOT_LABELS = {{
    {"platform", "平台"},
    {"ad_type", "广告类型"},
    {"grain", "数据粒度"},
}};

// The text without white space at either end, as a view into it.
std::string_view trim_view(std::string_view text) {
  // Decodes only the first character of a piece: a byte below 0x80 is used directly, and anything
  // else goes through to_u32.
  const auto code_point = [](std::string_view piece) -> char32_t {
    const auto b = static_cast<unsigned char>(piece.front());
    return b < 0x80 ? static_cast<char32_t>(b) : to_u32(piece).front();
  };
  // Steps forward one UTF-8 character at a time by counting the continuation bytes (10xxxxxx)
  // after the lead byte. A multi-byte space is therefore removed whole, and a non-space character
  // is never split.
  while (!text.empty()) {
    std::size_t length = 1;
    while (length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) ++length;
    if (!is_space(code_point(text.substr(0, length)))) break;
    text.remove_prefix(length);
  }
  // Mirrors the loop above from the end: start walks back over continuation bytes to the lead byte
  // of the last character.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_space(code_point(text.substr(start)))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// Half-open byte range [start, end) in the normalised text.
struct Span {
  std::size_t start;
  std::size_t end;
};

// Occurrences of a normalised term in a normalised text, left to right without overlap, as
// byte offsets (both texts are valid UTF-8, so every hit starts and ends on a character). An
// identifier character at an end of the term must not touch one in the text.
template <typename Visit>
void for_each_occurrence(std::string_view term, std::string_view text, Visit&& visit) {
  // An empty term would match at every position, so it is treated as never occurring.
  if (term.empty()) return;
  // Each search resumes after the end of the previous hit, so hits never overlap.
  for (std::size_t at = find_standalone(text, term, 0, Standalone::identifier_edges);
       at != std::string_view::npos;
       at = find_standalone(text, term, at + term.size(), Standalone::identifier_edges)) {
    visit(Span{at, at + term.size()});
  }
}

// Only asks whether some standalone hit exists, with the same rule that an empty term never
// occurs.
bool occurs(std::string_view term, std::string_view text) {
  return !term.empty() && contains_standalone(text, term, Standalone::identifier_edges);
}

// A section of the rules that must be a map.
const Json& object_member(const Json& object, std::string_view key) {
  // require_member raises when the key is absent; a value that is present but not an object raises
  // a TypeError naming the key.
  const Json& value = require_member(object, key);
  if (!value.is_object()) throw TypeError("invalid_rules:" + std::string(key) + "_must_be_object");
  return value;
}

// Non-text items and items that normalise to empty are dropped, so a list of only blank strings
// gives no terms. A missing or non-array value gives an empty list.
std::vector<std::string> normalized_list(const Json* terms) {
  std::vector<std::string> out;
  if (terms == nullptr || !terms->is_array()) return out;
  out.reserve(terms->size());
  for (const Json& term : *terms) {
    if (!term.is_string()) continue;
    std::string n = normalize(term.get_ref<const std::string&>());
    if (!n.empty()) out.push_back(std::move(n));
  }
  return out;
}

using Entry = PreparedRules::Entry;

// One entry per object member of group, in the group's iteration order. Members whose value is not
// an object are skipped, and a missing list_key gives the entry no terms.
std::vector<Entry> entries_of(const Json& group, std::string_view list_key) {
  std::vector<Entry> out;
  for (auto it = group.begin(); it != group.end(); ++it) {
    if (!it.value().is_object()) continue;
    out.push_back({it.key(), normalized_list(find_member(it.value(), list_key))});
  }
  return out;
}

struct ValueHit {
  Span span;
  std::size_t value;
};

// The entries of a group whose terms occur in `text`, leaving out hits that lie inside a
// strictly longer hit of another term of the same group.
std::vector<ValueHit> group_hits(const std::vector<Entry>& group, std::string_view text) {
  // Collects every standalone occurrence of every term, tagged with the index of the entry it
  // belongs to.
  std::vector<ValueHit> hits;
  for (std::size_t index = 0; index < group.size(); ++index) {
    for (const std::string& term : group[index].terms) {
      for_each_occurrence(term, text, [&](Span span) { hits.push_back({span, index}); });
    }
  }
  std::vector<ValueHit> kept;
  kept.reserve(hits.size());
  // Compares every hit with every other hit. A hit is dropped when another hit covers it and is
  // strictly longer, even if both come from the same entry; equal spans from two entries both
  // stay. Example: the terms amazon and amazon vc over the text amazon vc give the spans [0,6) and
  // [0,9), and [0,6) is dropped.
  for (const ValueHit& hit : hits) {
    const std::size_t length = hit.span.end - hit.span.start;
    const bool nested = std::any_of(hits.begin(), hits.end(), [&](const ValueHit& other) {
      return other.span.start <= hit.span.start && hit.span.end <= other.span.end &&
             other.span.end - other.span.start > length;
    });
    if (!nested) kept.push_back(hit);
  }
  return kept;
}

// Values of a slot named in `text`, in the order of the rules.
std::vector<std::string> slot_hits(const std::vector<Entry>& values, std::string_view text) {
  // Reports each value at most once, in rule order rather than text order, however many times the
  // text names it.
  const std::vector<ValueHit> hits = group_hits(values, text);
  std::vector<std::string> named;
  for (std::size_t index = 0; index < values.size(); ++index) {
    if (std::any_of(hits.begin(), hits.end(), [&](const ValueHit& hit) { return hit.value == index; })) {
      named.push_back(values[index].name);
    }
  }
  return named;
}

// After the top-level type check, every shape problem raises a ValueError with the invalid_rules:
// prefix and a dotted path.
[[noreturn]] void invalid(const std::string& what) { throw ValueError("invalid_rules:" + what); }

// Requires a present array whose items are all valid UTF-8 text; an empty array passes.
void check_string_list(const Json* value, const std::string& path) {
  if (value == nullptr || !value->is_array()) invalid(path + "_must_be_string_list");
  for (const Json& item : *value) {
    if (!item.is_string()) invalid(path + "_must_be_string_list");
    if (!is_valid_utf8(item.get_ref<const std::string&>())) invalid(path + "_must_be_utf8");
  }
}

// The keys of a section name domains and slot values, which planner contracts write out:
// they must be text like every other name, and are checked before any message quotes them.
const Json& check_object(const Json& parent, std::string_view key, const std::string& path) {
  // A missing section and a non-object section raise the same message.
  const Json* value = find_member(parent, key);
  if (value == nullptr || !value->is_object()) invalid(path + "_must_be_object");
  for (auto it = value->begin(); it != value->end(); ++it) {
    if (!is_valid_utf8(it.key())) invalid(path + "_keys_must_be_utf8");
  }
  return *value;
}

bool has_label(std::string_view slot) {
  return std::any_of(SLOT_LABELS.begin(), SLOT_LABELS.end(),
                     [&](const auto& entry) { return entry.first == slot; });
}

}  // namespace

// Built once, on first use; a function-local static is initialised only once, even when the first
// calls come at the same time. The lookarounds stop matches inside longer words: ds_sales matches,
// but xds_sales does not, and ds_ alone does not.
const Regex& ALIAS_REFERENCE_RE() {
  static const Regex re("(?<![a-z0-9_])(?:ds|cmp)_[a-z0-9]+(?:_[a-z0-9]+)*(?![a-z0-9_])", Regex::ignorecase);
  return re;
}

std::string normalize(std::string_view text) { return normalize_text(text); }

std::string normalize(const Json& value) {
  // Null gives the empty text, which every matcher here treats as no term.
  if (value.is_null()) return {};
  if (!value.is_string()) throw TypeError("normalize_expects_text");
  return normalize(value.get_ref<const std::string&>());
}

// Normalises both sides. A term that normalises to empty never matches, even against an empty
// text.
bool term_matches(std::string_view term, std::string_view text) {
  const std::string t = normalize(term);
  if (t.empty()) return false;
  return occurs(t, normalize(text));
}

bool term_matches_normalized(std::string_view term, std::string_view normalized_text) {
  const std::string t = normalize(term);
  return !t.empty() && occurs(t, normalized_text);
}

// Only the slots in SLOT_LABELS have labels, and validate_rules refuses any other slot.
std::string slot_label(std::string_view slot) {
  for (const auto& [name, label] : SLOT_LABELS) {
    if (name == slot) return std::string(label);
  }
  throw KeyError(std::string(slot));
}

// Walks rules.slots.<slot>.<value>.label_zh. It raises TypeError when a level is not an object,
// lets require_member raise when a key is absent, and get<std::string> raises when the label is
// not text.
std::string slot_value_label(const Json& rules, std::string_view slot, std::string_view value) {
  const Json& slot_rules = object_member(object_member(rules, "slots"), slot);
  const Json& record = object_member(slot_rules, value);
  return require_member(record, "label_zh").get<std::string>();
}

Json validate_rules(const Json& rules) {
  if (!rules.is_object()) throw TypeError("rules_must_be_object");

  // Each domain must be an object whose terms and description_patterns are both text lists.
  const Json& domains = check_object(rules, "domains", "domains");
  for (auto it = domains.begin(); it != domains.end(); ++it) {
    const std::string path = "domains." + it.key();
    if (!it.value().is_object()) invalid(path + "_must_be_object");
    check_string_list(find_member(it.value(), "terms"), path + ".terms");
    check_string_list(find_member(it.value(), "description_patterns"), path + ".description_patterns");
  }

  const Json& slots = check_object(rules, "slots", "slots");
  // This loop requires all three known slots and the next loop refuses any other, so a valid slots
  // object holds exactly platform, ad_type and grain.
  for (const auto& [name, label] : SLOT_LABELS) {
    (void)label;
    if (!has_member(slots, name)) invalid("slots." + std::string(name) + "_missing");
  }
  for (auto it = slots.begin(); it != slots.end(); ++it) {
    const std::string path = "slots." + it.key();
    if (!has_label(it.key())) invalid(path + "_unknown_slot");
    // Checks the slot's value as an object and its value names as UTF-8 before they are quoted in
    // value paths.
    check_object(slots, it.key(), path);
    for (auto v = it.value().begin(); v != it.value().end(); ++v) {
      const std::string value_path = path + "." + v.key();
      if (!v.value().is_object()) invalid(value_path + "_must_be_object");
      check_string_list(find_member(v.value(), "terms"), value_path + ".terms");
      const Json* label_zh = find_member(v.value(), "label_zh");
      // label_zh must be valid UTF-8 text that is not entirely ASCII, so a plain English word is
      // refused.
      if (label_zh == nullptr || !label_zh->is_string() ||
          !is_valid_utf8(label_zh->get_ref<const std::string&>()) ||
          is_ascii(label_zh->get_ref<const std::string&>())) {
        invalid(value_path + ".label_zh_must_be_chinese_text");
      }
    }
  }

  // metrics is optional; when present, each member must carry a terms text list.
  if (has_member(rules, "metrics")) {
    const Json* metrics = &check_object(rules, "metrics", "metrics");
    for (auto it = metrics->begin(); it != metrics->end(); ++it) {
      const std::string path = "metrics." + it.key();
      if (!it.value().is_object()) invalid(path + "_must_be_object");
      check_string_list(find_member(it.value(), "terms"), path + ".terms");
    }
  }

  const Json& scope = check_object(rules, "platform_scope", "platform_scope");
  const Json& members = check_object(scope, "members", "platform_scope.members");
  // slots is known by now to hold platform, so the lookups below check against the platform value
  // names.
  const Json& platforms = slots["platform"];
  // Each group key, and each member it lists, must itself be a platform value. A group with no
  // members passes.
  for (auto it = members.begin(); it != members.end(); ++it) {
    const std::string path = "platform_scope.members." + it.key();
    check_string_list(&it.value(), path);
    if (!has_member(platforms, it.key())) invalid(path + "_not_a_platform_value");
    for (const Json& member : it.value()) {
      if (!has_member(platforms, member.get_ref<const std::string&>())) {
        invalid(path + "_member_not_a_platform_value");
      }
    }
  }
  const Json& filter_values = check_object(scope, "filter_values", "platform_scope.filter_values");
  for (auto it = filter_values.begin(); it != filter_values.end(); ++it) {
    check_string_list(&it.value(), "platform_scope.filter_values." + it.key());
  }

  const Json& filter_fields = check_object(rules, "filter_fields", "filter_fields");
  // platform must have filter fields, ad_type may have them, and every other key is refused.
  if (!has_member(filter_fields, "platform")) invalid("filter_fields.platform_missing");
  for (auto it = filter_fields.begin(); it != filter_fields.end(); ++it) {
    const std::string path = "filter_fields." + it.key();
    check_string_list(&it.value(), path);
    // A filterable grain would let a wider grain be filtered away silently; grain surplus
    // must always be disclosed.
    if (it.key() != "platform" && it.key() != "ad_type") invalid(path + "_not_filterable");
  }

  const Json& compatibility = check_object(rules, "compatibility", "compatibility");
  const Json& allowed = check_object(compatibility, "ad_type_platform", "compatibility.ad_type_platform");
  // Every ad_type value must have a text list under compatibility.ad_type_platform.
  for (auto it = slots["ad_type"].begin(); it != slots["ad_type"].end(); ++it) {
    check_string_list(find_member(allowed, it.key()), "compatibility.ad_type_platform." + it.key());
  }
  return rules;
}

// Only domains and slots are required, and object_member raises without them. metrics,
// filter_fields and platform_scope.members are read when present with the right shape and left
// empty otherwise.
PreparedRules::PreparedRules(const Json& rules) {
  const Json& domain_rules = object_member(rules, "domains");
  domain_terms = entries_of(domain_rules, "terms");
  // The same domain members are read twice: terms for requests, and description_patterns for
  // cards.
  domain_patterns = entries_of(domain_rules, "description_patterns");
  const Json& slot_rules = object_member(rules, "slots");
  for (auto it = slot_rules.begin(); it != slot_rules.end(); ++it) {
    if (!it.value().is_object()) continue;
    slots.push_back({it.key(), entries_of(it.value(), "terms")});
  }
  if (const Json* metric_rules = find_member(rules, "metrics");
      metric_rules != nullptr && metric_rules->is_object()) {
    metrics = entries_of(*metric_rules, "terms");
  }
  if (const Json* fields = find_member(rules, "filter_fields"); fields != nullptr && fields->is_object()) {
    // Filter field names are normalised so they can be compared directly with the normalised
    // column terms in profile_card.
    for (auto it = fields->begin(); it != fields->end(); ++it)
      filter_fields[it.key()] = normalized_list(&it.value());
  }
  if (const Json* scope = find_member(rules, "platform_scope"); scope != nullptr && scope->is_object()) {
    if (const Json* list = find_member(*scope, "members"); list != nullptr && list->is_object()) {
      for (auto it = list->begin(); it != list->end(); ++it) {
        // Group members are kept as written, since they are compared with value names rather than
        // text. A key whose value is not an array still gets an empty group, and profile_card
        // counts that group as present.
        std::vector<std::string>& out = members[it.key()];
        if (!it.value().is_array()) continue;
        for (const Json& member : it.value()) {
          if (member.is_string()) out.push_back(member.get<std::string>());
        }
      }
    }
  }
}

QuerySemantics extract_query_semantics(std::string_view text, const Json& rules) {
  return extract_query_semantics(text, PreparedRules(rules));
}

QuerySemantics extract_query_semantics(std::string_view text, const PreparedRules& rules) {
  // Normalised once and reused by every term check below.
  const std::string norm = normalize(text);
  QuerySemantics out;
  out.slots = Json::object();

  // A domain is named when any of its terms occurs; hits are not filtered for nesting across
  // domains.
  for (const Entry& domain : rules.domain_terms) {
    if (std::any_of(domain.terms.begin(), domain.terms.end(),
                    [&](const std::string& term) { return occurs(term, norm); })) {
      out.domains.push_back(domain.name);
    }
  }

  // A slot with no named value gets no key at all, rather than an empty list.
  for (const PreparedRules::Slot& slot : rules.slots) {
    std::vector<std::string> values = slot_hits(slot.values, norm);
    if (values.empty()) continue;
    Json list = Json::array();
    for (std::string& v : values) list.push_back(std::move(v));
    out.slots[slot.name] = std::move(list);
  }

  // Unlike slots, metrics report the matched text itself, sorted by position. stable_sort keeps
  // hits with the same start in group order, and the find below keeps only the first copy of a
  // repeated text.
  std::vector<ValueHit> hits = group_hits(rules.metrics, norm);
  std::stable_sort(hits.begin(), hits.end(),
                   [](const ValueHit& a, const ValueHit& b) { return a.span.start < b.span.start; });
  for (const ValueHit& hit : hits) {
    std::string term = norm.substr(hit.span.start, hit.span.end - hit.span.start);
    if (std::find(out.metrics.begin(), out.metrics.end(), term) == out.metrics.end()) {
      out.metrics.push_back(std::move(term));
    }
  }
  return out;
}

// Copies the card and prepares the rules on every call.
CardProfile profile_card(const Json& card, const Json& rules) {
  return profile_card(Json(card), PreparedRules(rules));
}

CardProfile profile_card(Json&& card, const Json& rules) {
  return profile_card(std::move(card), PreparedRules(rules));
}

CardProfile profile_card(Json&& card_record, const PreparedRules& rules) {
  CardProfile profile;
  profile.card = std::move(card_record);
  const Json& card = profile.card;
  // Alias, name and category are required. Description and remarks may be absent or null, which
  // gives empty text, but any other non-text value raises TypeError.
  const std::string alias = normalize(require_member(card, "dataset_alias"));
  const std::string name = normalize(require_member(card, "dataset_name"));
  const std::string description = normalize(member_or_null(card, "description"));
  const std::string remarks = normalize(member_or_null(card, "remarks"));
  const bool component = require_member(card, "dataset_category") == "query_component";

  // Newlines keep the pieces apart: no term holds one, so no hit spans two pieces.
  const std::string own_text = description + "\n" + remarks;
  // Slot values are read from the name and the own texts, while domains come only from description
  // and remarks. profile.text below adds the alias and uses spaces instead.
  const std::string identity_text = name + "\n" + own_text;
  profile.text = alias + " " + name + " " + description + " " + remarks;

  // Cards get their domains from description patterns, not from the terms used for requests.
  for (const Entry& domain : rules.domain_patterns) {
    if (std::any_of(domain.terms.begin(), domain.terms.end(),
                    [&](const std::string& pattern) { return occurs(pattern, own_text); })) {
      profile.domains.insert(domain.name);
    }
  }

  // The dimension and select-column terms, normalised as one text of one term a line (no
  // term spans a line break, so nothing changes but the number of passes).
  std::string joined;
  // Byte length of the dimension part of joined; it is taken after the first key, so the two kinds
  // can be split apart later. It stays 0 when there are no dimension terms.
  std::size_t dimension_bytes = 0;
  for (std::string_view key :
       {std::string_view("dimension_terms"), std::string_view("select_column_terms")}) {
    if (const Json* terms = find_member(card, key); terms != nullptr && terms->is_array()) {
      for (const Json& term : *terms) {
        if (!term.is_string()) continue;
        joined += term.get_ref<const std::string&>();
        joined += '\n';
      }
    }
    if (key == "dimension_terms") dimension_bytes = joined.size();
  }
  // Normalising the pieces separately keeps the split point exact.
  const std::string dimension_text = normalize(std::string_view(joined).substr(0, dimension_bytes));
  const std::string select_text = normalize(std::string_view(joined).substr(dimension_bytes));
  // The filter fields of the rules that the dataset has among its columns.
  std::set<std::string, std::less<>> present_fields;
  // Splits each text on newlines and compares each trimmed line exactly with the filter fields. A
  // field therefore counts only when it equals a whole column term: a column term platform_name
  // does not make a field platform present.
  for (const std::string* text : {&dimension_text, &select_text}) {
    std::size_t start = 0;
    // The <= also visits the empty piece after a trailing newline. For "a\n", the pieces are "a"
    // then "", and start reaches 3, which ends the loop. An empty piece matches no field, because
    // empty fields were dropped.
    while (start <= text->size()) {
      std::size_t end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      const std::string_view piece = trim_view(std::string_view(*text).substr(start, end - start));
      for (const auto& [slot, fields] : rules.filter_fields) {
        for (const std::string& field : fields) {
          if (piece == field) present_fields.insert(field);
        }
      }
      start = end + 1;
    }
  }

  for (const PreparedRules::Slot& slot_rule : rules.slots) {
    const std::string& slot = slot_rule.name;
    // operator[] makes every slot of the rules appear in both maps, even when the slot ends with
    // no values.
    ValueSet& supported = profile.slots[slot];
    std::string& mode = profile.slot_modes[slot];
    if (component) {
      // A permission component only supplies filter values; it serves no business slot.
      mode = "unsupported";
      continue;
    }
    // Values named in the name, description or remarks are supported; for grain, dimension column
    // terms count as well.
    for (std::string& v : slot_hits(slot_rule.values, identity_text)) supported.insert(std::move(v));
    if (slot == "grain") {
      for (std::string& v : slot_hits(slot_rule.values, dimension_text)) supported.insert(std::move(v));
    }

    bool filterable = false;
    // A slot is filterable when any of its filter fields equals one of the dataset's column terms.
    if (auto fields = rules.filter_fields.find(slot); fields != rules.filter_fields.end()) {
      filterable = std::any_of(fields->second.begin(), fields->second.end(),
                               [&](const std::string& field) { return present_fields.count(field) > 0; });
    }
    const auto is_value = [&](const std::string& value) {
      return std::any_of(slot_rule.values.begin(), slot_rule.values.end(),
                         [&](const Entry& entry) { return entry.name == value; });
    };
    if (filterable) {
      mode = "filterable";
      if (slot == "platform") {
        // A platform group the dataset names can be filtered down to each of its members.
        const ValueSet named = supported;
        for (const std::string& value : named) {
          auto group = rules.members.find(value);
          if (group == rules.members.end()) continue;
          for (const std::string& member : group->second) {
            if (is_value(member)) supported.insert(member);
          }
        }
      }
      // Example: a platform filter on a dataset that names no platform supports every platform
      // value that has an entry in members, while ad_type supports all of its values.
      if (supported.empty()) {
        // No value named by the dataset itself: the filter reaches every value this service
        // can resolve (for platforms, those with members).
        for (const Entry& value : slot_rule.values) {
          if (slot != "platform" || rules.members.count(value.name)) supported.insert(value.name);
        }
      }
    } else if (!supported.empty()) {
      // Values are named but there is no filter column, so the dataset is fixed to those values.
      mode = "fixed";
    } else {
      // Neither named nor filterable, so supported stays empty.
      mode = "unknown";
    }
  }
  return profile;
}

}  // namespace tessaro::host
