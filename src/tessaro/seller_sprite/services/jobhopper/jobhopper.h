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
#include <string>
#include <string_view>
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

// The queue store. It holds only the database path; any number of stores, threads and
// processes may use the same file at once, and every method may be called from several
// threads at once.
//
// For every method: each call opens its own connection and runs as one transaction, which
// commits when the call returns and rolls back when it raises, so a call that raises has
// changed nothing. Records come back as new values owned by the caller. A text argument that
// is not UTF-8 raises ValueError "<argument> must be valid UTF-8" before anything is read; a
// record argument of the wrong kind raises TypeError "<argument> must be a record" (or "... a
// record or null"). SQLite's own failures raise sqlite::OperationalError (busy after the
// five-second wait, I/O, a database that is not one) or sqlite::IntegrityError (a constraint).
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

 private:
  std::filesystem::path db_path_;
};

}  // namespace tessaro::jobhopper
