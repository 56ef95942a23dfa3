// Putting jobs into the queue.

#include "tessaro/seller_sprite/services/jobhopper/jobhopper_internal.h"

namespace tessaro::jobhopper {

using detail::Connection;

namespace {

// Thirteen placeholders; the job starts queued at stage "queued" with sequence 0 and row count 0,
// and the same time text fills created_at and progress_at.
constexpr std::string_view INSERT_JOB =
    "INSERT INTO seller_sprite_task_queue (job_id, queue_scope, task_kind, status, request_json, root_dir, "
    "created_at, started_at, finished_at, assigned_account, worker_key, result_path, row_count, export_json, "
    "error_json, credential_scope, runtime_auth_required, expected_user_email, account_route, "
    "requested_account_id, requested_account_key, session_id, jwt, progress_stage, progress_at, "
    "progress_sequence) VALUES (?, ?, ?, 'queued', ?, ?, ?, NULL, NULL, NULL, NULL, NULL, 0, NULL, NULL, ?, "
    "?, "
    "?, ?, ?, ?, NULL, NULL, 'queued', ?, 0)";

template <class Options>
void check_enqueue_texts(const Options& options) {
  detail::require_utf8("job_id", options.request.job_id);
  detail::require_utf8("scenario", options.request.scenario);
  detail::require_utf8("queue_scope", options.queue_scope);
  detail::require_utf8("root_dir", options.root_dir.string());
  detail::require_utf8("credential_scope", options.credential_scope);
  detail::require_utf8("expected_user_email", options.expected_user_email);
  detail::require_utf8("account_route", options.account_route);
  detail::require_utf8("requested_account_id", options.requested_account_id);
  detail::require_utf8("requested_account_key", options.requested_account_key);
  detail::require_request_depth(options.request);
}

}  // namespace

Json SellerSpriteJobHopper::enqueue(const EnqueueOptions& options) const {
  check_enqueue_texts(options);
  // One time text taken before connecting serves as both the creation and the progress time.
  const std::string now = detail::_now_iso();
  detail::_connect(db_path_, [&](Connection& conn) {
    const std::string& job_id = options.request.job_id;
    const std::string task_kind = detail::_task_kind_for_request(options.request);
    const std::string request_json = detail::stored_json(options.request.to_dict());
    const std::string root_dir = options.root_dir.string();
    // Stored as 0 or 1 because the column is bound as an integer.
    const std::int64_t runtime_auth_required = options.runtime_auth_required ? 1 : 0;
    conn.run(INSERT_JOB, job_id, options.queue_scope, task_kind, request_json, root_dir, now,
             options.credential_scope, runtime_auth_required, options.expected_user_email,
             options.account_route, options.requested_account_id, options.requested_account_key, now);
  });
  // The returned status is read back on a fresh connection once the insert's connection has been
  // released.
  return get_status(options.request.job_id);
}

Json SellerSpriteJobHopper::enqueue_owned_mcp_run(const EnqueueOwnedMcpRunOptions& options) const {
  check_enqueue_texts(options);
  detail::require_utf8("user_email", options.user_email);
  const std::string now = detail::_now_iso();
  detail::_connect(db_path_, [&](Connection& conn) {
    // The job row and its MCP run row are written in one transaction, so either both exist or
    // neither does.
    conn.begin_immediate();
    const std::string& job_id = options.request.job_id;
    const std::string task_kind = detail::_task_kind_for_request(options.request);
    const std::string request_json = detail::stored_json(options.request.to_dict());
    const std::string root_dir = options.root_dir.string();
    // A missing or empty expected email falls back to the run's user email.
    const std::string expected_email = options.expected_user_email && !options.expected_user_email->empty()
                                           ? *options.expected_user_email
                                           : options.user_email;
    // Runtime authorization is never required for these runs, so 0 is bound directly.
    conn.run(INSERT_JOB, job_id, options.queue_scope, task_kind, request_json, root_dir, now,
             options.credential_scope, std::int64_t{0}, expected_email, options.account_route,
             options.requested_account_id, options.requested_account_key, now);
    const std::string params_json = detail::stored_json(options.request.params);
    conn.run(detail::INSERT_MCP_RUN, job_id, options.user_email, options.request.scenario,
             DEFAULT_MCP_RUN_MODE, params_json, now, now);
    // Commits only after both inserts succeed; an exception from either insert skips this commit.
    conn.commit();
  });
  return get_status(options.request.job_id);
}

}  // namespace tessaro::jobhopper
