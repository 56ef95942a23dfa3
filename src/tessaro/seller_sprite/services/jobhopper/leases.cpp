// Leases of running jobs and their requeue: renewal by owner and by attempt, the accounts
// running jobs hold, and putting lapsed, released or reset jobs back into the queue.

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/value.h"
#include "tessaro/seller_sprite/services/jobhopper/jobhopper_internal.h"

namespace tessaro::jobhopper {

using detail::Connection;

namespace {

// A member of an execution attempt "as text": absent, null or empty give "".
std::string attempt_text(const Json& attempt, std::string_view key) {
  const Json* value = find_member(attempt, key);
  if (value == nullptr || !truthy(*value)) return "";
  return text_form(*value);
}

// A member of an execution attempt "as an integer": absent, null or empty give 0; anything
// else goes through the integer conversion, whose error reaches the caller.
std::int64_t attempt_generation(const Json& attempt) {
  const Json* value = find_member(attempt, "assignment_generation");
  if (value == nullptr || !truthy(*value)) return 0;
  return to_integer(*value, "assignment_generation");
}

// Renews every running job of one owner with one heartbeat and one expiry, whatever its account or
// generation; the statement's changed-row count is the method's result.
constexpr std::string_view RENEW_OWNER =
    "UPDATE seller_sprite_task_queue SET heartbeat_at = ?, lease_expires_at = ? "
    "WHERE status = 'running' AND execution_owner = ?";

// Renews a job only while its id, account key, generation and owner all still match, so an attempt
// whose job was requeued since it began (REQUEUE_JOBS bumps assignment_generation) renews nothing.
constexpr std::string_view RENEW_ATTEMPT =
    "UPDATE seller_sprite_task_queue SET heartbeat_at = ?, lease_expires_at = ? "
    "WHERE job_id = ? AND status = 'running' AND assigned_account_key = ? AND assignment_generation = ? "
    "AND execution_owner = ?";

}  // namespace

// `now` is read before connecting and the expiry inside the connection body, after any busy wait;
// with lease_seconds 30 and now 10:00:00, the expiry is 10:00:30 or later, written with now's
// offset.
std::int64_t SellerSpriteJobHopper::renew_execution_leases(const RenewExecutionLeasesOptions& options) const {
  detail::require_utf8("execution_owner", options.execution_owner);
  const std::string now = detail::_now_iso();
  return detail::_connect(db_path_, [&](Connection& conn) {
    const std::string expires = detail::_future_iso(options.lease_seconds);
    return conn.run(RENEW_OWNER, now, expires, options.execution_owner);
  });
}

std::int64_t SellerSpriteJobHopper::renew_active_execution_leases(
    const RenewActiveExecutionLeasesOptions& options) const {
  detail::require_utf8("execution_owner", options.execution_owner);
  // Every attempt is checked before the database is opened, so one bad record raises TypeError or
  // ValueError with nothing written.
  for (const Json& attempt : options.attempts) {
    if (!attempt.is_object()) throw TypeError("attempts must be a list of records");
    detail::require_depth("attempts", attempt);
  }
  // An empty list returns 0 without opening a connection.
  if (options.attempts.empty()) return 0;
  // Both times are taken once, so every attempt renewed by this call gets the same heartbeat and
  // expiry.
  const std::string now = detail::_now_iso();
  const std::string expires = detail::_future_iso(options.lease_seconds);
  return detail::_connect(db_path_, [&](Connection& conn) {
    std::int64_t renewed = 0;
    // The write lock is taken up front so all renewals land in one transaction; a generation that
    // fails conversion raises inside the body and rolls back the renewals already made.
    conn.begin_immediate();
    for (const Json& attempt : options.attempts) {
      // Missing members bind "" and 0 rather than being skipped.
      const std::string job_id = attempt_text(attempt, "job_id");
      const std::string account_key = attempt_text(attempt, "account_key");
      const std::int64_t generation = attempt_generation(attempt);
      renewed +=
          conn.run(RENEW_ATTEMPT, now, expires, job_id, account_key, generation, options.execution_owner);
    }
    conn.commit();
    return renewed;
  });
}

std::set<std::string> SellerSpriteJobHopper::running_account_keys(
    const RunningAccountKeysOptions& options) const {
  detail::require_utf8("queue_scope", options.queue_scope);
  const auto rows = detail::_connect(db_path_, [&](Connection& conn) {
    return conn.query_all(
        "SELECT DISTINCT assigned_account_key FROM seller_sprite_task_queue WHERE queue_scope = ? "
        "AND status = 'running' AND assigned_account_key IS NOT NULL",
        options.queue_scope);
  });
  std::set<std::string> keys;
  for (const auto& row : rows) {
    std::string key = detail::as_text(row.at(0));
    // NULL keys are excluded in SQL, but an empty text key is not, so it is dropped here.
    if (!key.empty()) keys.insert(std::move(key));
  }
  return keys;
}

// ---- requeue ------------------------------------------------------------------------------

std::int64_t SellerSpriteJobHopper::recover_expired_running_tasks() const {
  // The bound is now in whole epoch seconds, compared with each lease read as an instant.
  return detail::_requeue_running_tasks(db_path_, detail::RunningJobs::lease_lapsed,
                                        detail::epoch_seconds_now(), "lease_expired");
}

std::int64_t SellerSpriteJobHopper::release_running_tasks(const ReleaseRunningTasksOptions& options) const {
  detail::require_utf8("execution_owner", options.execution_owner);
  // Takes every running job of the owner whatever its lease, recorded with reason service_restart.
  return detail::_requeue_running_tasks(db_path_, detail::RunningJobs::held_by_owner, options.execution_owner,
                                        "service_restart");
}

std::int64_t SellerSpriteJobHopper::reset_running_tasks(const ResetRunningTasksOptions& options) const {
  const auto& limit = options.before_started_at;
  // An absent or empty limit requeues every running job; otherwise an unreadable limit raises
  // ValueError before the database is touched.
  if (!limit || limit->empty()) {
    return detail::_requeue_running_tasks(db_path_, detail::RunningJobs::all, nullptr, "manual_requeue");
  }
  detail::require_utf8("before_started_at", *limit);
  return detail::_requeue_running_tasks(db_path_, detail::RunningJobs::started_at_or_before,
                                        detail::_required_bound_seconds("before_started_at", *limit),
                                        "manual_requeue");
}

namespace detail {

namespace {

// The selection of each kind of requeue. Times are compared as instants: texts written under
// different offsets (other time zones, a daylight-saving change) do not sort as text. A lease
// that cannot be read as a time has no known end, and counts as lapsed.
const std::string& selection_condition(RunningJobs where) {
  // For example, a lease written "…T10:00:00+08:00" is 02:00 UTC, so a now of 03:00 UTC finds it
  // lapsed although "10" sorts above "03" as text.
  static const std::string lease_lapsed =
      "status = 'running' AND (execution_owner IS NULL OR lease_expires_at IS NULL OR " +
      _instant_sql("lease_expires_at") + " IS NULL OR " + _instant_sql("lease_expires_at") + " <= ?)";
  static const std::string held_by_owner = "status = 'running' AND execution_owner = ?";
  // A started_at that cannot be read yields NULL, so such a job is never selected by this
  // condition.
  static const std::string started_at_or_before =
      "status = 'running' AND started_at IS NOT NULL AND " + _instant_sql("started_at") + " <= ?";
  static const std::string all = "status = 'running'";
  // `all` is returned after the switch, so any value not listed in a case also selects every
  // running job.
  switch (where) {
    case RunningJobs::lease_lapsed:
      return lease_lapsed;
    case RunningJobs::held_by_owner:
      return held_by_owner;
    case RunningJobs::started_at_or_before:
      return started_at_or_before;
    case RunningJobs::all:
      break;
  }
  return all;
}

// The text ends at "IN (" so that run_for_ids appends the markers and ")"; binds are retry_reason,
// progress_at, then the ids.
constexpr std::string_view REQUEUE_JOBS =
    "UPDATE seller_sprite_task_queue SET status = 'queued', started_at = NULL, finished_at = NULL, "
    "assigned_account = NULL, assigned_account_key = NULL, worker_key = NULL, "
    "assignment_generation = assignment_generation + 1, last_error_code = NULL, "
    "last_failed_account_key = NULL, retry_reason = ?, error_json = NULL, execution_owner = NULL, "
    "heartbeat_at = NULL, lease_expires_at = NULL, progress_stage = 'queued', progress_at = ?, "
    "progress_sequence = progress_sequence + 1 WHERE status = 'running' AND job_id IN (";

// The tool-run records of the same jobs return to queued only if they are still running.
constexpr std::string_view REQUEUE_TOOL_RUNS =
    "UPDATE seller_sprite_mcp_runs SET result_state = 'queued', started_at = NULL, finished_at = NULL, "
    "error_json = NULL, updated_at = ? WHERE result_state = 'running' AND job_id IN (";

}  // namespace

std::int64_t _requeue_running_tasks(const std::filesystem::path& db_path, RunningJobs where,
                                    const sqlite::Value& value, std::string_view retry_reason) {
  const std::string now = _now_iso();
  const std::string select =
      "SELECT job_id FROM seller_sprite_task_queue WHERE " + selection_condition(where);
  return _connect(db_path, [&](Connection& conn) -> std::int64_t {
    // The immediate transaction keeps other writers out between the selection and the updates.
    conn.begin_immediate();
    // A null value means the `all` condition, which has no marker; binding a value there would not
    // match the statement's parameters.
    const bool bound = !std::holds_alternative<std::nullptr_t>(value);
    const auto rows = bound ? conn.query_all(select, value) : conn.query_all(select);
    // Nothing selected: the empty transaction is committed and no events are written.
    if (rows.empty()) {
      conn.commit();
      return 0;
    }
    std::vector<std::string> job_ids;
    job_ids.reserve(rows.size());
    for (const auto& row : rows) job_ids.push_back(as_text(row.at(0)));
    // With one leading bind and a variable limit well above 500, 1200 ids run in chunks of 500,
    // 500 and 200.
    run_for_ids(conn, REQUEUE_JOBS, ")", job_ids, retry_reason, now);
    run_for_ids(conn, REQUEUE_TOOL_RUNS, ")", job_ids, now);
    const Json metadata = outcome_metadata("queued");
    // Each requeued job gets a "queued" progress event in the same transaction, stamped with the
    // same `now`.
    for (const auto& job_id : job_ids) _append_current_progress_event(conn, job_id, "queued", now, metadata);
    conn.commit();
    // The result counts the jobs selected, not the tool-run records changed.
    return static_cast<std::int64_t>(job_ids.size());
  });
}

}  // namespace detail

}  // namespace tessaro::jobhopper
