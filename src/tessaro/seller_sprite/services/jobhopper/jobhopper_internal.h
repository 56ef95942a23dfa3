#pragma once
// Private helpers of the queue store, shared by every source file of the class: the
// connection block, time texts, the task status record and the progress timeline writers.

#include "tessaro/common/json.h"
#include "tessaro/common/sqlite.h"
#include "tessaro/seller_sprite/services/jobhopper/jobhopper.h"
#include "tessaro/seller_sprite/services/jobhopper/statements.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaro::jobhopper::detail {

using sqlite::Connection;
using sqlite::Row;

// Every call of the store runs on a connection of its own for the length of the call: the
// five-second busy wait (counted from the last commit seen in the file), commit when the body
// returns, rollback when it raises. A connection may be kept open for the next call of the
// same thread, never with anything open on it.
inline sqlite::ConnectOptions connect_options() {
  return sqlite::ConnectOptions{.busy_timeout = std::chrono::milliseconds(5000), .reuse = true};
}

template <class Body>
auto _connect(const std::filesystem::path& db_path, Body&& body) {
  return sqlite::with_connection(db_path, connect_options(), std::forward<Body>(body));
}

// ---- time texts -------------------------------------------------------------------------
// Local time with its UTC offset, to the second: 2025-03-04T10:11:12+08:00.
std::string _now_iso();
// Now plus max(seconds, 0.01) (NaN counts as 0.01), written with now's offset. RangeError
// when the result falls beyond year 9999 (infinity included).
std::string _future_iso(double seconds);
// The local time `seconds` ago (a negative count: ahead), written with now's offset.
// RangeError beyond the calendar.
std::string _seconds_ago_iso(std::int64_t seconds);
// Now in UTC, to the second, ending in "+00:00": the form of the quarantine's times.
std::string _utc_now_iso();
// The current instant in whole seconds since the epoch (rounded down), and such an instant in
// the form of `_utc_now_iso` (RangeError beyond the calendar).
std::int64_t epoch_seconds_now();
std::string utc_time_text(std::int64_t epoch_seconds);
// SQL that reads a stored time text as an instant (seconds since the epoch, offset
// applied). Order and compare stored times through it, never as texts: processes in other
// time zones, or a daylight-saving change, write other offsets, and text order then differs
// from time order. It yields NULL for a text SQLite cannot read, which compares as false.
// Only for fixed column names or parameters, never for input.
std::string _instant_sql(std::string_view column_or_parameter);
// A time bound from a caller (an enqueue or start limit, a cut-over) as an instant in whole
// seconds since the epoch (rounded down), bound in place of `_instant_sql("?")`. Bounds are
// read here, never by SQLite, whose date functions also take "now" (its own clock, not the
// store's) and bare numbers (as Julian days). nullopt for a text that is not an ISO 8601
// date or date-time (parse_iso_instant).
std::optional<std::int64_t> _bound_seconds(std::string_view text);
// As above for a bound that must be readable: ValueError "<argument> must be an ISO 8601
// time" otherwise.
std::int64_t _required_bound_seconds(std::string_view argument, std::string_view text);

// ---- vocabulary ---------------------------------------------------------------------------
std::string _stage_for_status(std::string_view status);
std::string _claim_owner(const std::optional<std::string>& execution_owner, std::string_view worker_key);
std::string _task_kind_for_request(const SellerSpriteScenarioRequest& request);
bool is_progress_stage(std::string_view stage);

// ---- stored values ------------------------------------------------------------------------
// JSON texts stored in the queue database: ", " and ": ", non-ASCII as it is.
std::string stored_json(const Json& value);
// Reads a JSON text the queue stored. The writer stores NaN, Infinity and -Infinity as
// those bare words; they read back as the same numbers (the common reader of such texts,
// linear in the text whatever strings it holds).
Json parse_stored_json(std::string_view text);
Json value_to_json(const sqlite::Value& value);
// "As text": a text as it is, anything else in its text form.
std::string as_text(const sqlite::Value& value);
// "As an integer, 0 when null": null, 0 and "" give 0.
std::int64_t int_or_zero(const sqlite::Value& value);
[[noreturn]] void raise_missing_task(const std::string& job_id);
// Text arguments end up in a file other processes read as UTF-8, or in records the host
// writes as JSON: invalid bytes are refused (ValueError naming the argument) before anything
// is read or written.
void require_utf8(std::string_view name, std::string_view text);
void require_utf8(std::string_view name, const std::optional<std::string>& text);
inline void require_utf8(std::string_view name, const std::string& text) {
  require_utf8(name, std::string_view(text));
}
// Lists and records from the host are walked recursively when they are written, read back and
// cleaned, so their nesting is bounded where they enter: ValueError "<argument>_too_deep"
// before anything is read or written. `wrapping_levels` counts the records the value is stored
// inside, so that the stored text still reads back under the common bound.
void require_depth(std::string_view argument, const Json& value, std::size_t wrapping_levels = 0);
// The members of a request are stored one level down, inside the request record.
void require_request_depth(const SellerSpriteScenarioRequest& request);

// ---- task status record -------------------------------------------------------------------
// The 29 job columns every conversion reads, in their fixed order.
using statements::STATUS_COLUMNS;
Json _status_from_connection(const std::filesystem::path& db_path, Connection& conn,
                             const std::string& job_id);
// A queued job's `position` is `known_position` when given, else read through
// `_queue_position`.
Json _row_to_status(const std::filesystem::path& db_path, const Row& row,
                    std::optional<std::int64_t> known_position = std::nullopt);
std::int64_t _queue_position(const std::filesystem::path& db_path, std::int64_t task_id);

// ---- progress timeline --------------------------------------------------------------------
Json _sanitize_task_progress_metadata(const Json& metadata);
Json _task_progress_event_to_dict(const Row& row);
// These run inside the caller's transaction and never begin, commit or roll back.
// The "claimed" event of a claim whose update returned the job's row (STATUS_COLUMNS, or at
// least job_id, progress_at, progress_sequence and assignment_generation).
void _record_claim_event(Connection& conn, const Row& claimed);
void _append_current_progress_event(Connection& conn, const std::string& job_id, std::string_view stage,
                                    const std::string& progress_at, const Json& metadata = nullptr);
// As above, for a caller whose update already returned the job's generation and sequence.
void _append_progress_event(Connection& conn, const std::string& job_id, std::string_view stage,
                            const std::string& progress_at, const Row& sequence_and_generation,
                            const Json& metadata = nullptr);
// What an update returns for _append_progress_event.
using statements::RETURNING_SEQUENCE;
void _append_collection_success_event(Connection& conn, const std::string& job_id,
                                      const std::string& succeeded_at);
// {"outcome": <outcome>}
Json outcome_metadata(std::string_view outcome);

// ---- statements over many job ids ----------------------------------------------------------
// "?, ?, ?" with `count` markers.
std::string placeholders(std::size_t count);
// Most job ids one statement binds when many jobs are changed at once.
inline constexpr std::int64_t MAX_JOBS_PER_STATEMENT = 500;
// Calls `body(markers, first, count)` for consecutive chunks of `ids`, each small enough for
// one statement that binds `other_parameters` values besides the chunk's ids (so that no
// statement passes SQLite's limit on bound values, and none takes long to compile).
template <class Id, class Body>
void for_each_id_chunk(const Connection& conn, const std::vector<Id>& ids, std::size_t other_parameters,
                       Body&& body) {
  const auto limit =
      static_cast<std::int64_t>(conn.variable_limit()) - static_cast<std::int64_t>(other_parameters);
  const auto per_statement =
      static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 1, MAX_JOBS_PER_STATEMENT));
  for (std::size_t first = 0; first < ids.size(); first += per_statement) {
    const std::size_t count = std::min(per_statement, ids.size() - first);
    body(placeholders(count), first, count);
  }
}
// Runs `head + markers + tail` once per chunk of `ids`, binding `leading` and then the chunk's
// ids, and returns the rows all of them changed.
template <class... Leading>
std::int64_t run_for_ids(Connection& conn, std::string_view head, std::string_view tail,
                         const std::vector<std::string>& ids, const Leading&... leading) {
  std::int64_t changed = 0;
  for_each_id_chunk(conn, ids, sizeof...(Leading),
                    [&](const std::string& markers, std::size_t first, std::size_t count) {
                      auto statement = conn.prepare_uncached(std::string(head) + markers + std::string(tail));
                      statement.bind_all(leading...);
                      for (std::size_t i = 0; i < count; ++i) {
                        statement.bind(static_cast<int>(sizeof...(Leading) + 1 + i), ids[first + i]);
                      }
                      statement.run();
                      changed += conn.changes();
                    });
  return changed;
}

// ---- requeue of running jobs --------------------------------------------------------------
// Which running jobs go back to the queue. Each stands for one fixed condition; the value a
// condition needs is only ever bound.
enum class RunningJobs {
  lease_lapsed,          // value: now (_bound_seconds); also jobs without owner or lease
  held_by_owner,         // value: the execution owner
  started_at_or_before,  // value: the start limit (_bound_seconds)
  all,                   // no value (null)
};
std::int64_t _requeue_running_tasks(const std::filesystem::path& db_path, RunningJobs where,
                                    const sqlite::Value& value, std::string_view retry_reason);

// ---- records of the side tables -------------------------------------------------------------
Json _runtime_heartbeat_to_dict(const Row& row);
Json _account_event_to_dict(const Row& row);
Json _row_to_mcp_run(const Row& row);
// The insert of a new tool-run record: job_id, user_email, scenario, mode, params_json,
// created_at, updated_at.
extern const std::string_view INSERT_MCP_RUN;
// A member of a tool-run export record as a bindable value (null when absent); records and
// lists have no column form.
sqlite::Value export_member(const Json& payload, std::string_view key);

// ---- schema -------------------------------------------------------------------------------
void _ensure_schema(const std::filesystem::path& db_path);
void _backfill_task_kinds(Connection& conn);

// ---- failing queued user-bound jobs -------------------------------------------------------
// Which queued user-bound jobs to fail: the one with a job id, or all of one user (e-mail
// compared after trimming, ASCII letters case-insensitively).
enum class QueuedUserBindingSelector { job_id, user_email };
std::int64_t _fail_queued_user_binding_tasks(const std::filesystem::path& db_path,
                                             QueuedUserBindingSelector where, const std::string& value,
                                             const std::string& reason);

}  // namespace tessaro::jobhopper::detail
