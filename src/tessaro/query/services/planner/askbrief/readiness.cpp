// Metadata readiness with at most one refresh, and the refresh contract that stops planning
// when the metadata stays unusable.

#include "tessaro/query/services/planner/askbrief/askbrief.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/value.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"

#include <nlohmann/json.hpp>

#include <string_view>
#include <utility>

namespace tessaro::askbrief {

// Used by _ensure_ready_adapter when no factory is given. The adapter takes the payload by move.
std::unique_ptr<host::MetadataAdapter> make_payload_adapter(Json payload) {
  return std::make_unique<host::PayloadMetadataAdapter>(std::move(payload));
}

namespace detail {

namespace {

// Rows are checked for depth where they enter, before the planner copies or walks them. Rows
// are lists of flat maps, so only the few structured members need a walk of their own.
void require_rows_depth(const Json& rows, std::string_view argument) {
  // A non-list value is measured whole. A non-object row already sits one level under the list, so
  // it may use MAX_JSON_DEPTH - 1. An object row's members sit two levels down and get
  // MAX_JSON_DEPTH - 2. When a piece goes over, the whole rows value goes to require_json_depth
  // under the argument's name.
  if (!rows.is_array()) return require_json_depth(rows, argument);
  for (const Json& row : rows.get_ref<const Json::array_t&>()) {
    if (!row.is_object()) {
      if (json_nesting_depth(row, MAX_JSON_DEPTH - 1) > MAX_JSON_DEPTH - 1) require_json_depth(rows, argument);
      continue;
    }
    for (const auto& member : row.get_ref<const Json::object_t&>()) {
      if (member.second.is_structured() &&
          json_nesting_depth(member.second, MAX_JSON_DEPTH - 2) > MAX_JSON_DEPTH - 2) {
        require_json_depth(rows, argument);
      }
    }
  }
}

// Depth first, then truthiness, so an empty list counts as no rows.
bool has_rows(const Json& rows, std::string_view argument) {
  require_rows_depth(rows, argument);
  return truthy(rows);
}

// Usable only when both datasets and fields have rows; select columns are not checked.
bool is_usable(const host::MetadataAdapter& adapter) {
  return has_rows(adapter.datasets_rows(), "datasets_rows") && has_rows(adapter.fields_rows(), "fields_rows");
}

}  // namespace

// Calls refresh_fn at most once. A null payload keeps the original adapter and checks it again.
// `rebuilt` owns any new adapter and `in_use` points into it, so the ReadyAdapter must outlive
// every use of `in_use`.
ReadyAdapter _ensure_ready_adapter(const host::MetadataAdapter& adapter, const RefreshFn& refresh_fn,
                                   const AdapterFactory& adapter_factory) {
  ReadyAdapter result;
  result.in_use = &adapter;
  result.ready = is_usable(adapter);
  if (result.ready || !refresh_fn) return result;

  result.refreshed = true;
  Json payload = refresh_fn();
  if (!payload.is_null()) {
    // The payload is measured before any adapter copies or walks it.
    require_json_depth(payload, "metadata_payload");
    std::unique_ptr<host::MetadataAdapter> rebuilt =
        adapter_factory ? adapter_factory(std::move(payload)) : make_payload_adapter(std::move(payload));
    if (!rebuilt) throw TypeError("adapter_factory_returned_no_adapter");
    result.rebuilt = std::move(rebuilt);
    result.in_use = result.rebuilt.get();
  }
  result.ready = is_usable(*result.in_use);
  return result;
}

// An unknown state falls back to the "refresh_failed" row for its command and hint. recovery_state
// still echoes the text it was given.
Json _refresh_contract(std::string_view recovery_state) {
  const RefreshRecovery* row = nullptr;
  const RefreshRecovery* failed = nullptr;
  for (const RefreshRecovery& candidate : REFRESH_RECOVERY) {
    if (candidate.state == recovery_state) row = &candidate;
    if (candidate.state == "refresh_failed") failed = &candidate;
  }
  if (row == nullptr) row = failed;
  Json contract = Json::object();
  contract["contract"] = INTERNAL_CONTRACT;
  contract["query_execution_allowed"] = false;
  contract["data_state"] = "missing";
  contract["metadata_version"] = "";
  contract["selection"] = nullptr;
  contract["selected_tablecoach"] = nullptr;
  contract["requested_platform_scope"] = nullptr;
  contract["next_action"] = "refresh_authorized_metadata";
  contract["recovery_state"] = recovery_state;
  contract["recovery_command"] = row->command;
  contract["recovery_hint_zh"] = row->hint_zh;
  return contract;
}

}  // namespace detail
}  // namespace tessaro::askbrief
