// The internal plan on a hostile request over the example account, and on a hostile metadata
// payload: a plan or a refresh contract comes out, or one of the project's own errors; a plan
// holds its byte cap, names its contract and ends in one of the next actions the agent knows.
//
// The first byte picks the road: even, the rest is a request over the example account (bit 1:
// with platform values passed back); odd, the rest is a metadata payload, planned for a few
// fixed requests.

#include "fuzz_support.h"
#include "tessaro/common/json.h"
#include "tessaro/common/record.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/metadata_adapter.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using tessaro::Json;
using tessaro::fuzz::check;
using tessaro::fuzz::completes;

constexpr std::array<std::string_view, 9> PLAN_ACTIONS = {
    "ask_user_for_clarification",       "ask_user_for_field_clarification",    "permission_enum_lookup_only",
    "construct_query",                  "block_platform_scope_unsupported",    "block_platform_filter_missing_component",
    "query_platform_permission_enum",   "block_platform_scope_not_authorized", "block_platform_enum_ambiguous"};

const tessaro::host::PayloadMetadataAdapter& example_account() {
  static const tessaro::host::PayloadMetadataAdapter adapter(
      tessaro::host::read_metadata_payload(TESSARO_EXAMPLE_ACCOUNT));
  return adapter;
}

void check_plan(const Json& plan) {
  check(plan.is_object(), "plan is no record");
  check(plan.at("contract") == tessaro::askbrief::INTERNAL_CONTRACT, "contract name");
  check(plan.at("query_execution_allowed") == false, "a plan allowed execution");
  const Json& action = plan.at("next_action");
  check(action.is_string(), "next action is no text");
  if (plan.at("data_state") == "missing") {
    check(action == "refresh_authorized_metadata", "refresh contract with another next action");
    check(plan.at("recovery_command") == tessaro::askbrief::METADATA_UPGRADE_COMMAND,
          "recovery command other than the upgrade command");
    return;
  }
  check(plan.at("data_state") == "ready", "data state");
  check(std::find(PLAN_ACTIONS.begin(), PLAN_ACTIONS.end(), action.get_ref<const std::string&>()) !=
            PLAN_ACTIONS.end(),
        "next action outside the known ones");
  check(tessaro::compact_json_size(plan) <= tessaro::askbrief::MAX_OUTPUT_BYTES, "plan over its byte cap");
  if (action == "construct_query" && plan.at("requested_platform_scope").at("requires_permission_enum_validation")) {
    check(plan.at("requested_platform_scope").at("enum_resolution").at("status") == "resolved",
          "a platform query without resolved platform values");
  }
}

void plan(const tessaro::host::MetadataAdapter& adapter, std::string_view query, const Json& values) {
  Json result;
  if (completes([&] { result = tessaro::askbrief::build_askbrief(adapter, query, Json::array(), values); })) {
    check_plan(result);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t road = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (road % 2 == 0) {
    const Json values = (road & 2) != 0 ? Json::array({"Amazon SC", " amazon_vc ", "Walmart US"}) : Json(nullptr);
    plan(example_account(), rest, values);
    return 0;
  }

  Json payload;
  if (!completes([&] { payload = tessaro::parse_json(rest); })) return 0;
  if (!payload.is_object()) return 0;
  const tessaro::host::PayloadMetadataAdapter adapter(payload);
  for (const std::string_view query : {"上个月亚马逊的销售额", "看ds_a的销量，不要VC", "平台权限的允许值"}) {
    plan(adapter, query, (road & 2) != 0 ? Json::array({"amazonsc"}) : Json(nullptr));
  }
  return 0;
}
