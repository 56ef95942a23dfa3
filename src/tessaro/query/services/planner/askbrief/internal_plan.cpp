// The internal plan "askbrief_contract_v1": readiness, rules, selection and guidance (with one
// re-plan without the default-dataset recommendation), platform scope and its permission
// component, next action, and the size cap.

#include "tessaro/query/services/planner/askbrief/askbrief.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"
#include "tessaro/query/services/planner/askpilot/askpilot.h"
#include "tessaro/query/services/planner/tablecoach/tablecoach.h"
#include "tessaro/query/services/planner/typed_schema_linking.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

namespace tessaro::askbrief {

namespace {

// A number taken as an integer, truncated toward zero (booleans count 0 and 1); dataset
// selection checks the range. A count too large for 64 bits is no error: it only asks for
// more candidates than selection ever lists.
int top_n_value(const Json& value) {
  if (!value.is_number() && !value.is_boolean()) throw TypeError("top_n_must_be_number");
  if (value.is_number_unsigned()) {
    return static_cast<int>(std::min<std::uint64_t>(value.get<std::uint64_t>(), INT_MAX));
  }
  if (value.is_number_float() && std::isfinite(value.get<double>())) {
    return static_cast<int>(std::clamp(std::trunc(value.get<double>()), double{INT_MIN}, double{INT_MAX}));
  }
  const std::int64_t n = to_integer(value, "top_n");
  return static_cast<int>(std::clamp<std::int64_t>(n, INT_MIN, INT_MAX));
}

bool is_candidate_ready(const Json& selection) {
  const Json* status = find_member(selection, "planner_status");
  return status != nullptr && status->is_string() && status->get_ref<const std::string&>() == "candidate_ready";
}

// The first dataset candidate of a ready selection, or nullptr.
const Json* first_candidate(const Json& selection) {
  if (!is_candidate_ready(selection)) return nullptr;
  const Json* candidates = find_member(selection, "dataset_candidates");
  if (candidates == nullptr || !candidates->is_array() || candidates->empty()) return nullptr;
  return &candidates->front();
}

std::string candidate_alias(const Json& candidate) {
  const Json& alias = require_member(candidate, "dataset_alias");
  if (!alias.is_string()) throw TypeError("dataset_alias_must_be_string");
  return alias.get<std::string>();
}

// The guidance of the selection's first dataset candidate, or null when there is none.
Json selected_guidance(const host::MetadataAdapter& adapter, const Json& selection, std::string_view query,
                       const Json& requested_fields) {
  const Json* candidate = first_candidate(selection);
  if (candidate == nullptr) return nullptr;
  return tablecoach::build_guidance(adapter, candidate_alias(*candidate),
                                    {.query = std::string(query), .requested_fields = requested_fields});
}

bool needs_field_clarification(const Json& guidance) {
  const Json* status = guidance.is_object() ? find_member(guidance, "guidance_status") : nullptr;
  return status != nullptr && status->is_string() && status->get_ref<const std::string&>() == "clarify_required";
}

}  // namespace

using namespace detail;

Json build_askbrief(const host::MetadataAdapter& adapter, std::string_view query, const Json& requested_fields,
                    const Json& authorized_platform_values, const BuildAskbriefOptions& options) {
  if (!is_valid_utf8(query)) throw ValueError("query_must_be_valid_utf8");
  if (!options.rules.is_null() && !options.rules.is_object()) throw TypeError("rules_must_be_object");
  const int top_n = top_n_value(options.top_n);
  require_json_depth(options.rules, "rules");
  require_json_depth(requested_fields, "requested_fields");
  require_json_depth(authorized_platform_values, "authorized_platform_values");

  const ReadyAdapter ready = _ensure_ready_adapter(adapter, options.refresh_fn, options.adapter_factory);
  if (!ready.ready) return _refresh_contract("refresh_failed");
  const host::MetadataAdapter& metadata = ready.adapter();

  std::shared_ptr<const Json> loaded_rules;
  const Json* rules = &options.rules;
  if (rules->is_null()) {
    loaded_rules = shared_rules_resource();
    rules = loaded_rules.get();
  }
  const Json validated_rules = host::validate_rules(*rules);

  const Json cards = askpilot::load_authorized_cards(metadata);
  Json selection = askpilot::plan_query(query, cards, validated_rules, top_n);
  Json guidance = selected_guidance(metadata, selection, query, requested_fields);
  // A recommended default dataset that cannot resolve the named fields is no answer: plan
  // once more without the recommendation, and keep whatever that gives.
  if (const Json* recommendation = find_member(selection, "default_dataset_recommendation");
      recommendation != nullptr && truthy(*recommendation) && needs_field_clarification(guidance)) {
    selection = askpilot::plan_query(query, cards, validated_rules, top_n, {.recommend_default_dataset = false});
    guidance = selected_guidance(metadata, selection, query, requested_fields);
  }

  Json scope = _platform_scope(selection, *rules, authorized_platform_values, {.query = query});
  if (const Json* candidate = first_candidate(selection);
      candidate != nullptr && truthy(require_member(scope, "requires_permission_enum_validation"))) {
    scope["component_lookup"] = _platform_component_lookup(metadata, candidate_alias(*candidate), query);
  }

  const Json& fingerprint = metadata.fingerprint();
  require_json_depth(fingerprint, "metadata_fingerprint");
  const std::string_view next_action = _next_action(selection, guidance, scope);

  Json plan = Json::object();
  plan["contract"] = INTERNAL_CONTRACT;
  plan["query_execution_allowed"] = false;
  plan["data_state"] = "ready";
  plan["metadata_source"] = "backend_query_metadata";
  plan["upgrade_performed_this_call"] = ready.refreshed;
  plan["metadata_fingerprint"] = fingerprint;
  plan["metadata_version"] = "";
  plan["selection"] = std::move(selection);
  plan["selected_tablecoach"] = std::move(guidance);
  plan["requested_platform_scope"] = std::move(scope);
  plan["next_action"] = next_action;

  // Refused rather than cut: a shortened plan could drop what makes a query safe to run.
  if (compact_json_size(plan) > MAX_OUTPUT_BYTES) throw RuntimeError("askbrief_output_too_large");
  return plan;
}

}  // namespace tessaro::askbrief
