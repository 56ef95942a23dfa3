// Scheduler runtime snapshots: one row per scheduler instance, published, stopped and read.

#include "tessaro/common/errors.h"
#include "tessaro/seller_sprite/services/jobhopper/jobhopper_internal.h"

#include <algorithm>

namespace tessaro::jobhopper {

using detail::Connection;

namespace {

// Upserts one row per execution_owner. Every publish replaces the state, heartbeat time and all
// six counters. COALESCE keeps the stored last_claim_at and last_progress_at when the new value is
// NULL, so a publish without those times never erases them.
constexpr std::string_view UPSERT_HEARTBEAT =
    "INSERT INTO seller_sprite_runtime_heartbeats (execution_owner, lifecycle_state, heartbeat_at, "
    "generic_workers_alive, listing_worker_alive, generic_available_capacity, listing_available_capacity, "
    "available_capacity, standby_capacity, last_claim_at, last_progress_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(execution_owner) DO UPDATE SET "
    "lifecycle_state = excluded.lifecycle_state, heartbeat_at = excluded.heartbeat_at, "
    "generic_workers_alive = excluded.generic_workers_alive, "
    "listing_worker_alive = excluded.listing_worker_alive, "
    "generic_available_capacity = excluded.generic_available_capacity, "
    "listing_available_capacity = excluded.listing_available_capacity, "
    "available_capacity = excluded.available_capacity, standby_capacity = excluded.standby_capacity, "
    "last_claim_at = COALESCE(excluded.last_claim_at, seller_sprite_runtime_heartbeats.last_claim_at), "
    "last_progress_at = COALESCE(excluded.last_progress_at, "
    "seller_sprite_runtime_heartbeats.last_progress_at)";

// The read selects exactly these eleven columns, which are the ones _runtime_heartbeat_to_dict
// turns into the returned record.
constexpr std::string_view HEARTBEAT_COLUMNS =
    "execution_owner, lifecycle_state, heartbeat_at, generic_workers_alive, listing_worker_alive, "
    "generic_available_capacity, listing_available_capacity, available_capacity, standby_capacity, "
    "last_claim_at, last_progress_at";

// The six counter columns, each copied into the record under its own name by
// _runtime_heartbeat_to_dict.
constexpr std::string_view COUNTERS[] = {"generic_workers_alive",      "listing_worker_alive",
                                         "generic_available_capacity", "listing_available_capacity",
                                         "available_capacity",         "standby_capacity"};

// Clamps negative counters to zero before storage: -3 is stored as 0, and 5 stays 5.
std::int64_t at_least_zero(std::int64_t value) { return std::max<std::int64_t>(value, 0); }

}  // namespace

// The write and the read-back use separate connections. A failing read leaves the snapshot
// written, and the record returned is whatever the read sees for this owner at that moment.
Json SellerSpriteJobHopper::publish_runtime_heartbeat(const PublishRuntimeHeartbeatOptions& options) const {
  detail::require_utf8("execution_owner", options.execution_owner);
  detail::require_utf8("lifecycle_state", options.lifecycle_state);
  detail::require_utf8("last_claim_at", options.last_claim_at);
  detail::require_utf8("last_progress_at", options.last_progress_at);
  const std::string now = detail::_now_iso();
  // An empty lifecycle state is stored as "unknown", so the column never holds empty text.
  const std::string state = options.lifecycle_state.empty() ? "unknown" : options.lifecycle_state;
  detail::_connect(db_path_, [&](Connection& conn) {
    conn.run(UPSERT_HEARTBEAT, options.execution_owner, state, now,
             at_least_zero(options.generic_workers_alive), at_least_zero(options.listing_worker_alive),
             at_least_zero(options.generic_available_capacity),
             at_least_zero(options.listing_available_capacity), at_least_zero(options.available_capacity),
             at_least_zero(options.standby_capacity), options.last_claim_at, options.last_progress_at);
  });
  return get_runtime_heartbeat(options.execution_owner);
}

// Only updates, never inserts. An owner that never published changes zero rows and gets false.
// standby_capacity and both last times keep their stored values.
bool SellerSpriteJobHopper::mark_runtime_stopped(const MarkRuntimeStoppedOptions& options) const {
  detail::require_utf8("execution_owner", options.execution_owner);
  return detail::_connect(db_path_, [&](Connection& conn) {
    return conn.run(
               "UPDATE seller_sprite_runtime_heartbeats SET lifecycle_state = 'stopped', heartbeat_at = ?, "
               "generic_workers_alive = 0, listing_worker_alive = 0, generic_available_capacity = 0, "
               "listing_available_capacity = 0, available_capacity = 0 WHERE execution_owner = ?",
               detail::_now_iso(), options.execution_owner) == 1;
  });
}

Json SellerSpriteJobHopper::get_runtime_heartbeat(const std::string& execution_owner) const {
  detail::require_utf8("execution_owner", execution_owner);
  // Built once from the shared column list, so it always matches the columns the converter reads.
  static const std::string sql = "SELECT " + std::string(HEARTBEAT_COLUMNS) +
                                 " FROM seller_sprite_runtime_heartbeats WHERE execution_owner = ?";
  const auto row =
      detail::_connect(db_path_, [&](Connection& conn) { return conn.query_one(sql, execution_owner); });
  // The error is raised after the connection is closed, because the lookup returns from the
  // callback first.
  if (!row) throw ValueError("卖家精灵调度器运行态不存在：" + execution_owner);
  return detail::_runtime_heartbeat_to_dict(*row);
}

namespace detail {

// The owner and state come through as_text and the times through value_to_json, while the six
// counters are filled by the loop over COUNTERS.
Json _runtime_heartbeat_to_dict(const Row& row) {
  Json record = Json::object();
  record["execution_owner"] = as_text(row["execution_owner"]);
  record["lifecycle_state"] = as_text(row["lifecycle_state"]);
  record["heartbeat_at"] = value_to_json(row["heartbeat_at"]);
  for (const std::string_view counter : COUNTERS) record[std::string(counter)] = int_or_zero(row[counter]);
  record["last_claim_at"] = value_to_json(row["last_claim_at"]);
  record["last_progress_at"] = value_to_json(row["last_progress_at"]);
  return record;
}

}  // namespace detail

}  // namespace tessaro::jobhopper
