// Ending running jobs (success or failure) and moving them to a replacement account.

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/value.h"
#include "tessaro/seller_sprite/services/jobhopper/jobhopper_internal.h"

namespace tessaro::jobhopper {

using detail::Connection;

namespace {

// Rejects anything that is not a JSON object, null included, with a TypeError, and only then
// checks nesting depth. Error payloads go through this check because they must be real records.
void require_record(const Json& value, const char* what) {
  if (!value.is_object()) throw TypeError(std::string(what) + " must be a record");
  detail::require_depth(what, value);
}

// Accepts JSON null or an object. The depth check runs for null too, so both kinds of accepted
// value pass through the same guard.
void require_record_or_null(const Json& value, const char* what) {
  if (!value.is_null() && !value.is_object())
    throw TypeError(std::string(what) + " must be a record or null");
  detail::require_depth(what, value);
}

// Maps a JSON null to nullopt so the column is bound as SQL NULL rather than as serialized text.
// Records go through stored_json.
std::optional<std::string> optional_stored_json(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return detail::stored_json(value);
}

// "code" of an error payload as the job's last error code: its text form when it is
// truthy, else "".
std::string last_error_code_of(const Json& payload) {
  const Json* code = find_member(payload, "code");
  // A missing member and a falsy one both give the empty string. The column is then written as ""
  // rather than NULL. For example, {"code": 429} gives the text form of 429, and {"message": "x"}
  // gives "".
  if (code == nullptr || !truthy(*code)) return "";
  return text_form(*code);
}

// Clears the credential, session, owner and lease columns so a failed job keeps no runtime
// context, and bumps progress_sequence. Parameters bind in order: finished_at, error_json,
// last_error_code, progress_at and job_id, then the account key and generation for the appended
// current-attempt clause.
constexpr std::string_view FAILURE_COLUMNS_WITH_CODE =
    "UPDATE seller_sprite_task_queue SET status = 'failed', finished_at = ?, error_json = ?, last_error_code "
    "= ?, "
    "credential_scope = NULL, runtime_auth_required = 0, expected_user_email = NULL, session_id = NULL, "
    "jwt = NULL, execution_owner = NULL, heartbeat_at = NULL, lease_expires_at = NULL, "
    "progress_stage = 'failed', progress_at = ?, progress_sequence = progress_sequence + 1 WHERE job_id = ?";

// Assembled once, on first use, as a function-local static whose initialization C++ makes
// thread-safe. query_one returns a row only when the current-attempt condition matched, and that
// row is how callers learn they won the compare-and-set.
const std::string& failure_if_current() {
  static const std::string sql = std::string(FAILURE_COLUMNS_WITH_CODE) +
                                 std::string(statements::CURRENT_ATTEMPT) +
                                 std::string(detail::RETURNING_SEQUENCE);
  return sql;
}

// Every reference member points into the caller's options. The struct is only built for the
// synchronous finish_if_current call and must not outlive it.
struct SuccessArgs {
  const std::string& job_id;
  const std::string& account_key;
  std::int64_t assignment_generation;
  const std::string& result_path;
  std::int64_t row_count;
  const Json& export_payload;
  const Json* mcp_export_payload;  // null pointer: no tool-run record update
};

// Takes the write lock up front with an immediate transaction. The order is fixed: job row first,
// tool-run record second, events last. Each early exit rolls back, so the tool-run record is never
// changed without the job update.
bool finish_if_current(const std::filesystem::path& db_path, const SuccessArgs& args) {
  const std::string now = detail::_now_iso();
  return detail::_connect(db_path, [&](Connection& conn) {
    conn.begin_immediate();
    const auto export_json = optional_stored_json(args.export_payload);
    const auto ended =
        conn.query_one(statements::succeed_if_current(), now, args.result_path, args.row_count, export_json,
                       now, args.job_id, args.account_key, args.assignment_generation);
    // No returned row means the job is not running on this account key at this generation (or is
    // gone). Nothing is written and false is returned.
    if (!ended) {
      conn.rollback();
      return false;
    }
    // Both a null pointer (finish_task_if_current) and a pointer to JSON null
    // (finish_task_and_mcp_run_if_current with no export) skip the tool-run update.
    if (args.mcp_export_payload != nullptr && !args.mcp_export_payload->is_null()) {
      const auto updated = conn.run(
          "UPDATE seller_sprite_mcp_runs SET result_state = 'succeeded', result_row_count = ?, "
          "result_export_format = ?, result_export_filename = ?, result_export_job_id = ?, error_json = "
          "NULL, "
          "finished_at = ?, updated_at = ? WHERE job_id = ?",
          args.row_count, detail::export_member(*args.mcp_export_payload, "format"),
          detail::export_member(*args.mcp_export_payload, "filename"), args.job_id, now, now, args.job_id);
      // A count other than 1 means there is no tool-run record. The rollback also undoes the job
      // update already made in this transaction, so nothing is kept.
      if (updated != 1) {
        conn.rollback();
        throw ValueError("MCP 调用记录不存在：" + args.job_id);
      }
    }
    detail::_append_collection_success_event(conn, args.job_id, now);
    // The event receives the row returned by the guarded update, so it is written only after that
    // update succeeded, inside the same transaction.
    detail::_append_progress_event(conn, args.job_id, "succeeded", now, *ended,
                                   detail::outcome_metadata("succeeded"));
    conn.commit();
    return true;
  });
}

// error_json is serialized once, before connecting. The same text is stored on both the job row
// and the tool-run record.
bool fail_if_current(const std::filesystem::path& db_path, const std::string& job_id,
                     const std::string& account_key, std::int64_t assignment_generation,
                     const Json& error_payload, bool update_mcp_run) {
  const std::string now = detail::_now_iso();
  const std::string error_json = detail::stored_json(error_payload);
  return detail::_connect(db_path, [&](Connection& conn) {
    conn.begin_immediate();
    const std::string last_error_code = last_error_code_of(error_payload);
    const auto ended = conn.query_one(failure_if_current(), now, error_json, last_error_code, now, job_id,
                                      account_key, assignment_generation);
    if (!ended) {
      conn.rollback();
      return false;
    }
    // Only fail_task_and_mcp_run_if_current can set this to true; fail_task_if_current always
    // passes false.
    if (update_mcp_run) {
      const auto updated = conn.run(
          "UPDATE seller_sprite_mcp_runs SET result_state = 'failed', error_json = ?, finished_at = ?, "
          "updated_at = ? WHERE job_id = ?",
          error_json, now, now, job_id);
      if (updated != 1) {
        conn.rollback();
        throw ValueError("MCP 调用记录不存在：" + job_id);
      }
    }
    detail::_append_progress_event(conn, job_id, "failed", now, *ended, detail::outcome_metadata("failed"));
    conn.commit();
    return true;
  });
}

}  // namespace

// Finishes the job in whatever state it is in. The prior status is read inside the same immediate
// transaction so the collection event decision cannot race another writer.
void SellerSpriteJobHopper::finish_task(const FinishTaskOptions& options) const {
  require_record_or_null(options.export_payload, "export_payload");
  detail::require_utf8("job_id", options.job_id);
  detail::require_utf8("result_path", options.result_path);
  const std::string now = detail::_now_iso();
  detail::_connect(db_path_, [&](Connection& conn) {
    conn.begin_immediate();
    auto before =
        conn.query_one("SELECT status FROM seller_sprite_task_queue WHERE job_id = ?", options.job_id);
    // The missing-task error is raised after the rollback, so the transaction is closed before the
    // exception leaves the callback.
    if (!before) {
      // An unknown job must not read as a recorded success.
      conn.rollback();
      detail::raise_missing_task(options.job_id);
    }
    const auto export_json = optional_stored_json(options.export_payload);
    const auto changed = conn.run(statements::SUCCEED, now, options.result_path, options.row_count,
                                  export_json, now, options.job_id);
    // Events are appended only when the update touched the row. Otherwise the transaction commits
    // with nothing written.
    if (changed == 1) {
      // Finishing an already-succeeded job again adds a progress event but no second collection
      // success event.
      if (detail::as_text((*before)["status"]) != "succeeded") {
        detail::_append_collection_success_event(conn, options.job_id, now);
      }
      detail::_append_current_progress_event(conn, options.job_id, "succeeded", now,
                                             detail::outcome_metadata("succeeded"));
    }
    conn.commit();
  });
}

bool SellerSpriteJobHopper::finish_task_if_current(const FinishTaskIfCurrentOptions& options) const {
  require_record_or_null(options.export_payload, "export_payload");
  detail::require_utf8("job_id", options.job_id);
  detail::require_utf8("account_key", options.account_key);
  detail::require_utf8("result_path", options.result_path);
  // Passes nullptr for the tool-run payload so that record is left alone. All argument checks run
  // before the database is opened.
  return finish_if_current(
      db_path_, {options.job_id, options.account_key, options.assignment_generation, options.result_path,
                 options.row_count, options.export_payload, nullptr});
}

bool SellerSpriteJobHopper::finish_task_and_mcp_run_if_current(
    const FinishTaskAndMcpRunIfCurrentOptions& options) const {
  require_record_or_null(options.export_payload, "export_payload");
  require_record_or_null(options.mcp_export_payload, "mcp_export_payload");
  detail::require_utf8("job_id", options.job_id);
  detail::require_utf8("account_key", options.account_key);
  detail::require_utf8("result_path", options.result_path);
  // Passes the address of the tool-run payload; a JSON null there makes finish_if_current skip the
  // tool-run update.
  return finish_if_current(
      db_path_, {options.job_id, options.account_key, options.assignment_generation, options.result_path,
                 options.row_count, options.export_payload, &options.mcp_export_payload});
}

// Unlike the guarded failure, this update has no state or attempt condition and does not write
// last_error_code. It fails a job in any state; a count other than 1 can only mean there is no
// row.
void SellerSpriteJobHopper::fail_task(const FailTaskOptions& options) const {
  require_record(options.error_payload, "error_payload");
  detail::require_utf8("job_id", options.job_id);
  const std::string now = detail::_now_iso();
  const std::string error_json = detail::stored_json(options.error_payload);
  detail::_connect(db_path_, [&](Connection& conn) {
    conn.begin_immediate();
    const auto changed = conn.run(
        "UPDATE seller_sprite_task_queue SET status = 'failed', finished_at = ?, error_json = ?, "
        "credential_scope = NULL, runtime_auth_required = 0, expected_user_email = NULL, session_id = NULL, "
        "jwt = NULL, execution_owner = NULL, heartbeat_at = NULL, lease_expires_at = NULL, "
        "progress_stage = 'failed', progress_at = ?, progress_sequence = progress_sequence + 1 WHERE job_id "
        "= ?",
        now, error_json, now, options.job_id);
    if (changed != 1) {
      // An unknown job must not read as a recorded failure.
      conn.rollback();
      detail::raise_missing_task(options.job_id);
    }
    detail::_append_current_progress_event(conn, options.job_id, "failed", now,
                                           detail::outcome_metadata("failed"));
    conn.commit();
  });
}

bool SellerSpriteJobHopper::fail_task_if_current(const FailTaskIfCurrentOptions& options) const {
  require_record(options.error_payload, "error_payload");
  detail::require_utf8("job_id", options.job_id);
  detail::require_utf8("account_key", options.account_key);
  return fail_if_current(db_path_, options.job_id, options.account_key, options.assignment_generation,
                         options.error_payload, false);
}

bool SellerSpriteJobHopper::fail_task_and_mcp_run_if_current(
    const FailTaskAndMcpRunIfCurrentOptions& options) const {
  require_record(options.error_payload, "error_payload");
  detail::require_utf8("job_id", options.job_id);
  detail::require_utf8("account_key", options.account_key);
  // Unlike fail_task_if_current, this passes the caller's update_mcp_run through.
  return fail_if_current(db_path_, options.job_id, options.account_key, options.assignment_generation,
                         options.error_payload, options.update_mcp_run);
}

FailoverReassignmentResult SellerSpriteJobHopper::reassign_task_for_failover(
    const ReassignTaskForFailoverOptions& options) const {
  detail::require_utf8("job_id", options.job_id);
  detail::require_utf8("current_account_key", options.current_account_key);
  detail::require_utf8("replacement_account_key", options.replacement_account_key);
  detail::require_utf8("replacement_account", options.replacement_account);
  detail::require_utf8("worker_key", options.worker_key);
  detail::require_utf8("error_code", options.error_code);
  detail::require_utf8("retry_reason", options.retry_reason);
  const std::string now = detail::_now_iso();
  // Check, busy test and update all run under one immediate write lock, so no other writer can
  // claim the replacement account in between.
  return detail::_connect(db_path_, [&](Connection& conn) -> FailoverReassignmentResult {
    conn.begin_immediate();
    auto attempt = conn.query_one(
        "SELECT queue_scope FROM seller_sprite_task_queue WHERE job_id = ? AND status = 'running' "
        "AND assigned_account_key = ? AND assignment_generation = ?",
        options.job_id, options.current_account_key, options.current_generation);
    // Nothing has been written at this point, so the commit only ends the transaction before
    // "stale_attempt" is returned.
    if (!attempt) {
      conn.commit();
      return {"stale_attempt", std::nullopt};
    }
    // The scope comes from the job's own row. The job itself is excluded so it never counts as
    // keeping its replacement busy.
    auto busy = conn.query_one(
        "SELECT id FROM seller_sprite_task_queue WHERE queue_scope = ? AND status = 'running' "
        "AND assigned_account_key = ? AND job_id != ? LIMIT 1",
        (*attempt)["queue_scope"], options.replacement_account_key, options.job_id);
    if (busy) {
      conn.commit();
      return {"replacement_busy", std::nullopt};
    }
    // The WHERE clause repeats the compare-and-set from the first SELECT. Raising the generation
    // makes the old attempt's writes fail. For example, generation 4 becomes 5, and a later
    // finish_task_if_current at generation 4 returns false.
    static const std::string reassign =
        "UPDATE seller_sprite_task_queue SET assigned_account = ?, assigned_account_key = ?, worker_key = ?, "
        "assignment_generation = assignment_generation + 1, failover_count = failover_count + 1, "
        "last_error_code = ?, last_failed_account_key = ?, retry_reason = ?, progress_stage = 'reassigned', "
        "progress_at = ?, progress_sequence = progress_sequence + 1 WHERE job_id = ? AND status = 'running' "
        "AND assigned_account_key = ? AND assignment_generation = ? RETURNING " +
        std::string(detail::STATUS_COLUMNS);
    const auto reassigned = conn.query_one(
        reassign, options.replacement_account, options.replacement_account_key, options.worker_key,
        options.error_code, options.current_account_key, options.retry_reason, now, options.job_id,
        options.current_account_key, options.current_generation);
    // If the guarded update matches nothing, the transaction is rolled back and the result is
    // reported as a stale attempt, not an error.
    if (!reassigned) {
      conn.rollback();
      return {"stale_attempt", std::nullopt};
    }
    detail::_append_progress_event(conn, options.job_id, "reassigned", now, *reassigned,
                                   detail::outcome_metadata("reassigned"));
    // The status record is built from the returned row before the commit, so it reflects exactly
    // this reassignment.
    Json status = detail::_row_to_status(db_path_, *reassigned);
    conn.commit();
    return {"reassigned", std::move(status)};
  });
}

}  // namespace tessaro::jobhopper
