/*
 * Checks one planner contract from plan_query against the properties every answer keeps, given the
 * cards it was planned from and the top_n asked for. The function first checks the byte cap and
 * the exact key layout, then the pairing of status, next action and missing items, then the
 * optional recommendation, and last each candidate against the cards. It returns nothing and
 * reports each broken property through check.
 */
#pragma once
// What every planner contract must satisfy, whatever the request, cards and rules: its
// layout, its byte cap, its candidate limit, and that every candidate is one of the cards.

#include "fuzz_support.h"
#include "tessaro/common/json.h"
#include "tessaro/common/record.h"
#include "tessaro/query/services/planner/askpilot/askpilot.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace tessaro::fuzz {

// `contract` came back from plan_query(query, cards, rules, top_n).
inline void check_contract(const Json& contract, const Json& cards, int top_n) {
  // The size is counted on the compact form of the contract, not on any spaced or indented text.
  check(compact_json_size(contract) <= askpilot::MAX_OUTPUT_BYTES, "contract over its byte cap");
  std::vector<std::string> keys;
  for (auto it = contract.begin(); it != contract.end(); ++it) keys.push_back(it.key());
  // Keys are compared as the sequence the contract iterates in, so an extra key, a missing key or
  // a different order all fail.
  std::vector<std::string> expected = {"contract",           "planner_status", "query_execution_allowed",
                                       "intent",             "slots",          "dataset_candidates",
                                       "missing_information", "next_action"};
  // The recommendation is the one optional key, and it is expected last.
  const bool recommended = contract.contains("default_dataset_recommendation");
  if (recommended) expected.push_back("default_dataset_recommendation");
  check(keys == expected, "contract keys or their order");
  check(contract.at("contract") == askpilot::CONTRACT, "contract name");
  check(contract.at("query_execution_allowed") == false, "query execution allowed");
  check(contract.at("slots").is_object(), "slots");

  const std::string& status = contract.at("planner_status").get_ref<const std::string&>();
  const std::string& next = contract.at("next_action").get_ref<const std::string&>();
  const Json& missing = contract.at("missing_information");
  // A contract names at most one missing item, whatever its status.
  check(missing.size() <= 1, "more than one missing item");
  if (status == "candidate_ready") {
    check(next == "get_tablecoach" && missing.empty(), "a ready contract that asks");
  } else {
    check(status == "clarify_required", "planner status");
    // The next action follows from the single missing item: ["query"] gives "clarify_query", while
    // [] or ["business_dataset"] gives "clarify_dataset".
    check(next == (missing == Json::array({"query"}) ? "clarify_query" : "clarify_dataset"), "next action");
  }
  if (recommended) {
    // A recommendation may only come with a ready contract holding exactly one candidate, and it
    // must always ask for confirmation.
    check(status == "candidate_ready" && contract.at("dataset_candidates").size() == 1,
          "a recommendation that is not the one answer");
    check(contract.at("default_dataset_recommendation").at("confirmation_required") == true,
          "a recommendation without confirmation");
  }

  const Json& candidates = contract.at("dataset_candidates");
  // The limit is the smaller of top_n and the planner's own maximum; with top_n 3, at most three
  // candidates may appear.
  check(candidates.size() <= static_cast<std::size_t>(std::min(top_n, askpilot::MAX_CANDIDATES)),
        "more candidates than allowed");
  if (status == "candidate_ready") check(!candidates.empty(), "ready without a candidate");
  for (const Json& candidate : candidates) {
    for (auto it = candidate.begin(); it != candidate.end(); ++it) {
      // Keys starting with an underscore must not reach a candidate.
      check(!it.key().starts_with('_'), "an internal key in a candidate");
    }
    // A candidate counts as a card only when alias, name and category all match one card; entries
    // of the cards list that are not objects are passed over.
    const bool from_cards = std::any_of(cards.begin(), cards.end(), [&](const Json& card) {
      return card.is_object() && candidate.at("dataset_alias") == card.at("dataset_alias") &&
             candidate.at("dataset_name") == card.at("dataset_name") &&
             candidate.at("dataset_category") == card.at("dataset_category");
    });
    check(from_cards, "a candidate that is none of the cards");
    // Each candidate carries an integer score and a list of reasons.
    check(candidate.at("score").is_number_integer() && candidate.at("reasons").is_array(), "candidate score");
  }
}

}  // namespace tessaro::fuzz
