#pragma once
// Small builders shared by the dataset-selection tests.

#include "tessaro/common/json.h"
#include "tessaro/query/services/planner/askpilot/askpilot_internal.h"
#include "tessaro/query/services/planner/resources.h"
#include "tessaro/query/services/planner/typed_schema_linking.h"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>
#include <utility>

namespace tessaro::askpilot::testing {

// The rules document shipped with the planner, validated.
inline const Json& shipped_rules() {
  static const Json rules =
      host::validate_rules(parse_json(host::resources::read_text(host::resources::INTENT_RULES)));
  return rules;
}

// A card with the required keys; `extra` is merged in (and may replace them).
inline Json card(const std::string& alias, const std::string& name, Json extra = Json::object()) {
  Json c = Json::object();
  c["dataset_alias"] = alias;
  c["dataset_name"] = name;
  c["dataset_category"] = "normal";
  for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
  for (std::string_view key : host::FIELD_TERM_KEYS) {
    if (!c.contains(std::string(key))) c[std::string(key)] = Json::array();
  }
  return c;
}

// A profile built by hand: the card, declared domains, and slot -> (mode, values). Slots not
// given are "unknown" with no values, so the profile has every slot of the shipped rules.
struct SlotSpec {
  std::string slot;
  std::string mode;
  host::ValueSet values;
};

inline host::CardProfile profile(Json card_record, host::ValueSet domains,
                                 std::initializer_list<SlotSpec> slots = {}) {
  host::CardProfile p;
  p.card = std::move(card_record);
  p.domains = std::move(domains);
  for (const char* slot : {"platform", "ad_type", "grain"}) {
    p.slots[slot] = {};
    p.slot_modes[slot] = "unknown";
  }
  for (const SlotSpec& spec : slots) {
    p.slots[spec.slot] = spec.values;
    p.slot_modes[spec.slot] = spec.mode;
  }
  p.text = host::normalize(p.card["dataset_alias"].get<std::string>());
  return p;
}

inline host::SlotSets slots(std::initializer_list<std::pair<std::string, host::ValueSet>> items) {
  return host::SlotSets(items.begin(), items.end());
}

}  // namespace tessaro::askpilot::testing
