// Module patterns and the validation of the account's decision cards.

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"
#include "tessaro/query/services/planner/askpilot/askpilot.h"
#include "tessaro/query/services/planner/askpilot/askpilot_internal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

namespace tessaro::askpilot {

const Regex& TOKEN_RE() {
  static const Regex re("[a-z0-9]+|[\\u3400-\\u9fff]+", Regex::ignorecase);
  return re;
}

const Regex& TECHNICAL_DATASET_NAME_RE() {
  static const Regex re("(?<![a-z0-9_])(?:custom_[a-z0-9_]+|[a-z0-9][a-z0-9_]*_set)(?![a-z0-9_])",
                        Regex::ignorecase);
  return re;
}

namespace detail {
namespace {

std::string card_code(std::size_t position, std::string_view what) {
  return "invalid_cards:card_" + std::to_string(position) + std::string(what);
}

// An alias or name: text, not blank, no white space at either end, not too long. Text that is
// not UTF-8 cannot be compared with a request, so it fails the same way.
bool is_good_identifier(const Json* value) {
  if (value == nullptr || !value->is_string()) return false;
  const std::string& text = value->get_ref<const std::string&>();
  if (!is_valid_utf8(text)) return false;
  const std::string trimmed = strip(text);
  return !trimmed.empty() && trimmed == text && cp_length(text) <= MAX_TEXT_LENGTH;
}

bool is_good_long_text(const Json* value) {
  if (value == nullptr) return true;  // absent counts as the empty text
  if (!value->is_string()) return false;
  const std::string& text = value->get_ref<const std::string&>();
  return is_valid_utf8(text) && cp_length(text) <= MAX_QUERY_CHARS;
}

}  // namespace

SlotSets to_slot_sets(const Json& slots) {
  SlotSets out;
  if (!slots.is_object()) return out;
  for (auto it = slots.begin(); it != slots.end(); ++it) {
    ValueSet values;
    for (const Json& v : it.value()) values.insert(v.get<std::string>());
    out.emplace_back(it.key(), std::move(values));
  }
  return out;
}

namespace {

// A list of texts. Bytes that are not UTF-8 are no text: every later step normalises and
// matches the terms, and could only fail there without naming the card.
bool is_string_list(const Json& value) {
  if (!value.is_array()) return false;
  return std::all_of(value.begin(), value.end(), [](const Json& item) {
    return item.is_string() && is_valid_utf8(item.get_ref<const std::string&>());
  });
}

}  // namespace

Json _validate_string_list(const Json& value, std::string_view label) {
  if (value.is_null()) return Json::array();
  if (!is_string_list(value)) {
    throw ValueError("invalid_cards:" + std::string(label) + "_must_be_string_list");
  }
  return value;
}

Json _validate_cards(const Json& cards) {
  if (!cards.is_array() || cards.empty()) {
    throw ValueError("invalid_cards:authorized_cards_must_be_non_empty");
  }
  Json result = Json::array();
  std::set<std::string> seen_aliases;
  std::size_t position = 0;
  for (const Json& card : cards) {
    if (!card.is_object()) throw ValueError(card_code(position, "_must_be_object"));
    if (!is_good_identifier(find_member(card, "dataset_alias"))) {
      throw ValueError(card_code(position, "_bad_alias"));
    }
    if (!is_good_identifier(find_member(card, "dataset_name"))) {
      throw ValueError(card_code(position, "_bad_name"));
    }
    const Json* category = find_member(card, "dataset_category");
    if (category == nullptr || !category->is_string() ||
        (*category != "normal" && *category != "query_component")) {
      throw ValueError(card_code(position, "_bad_category"));
    }
    for (std::string_view key : {std::string_view("description"), std::string_view("remarks")}) {
      if (!is_good_long_text(find_member(card, key))) {
        throw ValueError(card_code(position, "_bad_" + std::string(key)));
      }
    }
    std::string folded = casefold(require_member(card, "dataset_alias").get_ref<const std::string&>());
    if (!seen_aliases.insert(std::move(folded)).second) {
      throw ValueError("invalid_cards:duplicate_identifier");
    }
    Json copy = card;
    for (std::string_view key : FIELD_TERM_KEYS) {
      // The same check as _validate_string_list, on the copy in place.
      const std::string name(key);
      Json& value = copy[name];  // an absent key is appended as null
      if (value.is_null()) {
        value = Json::array();
      } else if (!is_string_list(value)) {
        throw ValueError("invalid_cards:card_" + std::to_string(position) + "." + name +
                         "_must_be_string_list");
      }
    }
    result.push_back(std::move(copy));
    ++position;
  }

  std::map<std::string, int> name_counts;
  for (const Json& card : result) {
    ++name_counts[casefold(require_member(card, "dataset_name").get_ref<const std::string&>())];
  }
  for (Json& card : result) {
    if (name_counts[casefold(require_member(card, "dataset_name").get_ref<const std::string&>())] > 1) {
      card["name_conflict"] = true;
    }
  }
  return result;
}

}  // namespace detail
}  // namespace tessaro::askpilot
