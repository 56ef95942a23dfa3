#pragma once
// The statements of one claim and one finish, as texts: the store runs them, and the queue
// benchmark runs the very same ones on bare SQLite to tell what the store adds to them.

#include <string>
#include <string_view>

namespace tessaro::jobhopper::statements {

// The job columns a task status record is read from, in their fixed order.
extern const std::string_view STATUS_COLUMNS;

// A claim: the UPDATE that marks the job running for its claimer under a new assignment
// generation, with its progress stage "claimed", restricted by `condition` (a fixed text, never
// input) and returning the claimed row's STATUS_COLUMNS. Parameters: started_at,
// assigned_account, assigned_account_key, worker_key, execution_owner, heartbeat_at,
// lease_expires_at, progress_at, then those of `condition`.
std::string claim_where(std::string_view condition);

// Claims the oldest queued shared-pool generic job of a scope for an account that runs
// nothing there (nor may a generic job without account run there), and returns the claimed
// row's STATUS_COLUMNS. Parameters: started_at, assigned_account, assigned_account_key,
// worker_key, execution_owner, heartbeat_at, lease_expires_at, progress_at, queue_scope,
// account_key.
const std::string& claim_generic_for_account();

// Ends a job as succeeded. Parameters: finished_at, result_path, row_count, export_json,
// progress_at, job_id.
extern const std::string_view SUCCEED;
// What limits an end to the attempt that still runs the job. Parameters:
// assigned_account_key, assignment_generation.
extern const std::string_view CURRENT_ATTEMPT;
// What an update returns for the progress event that follows it.
extern const std::string_view RETURNING_SEQUENCE;
// SUCCEED, CURRENT_ATTEMPT and RETURNING_SEQUENCE together.
const std::string& succeed_if_current();

// One progress event. Parameters: job_id, progress_stage, progress_at, progress_sequence,
// assignment_generation, metadata_json.
extern const std::string_view INSERT_PROGRESS_EVENT;

// The job's collection success event, unless it has one. Parameters: job_id, succeeded_at.
extern const std::string_view INSERT_COLLECTION_SUCCESS_EVENT;

}  // namespace tessaro::jobhopper::statements
