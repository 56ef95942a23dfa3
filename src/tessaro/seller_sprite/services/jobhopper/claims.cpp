// Claiming queued jobs: the shared-pool claims and the user-bound claim.

#include "tessaro/common/errors.h"
#include "tessaro/seller_sprite/services/jobhopper/jobhopper_internal.h"

#include <algorithm>

namespace tessaro::jobhopper {

using detail::Connection;

namespace {

constexpr std::string_view CLAIM_UPDATE =
    "UPDATE seller_sprite_task_queue SET status = 'running', started_at = ?, assigned_account = ?, "
    "assigned_account_key = ?, worker_key = ?, assignment_generation = assignment_generation + 1, "
    "execution_owner = ?, heartbeat_at = ?, lease_expires_at = ? WHERE id = ?";

constexpr std::string_view CLAIM_UPDATE_IF_QUEUED =
    "UPDATE seller_sprite_task_queue SET status = 'running', started_at = ?, assigned_account = ?, "
    "assigned_account_key = ?, worker_key = ?, assignment_generation = assignment_generation + 1, "
    "execution_owner = ?, heartbeat_at = ?, lease_expires_at = ? WHERE id = ? AND status = 'queued'";

// The values a claim writes, read in the order the lease is built: start, owner, heartbeat,
// expiry.
struct ClaimStamp {
  std::string started_at;
  std::string execution_owner;
  std::string heartbeat_at;
  std::string lease_expires_at;
};

ClaimStamp stamp(const std::optional<std::string>& execution_owner, const std::string& worker_key,
                 double lease_seconds) {
  ClaimStamp values;
  values.started_at = detail::_now_iso();
  values.execution_owner = detail::_claim_owner(execution_owner, worker_key);
  values.heartbeat_at = detail::_now_iso();
  values.lease_expires_at = detail::_future_iso(lease_seconds);
  return values;
}

// Who claims and for how long.
struct Claimer {
  const std::optional<std::string>& execution_owner;
  const std::string& worker_key;
  double lease_seconds;
  const std::string& assigned_account;
  std::optional<std::string> account_key;
};

enum class ClaimGuard {
  // The selection and the update run in one immediate transaction: nothing can intervene.
  none,
  // The update also requires the job to be queued still; a lost race rolls back.
  if_queued,
  // As if_queued, and a conflict with the one-running-job-per-account index is a lost race too.
  if_queued_unique_account,
};

// Marks the selected job as running for `claimer` and returns its status record; nullopt
// when the guard finds that another claim won.
std::optional<Json> claim_selected(Connection& conn, const std::filesystem::path& db_path,
                                   const sqlite::Row& selected, const Claimer& claimer, ClaimGuard guard) {
  const std::int64_t id = selected.integer("id");
  const std::string job_id = detail::as_text(selected["job_id"]);
  const ClaimStamp values = stamp(claimer.execution_owner, claimer.worker_key, claimer.lease_seconds);
  const auto update = [&] {
    return conn.run(guard == ClaimGuard::none ? CLAIM_UPDATE : CLAIM_UPDATE_IF_QUEUED, values.started_at,
                    claimer.assigned_account, claimer.account_key, claimer.worker_key, values.execution_owner,
                    values.heartbeat_at, values.lease_expires_at, id);
  };
  std::int64_t changed = 0;
  if (guard == ClaimGuard::if_queued_unique_account) {
    try {
      changed = update();
    } catch (const sqlite::IntegrityError&) {
      conn.rollback();
      return std::nullopt;
    }
  } else {
    changed = update();
  }
  if (guard != ClaimGuard::none && changed != 1) {
    conn.rollback();
    return std::nullopt;
  }
  detail::_record_claim_progress(conn, id);
  Json status = detail::_status_from_connection(db_path, conn, job_id);
  conn.commit();
  return status;
}

// One shared-pool claim in one immediate transaction: `select_sql` picks the job (bound to the
// scope, and to the claimer's account key when `select_by_account`), then the claim is written.
std::optional<Json> claim_from_pool(const std::filesystem::path& db_path, std::string_view select_sql,
                                    const std::string& queue_scope, bool select_by_account,
                                    const Claimer& claimer, ClaimGuard guard) {
  return detail::_connect(db_path, [&](Connection& conn) -> std::optional<Json> {
    conn.begin_immediate();
    const auto selected = select_by_account ? conn.query_one(select_sql, queue_scope, *claimer.account_key)
                                            : conn.query_one(select_sql, queue_scope);
    if (!selected) {
      conn.commit();
      return std::nullopt;
    }
    return claim_selected(conn, db_path, *selected, claimer, guard);
  });
}

}  // namespace

std::optional<Json> SellerSpriteJobHopper::claim_next(const ClaimNextOptions& options) const {
  detail::require_utf8("queue_scope", options.queue_scope);
  detail::require_utf8("worker_key", options.worker_key);
  detail::require_utf8("assigned_account", options.assigned_account);
  detail::require_utf8("account_key", options.account_key);
  detail::require_utf8("execution_owner", options.execution_owner);
  return claim_from_pool(
      db_path_,
      "SELECT q.id, q.job_id FROM seller_sprite_task_queue AS q WHERE q.queue_scope = ? "
      "AND q.status = 'queued' AND q.account_route = 'shared_pool' AND NOT EXISTS (SELECT 1 FROM "
      "seller_sprite_task_queue AS r WHERE r.queue_scope = q.queue_scope AND r.status = 'running') "
      "ORDER BY q.id ASC LIMIT 1",
      options.queue_scope, false,
      {options.execution_owner, options.worker_key, options.lease_seconds, options.assigned_account,
       options.account_key},
      ClaimGuard::none);
}

std::optional<Json> SellerSpriteJobHopper::claim_next_generic_for_account(
    const ClaimNextGenericForAccountOptions& options) const {
  detail::require_utf8("queue_scope", options.queue_scope);
  detail::require_utf8("account_key", options.account_key);
  detail::require_utf8("assigned_account", options.assigned_account);
  detail::require_utf8("worker_key", options.worker_key);
  detail::require_utf8("execution_owner", options.execution_owner);
  return claim_from_pool(
      db_path_,
      "SELECT q.id, q.job_id FROM seller_sprite_task_queue AS q WHERE q.queue_scope = ? "
      "AND q.task_kind = 'generic' AND q.status = 'queued' AND q.account_route = 'shared_pool' "
      "AND NOT EXISTS (SELECT 1 FROM seller_sprite_task_queue AS r WHERE r.queue_scope = q.queue_scope "
      "AND r.task_kind = 'generic' AND r.status = 'running' AND r.assigned_account_key IS NULL) "
      "AND NOT EXISTS (SELECT 1 FROM seller_sprite_task_queue AS r WHERE r.queue_scope = q.queue_scope "
      "AND r.status = 'running' AND r.assigned_account_key = ?) ORDER BY q.id ASC LIMIT 1",
      options.queue_scope, true,
      {options.execution_owner, options.worker_key, options.lease_seconds, options.assigned_account,
       options.account_key},
      ClaimGuard::if_queued_unique_account);
}

std::optional<Json> SellerSpriteJobHopper::claim_next_listing_analysis(
    const ClaimNextListingAnalysisOptions& options) const {
  detail::require_utf8("queue_scope", options.queue_scope);
  detail::require_utf8("worker_key", options.worker_key);
  detail::require_utf8("assigned_account", options.assigned_account);
  detail::require_utf8("account_key", options.account_key);
  detail::require_utf8("execution_owner", options.execution_owner);
  return claim_from_pool(
      db_path_,
      "SELECT q.id, q.job_id FROM seller_sprite_task_queue AS q WHERE q.queue_scope = ? "
      "AND q.task_kind = 'listing_analysis' AND q.status = 'queued' AND q.account_route = 'shared_pool' "
      "AND NOT EXISTS (SELECT 1 FROM seller_sprite_task_queue AS r WHERE r.queue_scope = q.queue_scope "
      "AND r.task_kind = 'listing_analysis' AND r.status = 'running') "
      "AND NOT EXISTS (SELECT 1 FROM seller_sprite_task_queue AS r WHERE r.queue_scope = q.queue_scope "
      "AND r.status = 'running' AND r.assigned_account_key = ?) ORDER BY q.id ASC LIMIT 1",
      options.queue_scope, true,
      {options.execution_owner, options.worker_key, options.lease_seconds, options.assigned_account,
       options.account_key},
      ClaimGuard::if_queued);
}

std::optional<Json> SellerSpriteJobHopper::next_user_binding_candidate(
    const NextUserBindingCandidateOptions& options) const {
  detail::require_utf8("queue_scope", options.queue_scope);
  const auto row = detail::_connect(db_path_, [&](Connection& conn) {
    return conn.query_one(
        "SELECT queued.job_id, queued.task_kind, queued.expected_user_email, queued.requested_account_id, "
        "queued.requested_account_key FROM seller_sprite_task_queue AS queued WHERE queued.queue_scope = ? "
        "AND queued.status = 'queued' AND queued.account_route = 'user_binding' AND NOT EXISTS (SELECT 1 "
        "FROM "
        "seller_sprite_task_queue AS running WHERE running.queue_scope = queued.queue_scope "
        "AND running.status = 'running' AND running.assigned_account_key = queued.requested_account_key) "
        "ORDER BY queued.id ASC LIMIT 1",
        options.queue_scope);
  });
  if (!row) return std::nullopt;
  Json candidate = Json::object();
  for (const char* key :
       {"job_id", "task_kind", "expected_user_email", "requested_account_id", "requested_account_key"}) {
    candidate[key] = detail::value_to_json((*row)[key]);
  }
  return candidate;
}

std::optional<Json> SellerSpriteJobHopper::claim_user_binding_task(
    const ClaimUserBindingTaskOptions& options) const {
  detail::require_utf8("job_id", options.job_id);
  detail::require_utf8("account_id", options.account_id);
  detail::require_utf8("account_key", options.account_key);
  detail::require_utf8("assigned_account", options.assigned_account);
  detail::require_utf8("worker_key", options.worker_key);
  detail::require_utf8("execution_owner", options.execution_owner);
  return detail::_connect(db_path_, [&](Connection& conn) -> std::optional<Json> {
    conn.begin_immediate();
    const ClaimStamp values = stamp(options.execution_owner, options.worker_key, options.lease_seconds);
    const std::int64_t cap = std::max<std::int64_t>(1, options.max_active_tasks);
    std::int64_t changed = 0;
    try {
      changed = conn.run(
          "UPDATE seller_sprite_task_queue SET status = 'running', started_at = ?, assigned_account = ?, "
          "assigned_account_key = ?, worker_key = ?, assignment_generation = assignment_generation + 1, "
          "execution_owner = ?, heartbeat_at = ?, lease_expires_at = ? WHERE job_id = ? AND status = "
          "'queued' "
          "AND account_route = 'user_binding' AND requested_account_id = ? AND requested_account_key = ? "
          "AND (SELECT COUNT(*) FROM seller_sprite_task_queue AS dedicated_running "
          "WHERE dedicated_running.queue_scope = seller_sprite_task_queue.queue_scope "
          "AND dedicated_running.status = 'running' AND dedicated_running.account_route = 'user_binding') < "
          "? "
          "AND NOT EXISTS (SELECT 1 FROM seller_sprite_task_queue AS running "
          "WHERE running.queue_scope = seller_sprite_task_queue.queue_scope AND running.status = 'running' "
          "AND running.assigned_account_key = ?)",
          values.started_at, options.assigned_account, options.account_key, options.worker_key,
          values.execution_owner, values.heartbeat_at, values.lease_expires_at, options.job_id,
          options.account_id, options.account_key, cap, options.account_key);
    } catch (const sqlite::IntegrityError&) {
      conn.rollback();
      return std::nullopt;
    }
    if (changed != 1) {
      conn.rollback();
      return std::nullopt;
    }
    auto row = conn.query_one("SELECT id FROM seller_sprite_task_queue WHERE job_id = ?", options.job_id);
    detail::_record_claim_progress(conn, row->integer("id"));
    Json status = detail::_status_from_connection(db_path_, conn, options.job_id);
    conn.commit();
    return status;
  });
}

}  // namespace tessaro::jobhopper
