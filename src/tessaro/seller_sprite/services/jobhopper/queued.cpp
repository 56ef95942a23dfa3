// Failing jobs that no scheduler has claimed yet.

#include "tessaro/common/errors.h"
#include "tessaro/common/text.h"
#include "tessaro/seller_sprite/services/jobhopper/jobhopper_internal.h"

namespace tessaro::jobhopper {

using detail::Connection;

// Only a job still in status queued is failed. A job that is already claimed, finished or unknown
// stays unchanged, and the call returns false.
bool SellerSpriteJobHopper::fail_queued_task(const FailQueuedTaskOptions& options) const {
  if (!options.error_payload.is_object()) throw TypeError("error_payload must be a record");
  detail::require_depth("error_payload", options.error_payload);
  detail::require_utf8("job_id", options.job_id);
  const std::string now = detail::_now_iso();
  return detail::_connect(db_path_, [&](Connection& conn) {
    // The lock is held from the update through to the progress event, so the event is appended
    // only for the row this call changed.
    conn.begin_immediate();
    const std::string error_json = detail::stored_json(options.error_payload);
    // Besides the status, the update clears the credential, session, token, owner, heartbeat and
    // lease fields. It also advances progress_sequence, so the appended event takes the next
    // number.
    const auto changed = conn.run(
        "UPDATE seller_sprite_task_queue SET status = 'failed', finished_at = ?, error_json = ?, "
        "credential_scope = NULL, runtime_auth_required = 0, expected_user_email = NULL, session_id = NULL, "
        "jwt = NULL, execution_owner = NULL, heartbeat_at = NULL, lease_expires_at = NULL, "
        "progress_stage = 'failed', progress_at = ?, progress_sequence = progress_sequence + 1 "
        "WHERE job_id = ? AND status = 'queued'",
        now, error_json, now, options.job_id);
    const bool failed = changed == 1;
    if (failed) {
      detail::_append_current_progress_event(conn, options.job_id, "failed", now,
                                             detail::outcome_metadata("failed"));
    }
    // Commits even when nothing changed, which ends the immediate transaction begun above.
    conn.commit();
    return failed;
  });
}

bool SellerSpriteJobHopper::fail_queued_user_binding_task(
    const FailQueuedUserBindingTaskOptions& options) const {
  detail::require_utf8("job_id", options.job_id);
  detail::require_utf8("reason", options.reason);
  // True only when exactly one job was failed. job_id is unique, so the count is 0 or 1.
  return detail::_fail_queued_user_binding_tasks(db_path_, detail::QueuedUserBindingSelector::job_id,
                                                 options.job_id, options.reason) == 1;
}

std::int64_t SellerSpriteJobHopper::fail_queued_user_binding_tasks(
    const FailQueuedUserBindingTasksOptions& options) const {
  detail::require_utf8("user_email", options.user_email);
  detail::require_utf8("reason", options.reason);
  return detail::_fail_queued_user_binding_tasks(db_path_, detail::QueuedUserBindingSelector::user_email,
                                                 strip(options.user_email), options.reason);
}

namespace detail {

// Fails every queued user-binding job that matches the selector and returns how many were failed.
// The same error payload and timestamp go to the queue rows and their tool-run records, and one
// progress event is appended per job.
std::int64_t _fail_queued_user_binding_tasks(const std::filesystem::path& db_path,
                                             QueuedUserBindingSelector where, const std::string& value,
                                             const std::string& reason) {
  Json payload = Json::object();
  payload["code"] = "SELLER_SPRITE_DEDICATED_ACCOUNT_UNAVAILABLE";
  payload["message"] = reason;
  const std::string error_json = stored_json(payload);
  const std::string now = _now_iso();
  // The conditions are fixed texts; the caller's value is only ever bound.
  const std::string_view condition =
      where == QueuedUserBindingSelector::job_id ? "job_id = ?" : "LOWER(expected_user_email) = LOWER(?)";
  return _connect(db_path, [&](Connection& conn) -> std::int64_t {
    // The ids are selected under the write lock, so the updates below act on exactly the set that
    // was read.
    conn.begin_immediate();
    const auto rows = conn.query_all(
        "SELECT job_id FROM seller_sprite_task_queue WHERE status = 'queued' "
        "AND account_route = 'user_binding' AND " +
            std::string(condition),
        value);
    // With no matches the transaction still commits, ending it, and the call reports 0.
    if (rows.empty()) {
      conn.commit();
      return 0;
    }
    std::vector<std::string> job_ids;
    job_ids.reserve(rows.size());
    for (const auto& row : rows) job_ids.push_back(as_text(row["job_id"]));

    // run_for_ids gets the text before and after the id list. The trailing values match the SET
    // placeholders in order: finished_at, error_json, progress_at.
    run_for_ids(conn,
                "UPDATE seller_sprite_task_queue SET status = 'failed', finished_at = ?, error_json = ?, "
                "credential_scope = NULL, runtime_auth_required = 0, expected_user_email = NULL, "
                "session_id = NULL, jwt = NULL, progress_stage = 'failed', progress_at = ?, "
                "progress_sequence = progress_sequence + 1 WHERE job_id IN (",
                ")", job_ids, now, error_json, now);
    // The tool-run records get the same error text and time as the queue rows, so both tables show
    // one failure.
    run_for_ids(conn,
                "UPDATE seller_sprite_mcp_runs SET result_state = 'failed', error_json = ?, finished_at = ?, "
                "updated_at = ? WHERE job_id IN (",
                ")", job_ids, error_json, now, now);
    const Json metadata = outcome_metadata("failed");
    for (const auto& job_id : job_ids) {
      _append_current_progress_event(conn, job_id, "failed", now, metadata);
    }
    conn.commit();
    return static_cast<std::int64_t>(job_ids.size());
  });
}

}  // namespace detail

}  // namespace tessaro::jobhopper
