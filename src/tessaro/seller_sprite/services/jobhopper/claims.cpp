// Claiming queued jobs: the shared-pool claims and the user-bound claim.

#include "tessaro/common/errors.h"
#include "tessaro/seller_sprite/services/jobhopper/jobhopper_internal.h"

#include <algorithm>

namespace tessaro::jobhopper {

using detail::Connection;

namespace {

// The values a claim writes, read in the order the lease is built: start, owner, heartbeat,
// expiry.
struct ClaimStamp {
  // Read from the clock separately from heartbeat_at, so the two texts can differ by a second when
  // a second boundary falls between the two reads.
  std::string started_at;
  // The caller's execution owner when it is given and non-empty, otherwise "worker:" followed by
  // the worker key, as _claim_owner decides.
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
  // The reference members bind to the caller's options, so a Claimer must not outlive them; each
  // call site builds it as a temporary argument.
  const std::optional<std::string>& execution_owner;
  const std::string& worker_key;
  double lease_seconds;
  const std::string& assigned_account;
  // Must hold a value whenever claim_from_pool selects by account, because it is dereferenced
  // there to bind the tenth parameter.
  std::optional<std::string> account_key;
};

// Records the claim's progress event and returns the claimed job's status record.
Json claimed_status(Connection& conn, const std::filesystem::path& db_path, const sqlite::Row& claimed) {
  // The event is inserted inside the caller's open transaction, so the claim and its "claimed"
  // event are committed together.
  detail::_record_claim_event(conn, claimed);
  Json status = detail::_row_to_status(db_path, claimed);
  // Commits only after the status record is built, so a stored request that is not a record throws
  // before the commit.
  conn.commit();
  return status;
}

// One shared-pool claim in one immediate transaction and one update: `sql` (a claim of
// statements::claim_where) picks the job by the scope, and by the claimer's account key when
// `select_by_account`, and marks it running. With `account_may_be_taken`, a conflict with the
// index of running accounts (a concurrent claim took the account first) is a lost race.
std::optional<Json> claim_from_pool(const std::filesystem::path& db_path, const std::string& sql,
                                    const std::string& queue_scope, bool select_by_account,
                                    const Claimer& claimer, bool account_may_be_taken) {
  return detail::_connect(db_path, [&](Connection& conn) -> std::optional<Json> {
    // Takes the write lock before selecting, so no other claimer can pick the same job between the
    // subquery and the update.
    conn.begin_immediate();
    // Stamped after the lock is held, so the start and lease times count from when the claim could
    // actually proceed.
    const ClaimStamp values = stamp(claimer.execution_owner, claimer.worker_key, claimer.lease_seconds);
    auto statement = conn.prepare(sql);
    // The order must match the placeholders of the statement: the first eight values fill the
    // claimed row's columns and the ninth is the scope tested in the subquery.
    statement.bind_all(values.started_at, claimer.assigned_account, claimer.account_key, claimer.worker_key,
                       values.execution_owner, values.heartbeat_at, values.lease_expires_at,
                       values.started_at, queue_scope);
    // Fills the tenth placeholder, which the per-account statements use for the claimer's account
    // key.
    if (select_by_account) statement.bind(10, *claimer.account_key);
    std::optional<sqlite::Row> claimed;
    try {
      claimed = statement.fetch_one();
    } catch (const sqlite::IntegrityError&) {
      if (!account_may_be_taken) throw;
      conn.rollback();
      return std::nullopt;
    }
    // No queued job matched; committing the empty transaction releases the lock and nullopt tells
    // the caller there is nothing to claim.
    if (!claimed) {
      conn.commit();
      return std::nullopt;
    }
    return claimed_status(conn, db_path, *claimed);
  });
}

}  // namespace

std::optional<Json> SellerSpriteJobHopper::claim_next(const ClaimNextOptions& options) const {
  // Every text is checked before the store is opened, so invalid UTF-8 throws ValueError without
  // touching the database.
  detail::require_utf8("queue_scope", options.queue_scope);
  detail::require_utf8("worker_key", options.worker_key);
  detail::require_utf8("assigned_account", options.assigned_account);
  detail::require_utf8("account_key", options.account_key);
  detail::require_utf8("execution_owner", options.execution_owner);
  // Picks the oldest queued shared-pool job in the scope, but only when nothing in that scope is
  // running. Example: with ids 3 and 5 queued and 4 running nothing is claimed; once 4 stops
  // running, 3 is claimed.
  static const std::string sql = statements::claim_where(
      "id = (SELECT q.id FROM seller_sprite_task_queue AS q WHERE q.queue_scope = ? "
      "AND q.status = 'queued' AND q.account_route = 'shared_pool' AND NOT EXISTS (SELECT 1 FROM "
      "seller_sprite_task_queue AS r WHERE r.queue_scope = q.queue_scope AND r.status = 'running') "
      "ORDER BY q.id ASC LIMIT 1)");
  // No account binding and no lost-race handling here, so an integrity conflict propagates to the
  // caller.
  return claim_from_pool(db_path_, sql, options.queue_scope, false,
                         {options.execution_owner, options.worker_key, options.lease_seconds,
                          options.assigned_account, options.account_key},
                         false);
}

std::optional<Json> SellerSpriteJobHopper::claim_next_generic_for_account(
    const ClaimNextGenericForAccountOptions& options) const {
  detail::require_utf8("queue_scope", options.queue_scope);
  detail::require_utf8("account_key", options.account_key);
  detail::require_utf8("assigned_account", options.assigned_account);
  detail::require_utf8("worker_key", options.worker_key);
  detail::require_utf8("execution_owner", options.execution_owner);
  // Selects by the claimer's account key and treats a conflict on the running-account index as a
  // lost race returning nullopt.
  return claim_from_pool(db_path_, statements::claim_generic_for_account(), options.queue_scope, true,
                         {options.execution_owner, options.worker_key, options.lease_seconds,
                          options.assigned_account, options.account_key},
                         true);
}

std::optional<Json> SellerSpriteJobHopper::claim_next_listing_analysis(
    const ClaimNextListingAnalysisOptions& options) const {
  detail::require_utf8("queue_scope", options.queue_scope);
  detail::require_utf8("worker_key", options.worker_key);
  detail::require_utf8("assigned_account", options.assigned_account);
  detail::require_utf8("account_key", options.account_key);
  detail::require_utf8("execution_owner", options.execution_owner);
  // Claims the oldest queued listing analysis only when no other listing analysis runs in the
  // scope and the claimer's account is not already running any job there.
  static const std::string sql = statements::claim_where(
      "id = (SELECT q.id FROM seller_sprite_task_queue AS q WHERE q.queue_scope = ? "
      "AND q.task_kind = 'listing_analysis' AND q.status = 'queued' AND q.account_route = 'shared_pool' "
      "AND NOT EXISTS (SELECT 1 FROM seller_sprite_task_queue AS r WHERE r.queue_scope = q.queue_scope "
      "AND r.task_kind = 'listing_analysis' AND r.status = 'running') "
      "AND NOT EXISTS (SELECT 1 FROM seller_sprite_task_queue AS r WHERE r.queue_scope = q.queue_scope "
      "AND r.status = 'running' AND r.assigned_account_key = ?) ORDER BY q.id ASC LIMIT 1)");
  // Binds the account key to the last placeholder, yet keeps integrity conflicts fatal by passing
  // false as the final argument.
  return claim_from_pool(db_path_, sql, options.queue_scope, true,
                         {options.execution_owner, options.worker_key, options.lease_seconds,
                          options.assigned_account, options.account_key},
                         false);
}

std::optional<Json> SellerSpriteJobHopper::next_user_binding_candidate(
    const NextUserBindingCandidateOptions& options) const {
  detail::require_utf8("queue_scope", options.queue_scope);
  // Reads outside any transaction, so another worker may claim the candidate first;
  // claim_user_binding_task re-checks every condition under the write lock.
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
  // Copies exactly these five columns, each keeping its stored type through value_to_json.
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
    // Holds the write lock across the cap count and the update, so two concurrent claims cannot
    // both fit under the same cap.
    conn.begin_immediate();
    const ClaimStamp values = stamp(options.execution_owner, options.worker_key, options.lease_seconds);
    // A zero or negative max_active_tasks becomes 1. Example: -3 gives a cap of 1; with a cap of
    // 4, a fifth user-binding job is refused while four are running in the scope.
    const std::int64_t cap = std::max<std::int64_t>(1, options.max_active_tasks);
    // Re-checks that the job is still queued, still bound to the same requested account, under the
    // cap, and that the account is running nothing else in the scope.
    static const std::string sql = statements::claim_where(
        "job_id = ? AND status = 'queued' AND account_route = 'user_binding' AND requested_account_id = ? "
        "AND requested_account_key = ? AND (SELECT COUNT(*) FROM seller_sprite_task_queue AS "
        "dedicated_running WHERE dedicated_running.queue_scope = seller_sprite_task_queue.queue_scope "
        "AND dedicated_running.status = 'running' AND dedicated_running.account_route = 'user_binding') < ? "
        "AND NOT EXISTS (SELECT 1 FROM seller_sprite_task_queue AS running "
        "WHERE running.queue_scope = seller_sprite_task_queue.queue_scope AND running.status = 'running' "
        "AND running.assigned_account_key = ?)");
    std::optional<sqlite::Row> claimed;
    try {
      // Thirteen values: the eight stamp values, then job id, account id, account key, the cap,
      // and the account key again for the NOT EXISTS test.
      claimed = conn.query_one(sql, values.started_at, options.assigned_account, options.account_key,
                               options.worker_key, values.execution_owner, values.heartbeat_at,
                               values.lease_expires_at, values.started_at, options.job_id, options.account_id,
                               options.account_key, cap, options.account_key);
    } catch (const sqlite::IntegrityError&) {
      // A concurrent claim took the account first; rolling back and returning nullopt reports the
      // race as a missed claim rather than an error.
      conn.rollback();
      return std::nullopt;
    }
    if (!claimed) {
      // Nothing matched, so the transaction is rolled back and nothing is written.
      conn.rollback();
      return std::nullopt;
    }
    return claimed_status(conn, db_path_, *claimed);
  });
}

}  // namespace tessaro::jobhopper
