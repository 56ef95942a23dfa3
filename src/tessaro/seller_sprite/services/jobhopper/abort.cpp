// The operator's bulk abort: failing every job that matches a state, ids and an age bound.

#include "tessaro/common/errors.h"
#include "tessaro/seller_sprite/services/jobhopper/jobhopper_internal.h"

#include <unordered_set>

namespace tessaro::jobhopper {

using detail::Connection;

namespace {

// Binds finished_at, error_json and progress_at, then the ids; run_for_ids supplies the id markers
// and the closing ")". The job's credentials and session are cleared and progress_sequence moves
// on by one.
constexpr std::string_view ABORT_JOBS =
    "UPDATE seller_sprite_task_queue SET status = 'failed', finished_at = ?, error_json = ?, "
    "credential_scope = NULL, runtime_auth_required = 0, expected_user_email = NULL, session_id = NULL, "
    "jwt = NULL, progress_stage = 'failed', progress_at = ?, progress_sequence = progress_sequence + 1 "
    "WHERE job_id IN (";

// Binds error_json, finished_at and updated_at before the ids, which is the order fail_tasks
// passes them.
constexpr std::string_view ABORT_TOOL_RUNS =
    "UPDATE seller_sprite_mcp_runs SET result_state = 'failed', error_json = ?, finished_at = ?, "
    "updated_at = ? WHERE job_id IN (";

// The caller's ids once each, in their order: an id given twice is one job.
std::vector<std::string> distinct(const std::vector<std::string>& ids) {
  // `seen` holds views into the caller's strings, which live for the whole loop; e.g. ["a", "b",
  // "a"] gives ["a", "b"].
  std::vector<std::string> unique;
  std::unordered_set<std::string_view> seen;
  for (const auto& id : ids) {
    if (seen.insert(id).second) unique.push_back(id);
  }
  return unique;
}

}  // namespace

// Returns how many jobs were failed, 0 when nothing matched; all texts are checked before the
// database is opened.
std::int64_t SellerSpriteJobHopper::fail_tasks(const FailTasksOptions& options) const {
  detail::require_utf8("state", options.state);
  detail::require_utf8("before", options.before);
  detail::require_utf8("reason", options.reason);
  std::vector<std::string> job_ids;
  // An absent list and an empty list both leave job_ids empty, and then every job in the state
  // (and age bound) is matched.
  if (options.job_ids) {
    for (const auto& id : *options.job_ids) detail::require_utf8("job_ids", id);
    job_ids = distinct(*options.job_ids);
  }
  std::optional<std::int64_t> before;
  // An empty `before` text means no age bound, the same as an absent one.
  if (options.before && !options.before->empty()) {
    before = detail::_required_bound_seconds("before", *options.before);
  }

  // The conditions are fixed texts; the caller's values are only ever bound.
  std::string select = "SELECT job_id FROM seller_sprite_task_queue WHERE status = ?";
  if (before) {
    // Enqueue times are compared as instants: texts written under different offsets do not
    // sort as text.
    select += " AND " + detail::_instant_sql("created_at") + " <= ?";
  }
  Json payload = Json::object();
  payload["code"] = "SELLER_SPRITE_QUEUE_ABORTED";
  payload["message"] = options.reason;
  const std::string error_json = detail::stored_json(payload);

  return detail::_connect(db_path_, [&](Connection& conn) -> std::int64_t {
    // The write lock is taken before the select, so no other writer can change the matched jobs
    // between the select and the updates.
    conn.begin_immediate();
    std::vector<std::string> matched;
    const auto collect = [&](sqlite::Statement& statement) {
      for (const auto& row : statement.fetch_all()) matched.push_back(detail::as_text(row.at(0)));
    };
    if (job_ids.empty()) {
      auto statement = conn.prepare(select);
      statement.bind(1, options.state);
      if (before) statement.bind(2, *before);
      collect(statement);
    } else {
      // The state and the optional bound take the first parameters, so ids start at 2, or at 3
      // with a bound; the chunk helper is told this count to size its chunks.
      const int fixed = before ? 2 : 1;
      detail::for_each_id_chunk(conn, job_ids, static_cast<std::size_t>(fixed),
                                [&](const std::string& markers, std::size_t first, std::size_t count) {
                                  // Uncached because the marker list differs from chunk to chunk.
                                  auto statement =
                                      conn.prepare_uncached(select + " AND job_id IN (" + markers + ")");
                                  statement.bind(1, options.state);
                                  if (before) statement.bind(2, *before);
                                  for (std::size_t i = 0; i < count; ++i) {
                                    statement.bind(fixed + 1 + static_cast<int>(i), job_ids[first + i]);
                                  }
                                  collect(statement);
                                });
    }
    // The transaction is still committed to end it when nothing matched.
    if (matched.empty()) {
      conn.commit();
      return 0;
    }
    // One clock reading serves every row and event of this abort.
    const std::string now = detail::_now_iso();
    detail::run_for_ids(conn, ABORT_JOBS, ")", matched, now, error_json, now);
    detail::run_for_ids(conn, ABORT_TOOL_RUNS, ")", matched, error_json, now, now);
    const Json metadata = detail::outcome_metadata("failed");
    for (const auto& job_id : matched) {
      detail::_append_current_progress_event(conn, job_id, "failed", now, metadata);
    }
    conn.commit();
    return static_cast<std::int64_t>(matched.size());
  });
}

}  // namespace tessaro::jobhopper
