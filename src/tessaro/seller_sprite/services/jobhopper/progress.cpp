// Progress reports of the attempt holding a running job, and the job's timeline.

#include "tessaro/common/errors.h"
#include "tessaro/common/text.h"
#include "tessaro/seller_sprite/services/jobhopper/jobhopper_internal.h"

#include <algorithm>

namespace tessaro::jobhopper {

using detail::Connection;

// Returns false and changes nothing unless the job is still running under the exact attempt named
// by account key, assignment generation and execution owner. An attempt that lost the job to a
// reassignment therefore cannot move its progress.
bool SellerSpriteJobHopper::update_task_progress(const UpdateTaskProgressOptions& options) const {
  if (!options.metadata.is_null() && !options.metadata.is_object()) {
    throw TypeError("metadata must be a record or null");
  }
  detail::require_depth("metadata", options.metadata);
  detail::require_utf8("job_id", options.job_id);
  detail::require_utf8("account_key", options.account_key);
  detail::require_utf8("execution_owner", options.execution_owner);
  detail::require_utf8("stage", options.stage);
  // No stage word has a non-ASCII letter that lower-cases into it.
  const std::string stage = ascii_lower(strip(options.stage));
  // Example: " Claimed " becomes "claimed" before the check. The error message quotes the caller's
  // original, unnormalized text.
  if (!detail::is_progress_stage(stage)) {
    throw ValueError("不支持的卖家精灵任务进度阶段：" + options.stage);
  }
  const std::string now = detail::_now_iso();
  return detail::_connect(db_path_, [&](Connection& conn) {
    // The write lock is taken before the update, so the sequence increment and the appended event
    // commit together and two reports cannot interleave.
    conn.begin_immediate();
    static const std::string advance =
        "UPDATE seller_sprite_task_queue SET progress_stage = ?, progress_at = ?, "
        "progress_sequence = progress_sequence + 1 WHERE job_id = ? AND status = 'running' "
        "AND assigned_account_key = ? AND assignment_generation = ? AND execution_owner = ?" +
        std::string(detail::RETURNING_SEQUENCE);
    const auto advanced = conn.query_one(advance, stage, now, options.job_id, options.account_key,
                                         options.assignment_generation, options.execution_owner);
    if (!advanced) {
      conn.rollback();
      return false;
    }
    // The event is written from the row the update returned, so it carries the newly incremented
    // sequence.
    detail::_append_progress_event(conn, options.job_id, stage, now, *advanced, options.metadata);
    conn.commit();
    return true;
  });
}

std::vector<Json> SellerSpriteJobHopper::list_task_progress_events(
    const ListTaskProgressEventsOptions& options) const {
  detail::require_utf8("job_id", options.job_id);
  // Clamped to 1..500: a limit of 0 gives 1 event, and 10000 gives 500.
  const std::int64_t limit = std::max<std::int64_t>(std::min<std::int64_t>(options.limit, 500), 1);
  const auto rows = detail::_connect(db_path_, [&](Connection& conn) {
    // Events that share a sequence keep their insertion order through id.
    return conn.query_all(
        "SELECT job_id, progress_stage, progress_at, progress_sequence, assignment_generation, metadata_json "
        "FROM seller_sprite_task_progress_events WHERE job_id = ? ORDER BY progress_sequence ASC, id ASC "
        "LIMIT ?",
        options.job_id, limit);
  });
  std::vector<Json> events;
  events.reserve(rows.size());
  for (const auto& row : rows) events.push_back(detail::_task_progress_event_to_dict(row));
  return events;
}

}  // namespace tessaro::jobhopper
