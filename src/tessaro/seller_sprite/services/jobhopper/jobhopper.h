#pragma once
// The SellerSprite job queue: one SQLite file shared by the host's schedulers, workers,
// tools and command line. Every operation opens its own connection and runs as one
// transaction; writers are serialised by SQLite's write lock, the unique index of running
// accounts and compare-and-set on the account key and assignment generation.

#include "tessaro/common/json.h"
#include "tessaro/seller_sprite/domain/models.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaro::jobhopper {

using host::SellerSpriteScenarioRequest;

inline constexpr std::string_view DEFAULT_MCP_RUN_MODE = "browser-route";
inline constexpr std::string_view TASK_KIND_GENERIC = "generic";
inline constexpr std::string_view TASK_KIND_LISTING_ANALYSIS = "listing_analysis";
inline constexpr std::string_view ACCOUNT_ROUTE_SHARED_POOL = "shared_pool";
inline constexpr std::string_view ACCOUNT_ROUTE_USER_BINDING = "user_binding";
inline constexpr int QUEUE_SCHEMA_VERSION = 8;

inline constexpr std::array<std::string_view, 13> TASK_PROGRESS_STAGES = {
    "claimed",   "resolving",  "requesting", "browser_wait", "remote_poll", "processing", "exporting",
    "uploading", "finalizing", "succeeded",  "failed",       "queued",      "reassigned"};
inline constexpr std::array<std::string_view, 4> TASK_PROGRESS_METADATA_FIELDS = {
    "poll_attempt", "poll_total", "poll_status", "outcome"};
inline constexpr std::array<std::string_view, 16> TASK_PROGRESS_POLL_STATUSES = {
    "PENDING",  "SUBMITTED", "RUNNING", "PROCESSING", "COMPLETED", "COMPLETE", "SUCCESS",   "SUCCEEDED",
    "FINISHED", "DONE",      "FAILED",  "FAIL",       "ERROR",     "CANCELED", "CANCELLED", "EXPIRED"};
inline constexpr std::array<std::string_view, 4> TASK_PROGRESS_OUTCOMES = {"queued", "reassigned",
                                                                           "succeeded", "failed"};

// The outcome of moving a running job to a replacement account: "reassigned" (with the
// job's task status record), "replacement_busy" or "stale_attempt" (status null).
struct FailoverReassignmentResult {
  std::string outcome;
  std::optional<Json> status;

  bool operator==(const FailoverReassignmentResult&) const = default;
};

// Named arguments of the operations. Members without a default are required.

struct EnqueueOptions {
  SellerSpriteScenarioRequest request;
  std::string queue_scope;
  std::filesystem::path root_dir;
  std::optional<std::string> credential_scope = std::nullopt;
  bool runtime_auth_required = false;
  std::optional<std::string> expected_user_email = std::nullopt;
  std::string account_route = std::string(ACCOUNT_ROUTE_SHARED_POOL);
  std::optional<std::string> requested_account_id = std::nullopt;
  std::optional<std::string> requested_account_key = std::nullopt;
};

struct EnqueueOwnedMcpRunOptions {
  SellerSpriteScenarioRequest request;
  std::string queue_scope;
  std::filesystem::path root_dir;
  std::string user_email;
  std::optional<std::string> credential_scope = std::nullopt;
  std::optional<std::string> expected_user_email = std::nullopt;
  std::string account_route = std::string(ACCOUNT_ROUTE_SHARED_POOL);
  std::optional<std::string> requested_account_id = std::nullopt;
  std::optional<std::string> requested_account_key = std::nullopt;
};

struct UpdateTaskProgressOptions {
  std::string job_id;
  std::string account_key;
  std::int64_t assignment_generation;
  std::string execution_owner;
  std::string stage;
  Json metadata = nullptr;  // a record or null
};

struct ListTaskProgressEventsOptions {
  std::string job_id;
  std::int64_t limit = 200;
};

struct ClaimNextOptions {
  std::string queue_scope;
  std::string worker_key;
  std::string assigned_account;
  std::optional<std::string> account_key = std::nullopt;
  std::optional<std::string> execution_owner = std::nullopt;
  double lease_seconds = 60.0;
};

struct ClaimNextGenericForAccountOptions {
  std::string queue_scope;
  std::string account_key;
  std::string assigned_account;
  std::string worker_key;
  std::optional<std::string> execution_owner = std::nullopt;
  double lease_seconds = 60.0;
};

struct ClaimNextListingAnalysisOptions {
  std::string queue_scope;
  std::string worker_key;
  std::string assigned_account;
  std::string account_key;
  std::optional<std::string> execution_owner = std::nullopt;
  double lease_seconds = 60.0;
};

struct FinishTaskOptions {
  std::string job_id;
  std::string result_path;
  std::int64_t row_count;
  Json export_payload;  // a record or null
};

struct FinishTaskIfCurrentOptions {
  std::string job_id;
  std::string account_key;
  std::int64_t assignment_generation;
  std::string result_path;
  std::int64_t row_count;
  Json export_payload;  // a record or null
};

struct FinishTaskAndMcpRunIfCurrentOptions {
  std::string job_id;
  std::string account_key;
  std::int64_t assignment_generation;
  std::string result_path;
  std::int64_t row_count;
  Json export_payload;      // a record or null
  Json mcp_export_payload;  // a record or null (null leaves the tool-run record alone)
};

struct FailTaskOptions {
  std::string job_id;
  Json error_payload;  // a record
};

struct FailTaskIfCurrentOptions {
  std::string job_id;
  std::string account_key;
  std::int64_t assignment_generation;
  Json error_payload;  // a record
};

struct FailTaskAndMcpRunIfCurrentOptions {
  std::string job_id;
  std::string account_key;
  std::int64_t assignment_generation;
  Json error_payload;  // a record
  bool update_mcp_run;
};

struct ReassignTaskForFailoverOptions {
  std::string job_id;
  std::string current_account_key;
  std::int64_t current_generation;
  std::string replacement_account_key;
  std::string replacement_account;
  std::string worker_key;
  std::string error_code;
  std::string retry_reason;
};

struct NextUserBindingCandidateOptions {
  std::string queue_scope;
};

struct ClaimUserBindingTaskOptions {
  std::string job_id;
  std::string account_id;
  std::string account_key;
  std::string assigned_account;
  std::string worker_key;
  std::int64_t max_active_tasks = 3;
  std::optional<std::string> execution_owner = std::nullopt;
  double lease_seconds = 60.0;
};

struct FailQueuedTaskOptions {
  std::string job_id;
  Json error_payload;  // a record
};

struct FailQueuedUserBindingTaskOptions {
  std::string job_id;
  std::string reason;
};

struct FailQueuedUserBindingTasksOptions {
  std::string user_email;
  std::string reason;
};

// ---- named arguments of queue supervision and the side records ----------------------------

struct RenewExecutionLeasesOptions {
  std::string execution_owner;
  double lease_seconds;
};

struct RenewActiveExecutionLeasesOptions {
  std::string execution_owner;
  // Execution attempts, each a record read by key: "job_id" and "account_key" (as text, ""
  // when absent, null or empty) and "assignment_generation" (as an integer, 0 when absent,
  // null or empty). Other keys are ignored.
  std::vector<Json> attempts;
  double lease_seconds;
};

struct RunningAccountKeysOptions {
  std::string queue_scope;
};

struct ReleaseRunningTasksOptions {
  std::string execution_owner;
};

struct ResetRunningTasksOptions {
  // Only jobs started at or before this time; null or empty: every running job.
  std::optional<std::string> before_started_at = std::nullopt;
};

struct PublishRuntimeHeartbeatOptions {
  std::string execution_owner;
  std::string lifecycle_state;
  std::int64_t generic_workers_alive;
  std::int64_t listing_worker_alive;
  std::int64_t generic_available_capacity;
  std::int64_t listing_available_capacity;
  std::int64_t available_capacity;
  std::int64_t standby_capacity;
  std::optional<std::string> last_claim_at;
  std::optional<std::string> last_progress_at;
};

struct MarkRuntimeStoppedOptions {
  std::string execution_owner;
};

struct ListTasksOptions {
  std::optional<std::string> state = std::nullopt;
  std::int64_t limit = 50;
};

struct ListSucceededForCollectionStorageOptions {
  std::string cutover_at;
  std::int64_t cursor;
  std::int64_t limit = 500;
};

struct QueueStatusOptions {
  std::int64_t stale_running_seconds = 1800;
};

struct FailTasksOptions {
  std::string state = "queued";
  std::optional<std::vector<std::string>> job_ids = std::nullopt;
  std::optional<std::string> before = std::nullopt;
  std::string reason = "人工终止队列任务";
};

struct SaveListingAnalysisTaskIdOptions {
  std::string job_id;
  std::string task_id;
  std::string execution_owner;
  std::int64_t assignment_generation;
};

struct RecordAccountEventOptions {
  std::string event_type;
  std::optional<std::string> account_key;
  std::optional<std::string> account_name;
  std::optional<std::string> masked_username;
  std::optional<std::string> job_id;
  std::optional<std::string> worker_key;
  std::optional<std::int64_t> assignment_generation;
  std::optional<std::string> execution_mode;
  std::optional<std::string> login_stage;
  std::optional<std::string> error_code;
  std::optional<std::string> error_summary;
  std::optional<std::string> replacement_account_key;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::int64_t> failover_count;
  std::optional<std::string> next_action;
  Json metadata;  // a record or null
};

struct ListAccountEventsOptions {
  std::optional<std::string> job_id = std::nullopt;
  std::int64_t limit = 100;
};

struct QuarantineAccountOptions {
  std::string account_key;
  std::string credential_version;
  std::string reason;
  std::string error_code;
  std::int64_t ttl_seconds;
};

struct IsAccountQuarantinedOptions {
  std::string account_key;
  std::string credential_version;
};

// The queue store. It holds only the database path; any number of stores, threads and
// processes may use the same file at once, and every method may be called from several
// threads at once.
//
// For every method: each call opens its own connection and runs as one transaction, which
// commits when the call returns and rolls back when it raises, so a call that raises has
// changed nothing. Records come back as new values owned by the caller. A text argument that
// is not UTF-8 raises ValueError "<argument> must be valid UTF-8" before anything is read; a
// record argument of the wrong kind raises TypeError "<argument> must be a record" (or "... a
// record or null"). A list or record nested more than MAX_JSON_DEPTH levels (one less for
// the members of a request, which are stored inside the request record) raises ValueError
// "<argument>_too_deep" before anything is read or written. SQLite's own failures raise
// sqlite::OperationalError (busy once the write lock has been held for five seconds without
// a commit in the file, I/O, a database that is not one) or sqlite::IntegrityError (a
// constraint).
//
// Compare-and-set: the `_if_current` methods, progress reports and reassignment act only on
// the attempt they name (job running, on that account key, at that assignment generation).
// Losing that race, or naming a job that is gone or ended, is no error: it returns false,
// nullopt or "stale_attempt" and changes nothing.
class SellerSpriteJobHopper {
 public:
  // Opens (creating it, mode 0600, with missing directories 0700) and migrates the queue
  // database at `db_path`; without a path (or with an empty one) at the host's default
  // (OsError when no default can be found). OsError when the file or its directories cannot
  // be created, and SQLite's errors when the migration fails (it then changes nothing).
  explicit SellerSpriteJobHopper(std::optional<std::filesystem::path> db_path = std::nullopt);

  // The path this store uses, valid for the store's lifetime.
  [[nodiscard]] const std::filesystem::path& db_path() const noexcept { return db_path_; }

  // The task status record of one job; ValueError "任务不存在：<id>" when there is none.
  [[nodiscard]] Json get_status(const std::string& job_id) const;

  // Queues a job and returns its task status record. A job id already in the queue raises
  // sqlite::IntegrityError and changes nothing. The owned form also writes the job's tool-run
  // record (state "queued", mode DEFAULT_MCP_RUN_MODE) in the same transaction; its expected
  // user is `expected_user_email` when given and not empty, else `user_email`.
  Json enqueue(const EnqueueOptions& options) const;
  Json enqueue_owned_mcp_run(const EnqueueOwnedMcpRunOptions& options) const;

  // Advances the progress stage of the running attempt (account key, generation and execution
  // owner must all match) and appends the event to the job's timeline; true when written.
  // A lost compare-and-set returns false. A stage that is not one of TASK_PROGRESS_STAGES
  // (after trimming and ASCII lower-casing) raises ValueError "不支持的卖家精灵任务进度阶段：
  // <stage>"; metadata that is neither a record nor null raises TypeError. Of the metadata,
  // only the members of TASK_PROGRESS_METADATA_FIELDS holding a value they allow are kept.
  bool update_task_progress(const UpdateTaskProgressOptions& options) const;
  // The job's timeline, oldest first, at most `limit` events (clamped to 1..500); empty for
  // an unknown job.
  [[nodiscard]] std::vector<Json> list_task_progress_events(
      const ListTaskProgressEventsOptions& options) const;

  // The claims: pick the oldest eligible queued job of the scope, mark it running for the
  // claimer with a lease of `lease_seconds` (at least 0.01 s; RangeError when the expiry
  // would fall beyond year 9999) and return its status record; nullopt when no job is
  // eligible. claim_next takes a shared-pool job only while nothing runs in the scope.
  // The account claims take one while the account runs nothing else in the scope; when a
  // concurrent claim takes the job, or the account, first, they return nullopt.
  std::optional<Json> claim_next(const ClaimNextOptions& options) const;
  std::optional<Json> claim_next_generic_for_account(const ClaimNextGenericForAccountOptions& options) const;
  std::optional<Json> claim_next_listing_analysis(const ClaimNextListingAnalysisOptions& options) const;

  // The unconditional forms end a job in any state; a job id without a row raises
  // ValueError "任务不存在：<id>". finish_task records the collection success event only
  // when the job had not succeeded before.
  void finish_task(const FinishTaskOptions& options) const;
  // Ends the named running attempt as succeeded or failed; true when it did. A lost
  // compare-and-set returns false and writes nothing (not the tool-run record either). The
  // `_and_mcp_run` forms also update the job's tool-run record (finishing: unless
  // `mcp_export_payload` is null; failing: when `update_mcp_run`); a job without one raises
  // ValueError "MCP 调用记录不存在：<id>" and nothing is written. A failure's
  // `error_payload` "code", when truthy, becomes the job's last error code.
  bool finish_task_if_current(const FinishTaskIfCurrentOptions& options) const;
  bool finish_task_and_mcp_run_if_current(const FinishTaskAndMcpRunIfCurrentOptions& options) const;
  void fail_task(const FailTaskOptions& options) const;
  bool fail_task_if_current(const FailTaskIfCurrentOptions& options) const;
  bool fail_task_and_mcp_run_if_current(const FailTaskAndMcpRunIfCurrentOptions& options) const;

  // Moves the named running attempt to the replacement account with the next assignment
  // generation: "reassigned" with the new status record; "replacement_busy" when that account
  // already runs another job of the scope; "stale_attempt" when the compare-and-set is lost.
  // The last two change nothing.
  FailoverReassignmentResult reassign_task_for_failover(const ReassignTaskForFailoverOptions& options) const;

  // The oldest queued user-bound job of the scope whose requested account runs nothing in
  // the scope: job_id, task_kind, expected_user_email, requested_account_id,
  // requested_account_key; nullopt when there is none. Reads only.
  [[nodiscard]] std::optional<Json> next_user_binding_candidate(
      const NextUserBindingCandidateOptions& options) const;
  // Claims that user-bound job for the account it requested, while fewer than
  // `max_active_tasks` (at least 1) user-bound jobs run in the scope and the account runs
  // nothing there; the status record, or nullopt when any condition fails or a concurrent
  // claim wins.
  std::optional<Json> claim_user_binding_task(const ClaimUserBindingTaskOptions& options) const;

  // Fail jobs that are still queued: true (or the number failed) when written, false (or 0)
  // when the job is not queued any more, which is no error. The user-bound forms fail with
  // code "SELLER_SPRITE_DEDICATED_ACCOUNT_UNAVAILABLE" and `reason`, and fail the jobs'
  // tool-run records too; the e-mail is compared after trimming, ASCII case-insensitively.
  bool fail_queued_task(const FailQueuedTaskOptions& options) const;
  bool fail_queued_user_binding_task(const FailQueuedUserBindingTaskOptions& options) const;
  std::int64_t fail_queued_user_binding_tasks(const FailQueuedUserBindingTasksOptions& options) const;

  // ---- leases ------------------------------------------------------------------------------
  // The class's contract holds for the calls below as well, except where a call says that
  // part of it commits on its own.

  // Pushes heartbeat and lease expiry (now + max(lease_seconds, 0.01 s)) of every running job
  // of `execution_owner`, in one statement. Returns the number of jobs renewed; 0 when the
  // owner runs nothing.
  std::int64_t renew_execution_leases(const RenewExecutionLeasesOptions& options) const;

  // Renews each attempt that still holds its job (same job, status running, account key,
  // generation and owner), all under one write lock, and returns how many rows the renewals
  // changed (an attempt listed twice counts twice). An attempt that lost its job adds 0. An
  // empty list returns 0 without opening the database. An attempt that is not a record raises
  // TypeError before any write; a generation that cannot be read as an integer raises the
  // conversion's error and renews nothing.
  std::int64_t renew_active_execution_leases(const RenewActiveExecutionLeasesOptions& options) const;

  // The non-empty account keys that running jobs of the scope hold right now. Out of date as
  // soon as it returns: the unique index of running accounts, not this set, keeps an account
  // to one job.
  [[nodiscard]] std::set<std::string> running_account_keys(const RunningAccountKeysOptions& options) const;

  // ---- requeue -----------------------------------------------------------------------------
  // Each puts the selected running jobs back into the queue in one immediate transaction:
  // owner, lease, account and attempt columns cleared, generation and progress sequence
  // raised by one, the retry reason written, running tool-run records back to "queued", one
  // "queued" progress event per job. Every write of the old attempt then loses its
  // compare-and-set. They return the number of jobs requeued (0 when none matched, with
  // nothing written). Lease and start times are compared as instants, whatever offsets
  // they were written with.

  // Running jobs whose lease has lapsed (expiry at or before now, or unreadable) or that have
  // no owner or no lease. Retry reason "lease_expired".
  std::int64_t recover_expired_running_tasks() const;
  // The running jobs of one owner, at its graceful shutdown. Retry reason "service_restart".
  std::int64_t release_running_tasks(const ReleaseRunningTasksOptions& options) const;
  // Running jobs an operator has confirmed interrupted: all of them, or those started at or
  // before `before_started_at` (a time without offset counts as UTC). Retry reason
  // "manual_requeue". ValueError, before the file is touched, for a limit that is not an ISO
  // 8601 date or date-time ("now" and bare numbers included).
  std::int64_t reset_running_tasks(const ResetRunningTasksOptions& options = {}) const;

  // ---- scheduler heartbeats ----------------------------------------------------------------

  // Inserts or replaces the scheduler's snapshot (empty state: "unknown"; negative counters:
  // 0; a null last time keeps the stored one) and returns it as read back: the 11-key
  // heartbeat record. When the read-back fails the snapshot stays written.
  Json publish_runtime_heartbeat(const PublishRuntimeHeartbeatOptions& options) const;
  // Marks the snapshot "stopped" and zeroes five counters (not standby_capacity). False when
  // the owner never published one; nothing is created then.
  bool mark_runtime_stopped(const MarkRuntimeStoppedOptions& options) const;
  // The heartbeat record of one scheduler; ValueError "卖家精灵调度器运行态不存在：<owner>"
  // when it never published.
  [[nodiscard]] Json get_runtime_heartbeat(const std::string& execution_owner) const;

  // ---- listings, statistics and the collection-storage feed --------------------------------
  // Read-only. A job whose stored request cannot be read is left out of the listings, with a
  // warning on the "tessaro.jobhopper" logger naming its id; the jobs behind it are still
  // listed.

  // The newest jobs first (by enqueue order), of one state or (null or empty) of all; limit
  // clamped to 1..500. Task status records; the positions of queued jobs are read together
  // with the rows.
  [[nodiscard]] std::vector<Json> list_tasks(const ListTasksOptions& options = {}) const;
  // Succeeded jobs whose success event comes after `cursor` (a negative cursor reads from the
  // start) and lies at or after `cutover_at` as an instant (a time without offset counts as
  // UTC; one that is not an ISO 8601 date or date-time matches nothing), in event order,
  // limit clamped to 1..1000. Each item is the task status record plus "collection_cursor",
  // the event id: the caller passes the last item's value as the next cursor. Events whose job
  // is no longer succeeded are passed over for good once the cursor moves beyond them.
  [[nodiscard]] std::vector<Json> list_succeeded_for_collection_storage(
      const ListSucceededForCollectionStorageOptions& options) const;
  // Ids of the queued shared-pool jobs, oldest first.
  [[nodiscard]] std::vector<std::string> list_queued_shared_pool_job_ids() const;
  // The 7-key statistics record: db_path, total, by_state, oldest_queued_at,
  // oldest_running_started_at, stale_running_count (running jobs started at or before now
  // minus max(stale_running_seconds, 0)) and stale_running_cutoff. Its four reads are not one
  // snapshot.
  [[nodiscard]] Json queue_status(const QueueStatusOptions& options = {}) const;

  // ---- bulk abort --------------------------------------------------------------------------

  // Fails every job in `state` (any text) that also matches `job_ids` (when non-empty) and was
  // enqueued at or before `before` (when non-empty; compared as an instant, a time without
  // offset counting as UTC), in one immediate transaction: error {"code":
  // "SELLER_SPRITE_QUEUE_ABORTED", "message": reason}, task context cleared, tool-run records
  // failed with the same error, one "failed" progress event each. Owner, lease, account and
  // generation stay, so the attempt that held a running job loses its compare-and-set.
  // Returns the number of jobs aborted (0: nothing written). ValueError, before the file is
  // touched, for a `before` that is not an ISO 8601 date or date-time ("now" and bare numbers
  // included).
  std::int64_t fail_tasks(const FailTasksOptions& options = {}) const;

  // ---- listing-analysis remote task id -----------------------------------------------------

  // Stores the remote task id on the job while the named attempt (owner and generation) still
  // runs it. False, with nothing changed, when it does not (or the job does not exist).
  bool save_listing_analysis_task_id(const SaveListingAnalysisTaskIdOptions& options) const;
  // The stored remote task id, nullopt when none or empty; ValueError "任务不存在：<id>" for
  // an unknown job.
  [[nodiscard]] std::optional<std::string> get_listing_analysis_task_id(const std::string& job_id) const;

  // ---- stored request, account binding and task context ------------------------------------
  // Each raises ValueError "任务不存在：<id>" for an unknown job.

  // The request the job was enqueued with. The stored text's reader error, TypeError for a
  // stored text that is not a record, and the request type's own errors reach the caller.
  [[nodiscard]] SellerSpriteScenarioRequest get_request(const std::string& job_id) const;
  // assigned_account and assigned_account_key; for a user-bound job also account_route,
  // requested_account_id and requested_account_key.
  [[nodiscard]] Json get_task_account_binding(const std::string& job_id) const;
  // credential_scope, runtime_auth_required (a boolean), expected_user_email, session_id, jwt.
  [[nodiscard]] Json get_task_context(const std::string& job_id) const;

  // ---- account audit events ----------------------------------------------------------------

  // Appends one event exactly as given (callers mask what needs masking). TypeError for
  // metadata that is neither a record nor null, before any write.
  void record_account_event(const RecordAccountEventOptions& options) const;
  // Events newest first (by recording order), of one job or (null or empty) of all; limit
  // clamped to 1..500. Each a 17-key record.
  [[nodiscard]] std::vector<Json> list_account_events(const ListAccountEventsOptions& options = {}) const;

  // ---- credential quarantine ---------------------------------------------------------------
  // Quarantine times are UTC texts ending in "+00:00". Both readers first delete every
  // expired quarantine (a write, committed on its own, that needs the write lock).

  // Quarantines one credential version for max(ttl_seconds, 1) seconds from now, or renews the
  // quarantine (failure count + 1, first failure time kept, the rest replaced).
  void quarantine_account(const QuarantineAccountOptions& options) const;
  // True while the credential version's quarantine has not expired.
  [[nodiscard]] bool is_account_quarantined(const IsAccountQuarantinedOptions& options) const;
  // (account_key, credential_version) of every quarantine not yet expired.
  [[nodiscard]] std::set<std::pair<std::string, std::string>> list_active_account_quarantines() const;

  // ---- tool-run records --------------------------------------------------------------------
  // The writers check only that the record exists; the last writer wins. A missing record is
  // ValueError "MCP 调用记录不存在：<id>", raised with nothing changed.

  // Creates the job's tool-run record ("queued") and returns it as read back (15 keys) on a
  // connection of its own: when that read fails, the record stays created. A job id that
  // already has one raises the database's IntegrityError and changes nothing.
  Json create_mcp_run(const SellerSpriteScenarioRequest& request, const std::string& user_email) const;
  [[nodiscard]] Json get_mcp_run(const std::string& job_id) const;
  void mark_mcp_run_running(const std::string& job_id) const;
  // `export_payload` must be a record (TypeError otherwise); its "format" and "filename" are
  // stored.
  void finish_mcp_run_success(const std::string& job_id, std::int64_t row_count,
                              const Json& export_payload) const;
  // `error_payload` must be a record (TypeError otherwise).
  void finish_mcp_run_failed(const std::string& job_id, const Json& error_payload) const;

 private:
  std::filesystem::path db_path_;
};

}  // namespace tessaro::jobhopper
