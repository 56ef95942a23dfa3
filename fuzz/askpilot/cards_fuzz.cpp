// Dataset selection with any cards and rules. The input is a JSON object: "cards" (a list of
// cards) or "metadata" (a payload the card index builds them from; the example account when
// neither is given), "rules" (a whole rules document) or "rules_patch" (sections that replace
// those of the shipped rules), and "queries" (up to four requests; three fixed ones when
// absent). Every text, names included, has each U+FFFD turned into the byte 0xFF, so that
// cards and rules can carry bytes that are not UTF-8.
//
// Cards and rules that selection cannot use are refused with the project's own errors, never
// with a bare "invalid_utf8" for a request that is UTF-8 (bad bytes belong to the cards or
// the rules and are named there); what is answered keeps the contract's properties, names
// only the cards' datasets, and comes out the same when asked again.

#include "askpilot/contract_checks.h"
#include "fuzz_support.h"
#include "tessaro/common/json.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"
#include "tessaro/query/services/planner/askpilot/askpilot.h"
#include "tessaro/query/services/planner/metadata_adapter.h"
#include "tessaro/query/services/planner/resources.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using tessaro::Json;
namespace askpilot = tessaro::askpilot;

const Json& example_payload() {
  static const Json payload =
      tessaro::host::read_metadata_payload(TESSARO_DEFAULT_SOURCE_DIR "/examples/account/metadata.json");
  return payload;
}

const Json& shipped_rules() {
  static const Json document =
      tessaro::parse_json(tessaro::host::resources::read_text(tessaro::host::resources::INTENT_RULES));
  return document;
}

std::string with_raw_bytes(const std::string& text) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(replacement); at != std::string::npos; at = text.find(replacement, from)) {
    out.append(text, from, at - from);
    out.push_back('\xFF');
    from = at + replacement.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

// Parsed values are within the depth bound, so recursion is safe here.
Json with_raw_bytes(const Json& value) {
  if (value.is_string()) return with_raw_bytes(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(with_raw_bytes(item));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[with_raw_bytes(it.key())] = with_raw_bytes(it.value());
    return out;
  }
  return value;
}

const char* const DEFAULT_QUERIES[] = {"看ds_sales_daily的销量", "SP搜索词的点击份额", "按店铺看利润和销售额"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Json input;
  if (!tessaro::fuzz::completes([&] { input = tessaro::parse_json(text); })) return 0;
  if (!input.is_object()) return 0;
  input = with_raw_bytes(input);

  Json cards;
  if (const Json* given = tessaro::find_member(input, "cards")) {
    cards = *given;
  } else {
    const Json* metadata = tessaro::find_member(input, "metadata");
    const Json payload = metadata != nullptr ? *metadata : example_payload();
    if (!tessaro::fuzz::completes([&] {
          cards = askpilot::load_authorized_cards(tessaro::host::PayloadMetadataAdapter(payload));
        })) {
      return 0;
    }
  }

  Json rules = shipped_rules();
  if (const Json* given = tessaro::find_member(input, "rules")) rules = *given;
  if (const Json* patch = tessaro::find_member(input, "rules_patch"); patch != nullptr && patch->is_object()) {
    for (auto it = patch->begin(); it != patch->end(); ++it) rules[it.key()] = it.value();
  }

  std::vector<std::string> queries;
  if (const Json* given = tessaro::find_member(input, "queries"); given != nullptr && given->is_array()) {
    for (const Json& query : *given) {
      if (query.is_string() && queries.size() < 4) queries.push_back(query.get<std::string>());
    }
  } else {
    queries.assign(std::begin(DEFAULT_QUERIES), std::end(DEFAULT_QUERIES));
  }

  for (const std::string& query : queries) {
    Json contract;
    try {
      contract = askpilot::plan_query(query, cards, rules);
    } catch (const tessaro::Error& error) {
      const bool query_is_text = tessaro::is_valid_utf8(query);
      tessaro::fuzz::check(!query_is_text || std::string_view(error.what()) != "invalid_utf8",
                           "bad bytes of the cards or rules reported as a bare invalid_utf8");
      continue;
    } catch (const std::exception& error) {
      tessaro::fuzz::fail(std::string("foreign exception: ") + error.what());
    }
    tessaro::fuzz::check_contract(contract, cards, 3);
    tessaro::fuzz::check(askpilot::plan_query(query, cards, rules) == contract, "answer not repeatable");
  }
  return 0;
}
