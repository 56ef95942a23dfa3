/*
 * Holds the SQL texts of the job queue's claim and success steps, as constants and as strings
 * built once on first use. A claim is a single UPDATE … RETURNING that picks the job, marks it
 * running and reads it back in one statement. The success text gets CURRENT_ATTEMPT as its guard.
 * Its RETURNING gives the sequence and generation that INSERT_PROGRESS_EVENT then takes.
 * Placeholders are positional, so callers must bind values in the order the `?` marks appear in
 * each finished text.
 */
#include "tessaro/seller_sprite/services/jobhopper/statements.h"

namespace tessaro::jobhopper::statements {

// RETURNING yields the claimed row's columns in exactly this order, so any code that reads them by
// position depends on it.
const std::string_view STATUS_COLUMNS =
    "id, job_id, queue_scope, task_kind, status, request_json, root_dir, created_at, started_at, "
    "finished_at, assigned_account, assigned_account_key, worker_key, assignment_generation, "
    "failover_count, last_error_code, last_failed_account_key, retry_reason, result_path, row_count, "
    "export_json, error_json, execution_owner, heartbeat_at, lease_expires_at, remote_task_id, "
    "progress_stage, progress_at, progress_sequence";

// The eight SET placeholders come before any placeholder in `condition`, because SQLite binds `?`
// left to right. The generation and sequence are raised inside the statement, so a claim needs no
// earlier read of them.
std::string claim_where(std::string_view condition) {
  std::string sql =
      "UPDATE seller_sprite_task_queue SET status = 'running', started_at = ?, assigned_account = ?, "
      "assigned_account_key = ?, worker_key = ?, assignment_generation = assignment_generation + 1, "
      "execution_owner = ?, heartbeat_at = ?, lease_expires_at = ?, progress_stage = 'claimed', "
      "progress_at = ?, progress_sequence = progress_sequence + 1 WHERE ";
  sql.append(condition);
  sql.append(" RETURNING ");
  sql.append(STATUS_COLUMNS);
  return sql;
}

// Function-local static: the text is built on the first call, and every later call returns the
// same reference. The subquery takes the lowest queued id. The first NOT EXISTS blocks the claim
// while any generic job of the scope runs without an account key. The second blocks it while the
// claiming account, the final `?`, already runs a job in that scope.
const std::string& claim_generic_for_account() {
  static const std::string sql = claim_where(
      "id = (SELECT q.id FROM seller_sprite_task_queue AS q WHERE q.queue_scope = ? "
      "AND q.task_kind = 'generic' AND q.status = 'queued' AND q.account_route = 'shared_pool' "
      "AND NOT EXISTS (SELECT 1 FROM seller_sprite_task_queue AS r WHERE r.queue_scope = q.queue_scope "
      "AND r.task_kind = 'generic' AND r.status = 'running' AND r.assigned_account_key IS NULL) "
      "AND NOT EXISTS (SELECT 1 FROM seller_sprite_task_queue AS r WHERE r.queue_scope = q.queue_scope "
      "AND r.status = 'running' AND r.assigned_account_key = ?) ORDER BY q.id ASC LIMIT 1)");
  return sql;
}

// The credential and lease columns are cleared, so a finished row keeps no session or jwt. `WHERE
// job_id = ?` alone matches the row in any state.
const std::string_view SUCCEED =
    "UPDATE seller_sprite_task_queue SET status = 'succeeded', finished_at = ?, result_path = ?, "
    "row_count = ?, export_json = ?, error_json = NULL, credential_scope = NULL, "
    "runtime_auth_required = 0, expected_user_email = NULL, session_id = NULL, jwt = NULL, "
    "execution_owner = NULL, heartbeat_at = NULL, lease_expires_at = NULL, "
    "progress_stage = 'succeeded', progress_at = ?, progress_sequence = progress_sequence + 1 "
    "WHERE job_id = ?";

// The leading space matters: this text is appended right after SUCCEED's final `job_id = ?`.
const std::string_view CURRENT_ATTEMPT =
    " AND status = 'running' AND assigned_account_key = ? AND assignment_generation = ?";

const std::string_view RETURNING_SEQUENCE = " RETURNING progress_sequence, assignment_generation";

// Full binding order: finished_at, result_path, row_count, export_json, progress_at, job_id,
// assigned_account_key, assignment_generation. An attempt that is no longer current matches no
// row, so the statement returns nothing.
const std::string& succeed_if_current() {
  static const std::string sql =
      std::string(SUCCEED) + std::string(CURRENT_ATTEMPT) + std::string(RETURNING_SEQUENCE);
  return sql;
}

const std::string_view INSERT_PROGRESS_EVENT =
    "INSERT INTO seller_sprite_task_progress_events (job_id, progress_stage, progress_at, progress_sequence, "
    "assignment_generation, metadata_json) VALUES (?, ?, ?, ?, ?, ?)";

// A repeated success of the same job adds no second event. In SQLite, `ON CONFLICT(job_id)` also
// requires a unique index on job_id.
const std::string_view INSERT_COLLECTION_SUCCESS_EVENT =
    "INSERT INTO seller_sprite_collection_success_events (job_id, succeeded_at) VALUES (?, ?) "
    "ON CONFLICT(job_id) DO NOTHING";

}  // namespace tessaro::jobhopper::statements
