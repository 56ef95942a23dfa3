// The store's shared ground: construction, time texts, vocabulary, stored values and the
// task status record.

#include "tessaro/common/clock.h"
#include "tessaro/common/datetime.h"
#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"
#include "tessaro/seller_sprite/config.h"
#include "tessaro/seller_sprite/services/jobhopper/jobhopper_internal.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace tessaro::jobhopper {

namespace detail {

namespace {

// The instant in UTC microseconds together with the local zone offset in seconds that localtime_r
// reports for that instant.
struct LocalNow {
  std::int64_t utc_microseconds;
  long offset_seconds;
};

// Converts the floored whole second to local time to learn the offset; a failed conversion throws
// RangeError.
LocalNow local_now() {
  using namespace std::chrono;
  const auto now = time_point_cast<microseconds>(tessaro::clock::now());
  const std::int64_t micros = now.time_since_epoch().count();
  std::int64_t seconds = micros / 1'000'000;
  // Integer division truncates toward zero, so negative instants need a step down. Example: -1
  // microsecond gives 0 with remainder -1, corrected to second -1.
  if (micros % 1'000'000 < 0) --seconds;
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) {
    throw RangeError("time out of range");
  }
  return {micros, local.tm_gmtoff};
}

// Writes wall-clock seconds (local time expressed as seconds since the epoch) and the
// offset as the queue's time text.
std::string format_time_text(std::int64_t wall_seconds, long offset_seconds) {
  using namespace std::chrono;
  // 0001-01-01T00:00:00 and 10000-01-01T00:00:00 as seconds since the epoch.
  constexpr std::int64_t first_second = -62135596800;
  // Years outside 1 to 9999 cannot be written as four digits, so those instants throw RangeError
  // before formatting.
  constexpr std::int64_t past_last_second = 253402300800;
  if (wall_seconds < first_second || wall_seconds >= past_last_second) {
    throw RangeError("date value out of range");
  }
  // Floors the day count for times before the epoch. Example: -1 second gives days 0 and rest -1,
  // corrected to day -1 and 86399 seconds, which prints as 1969-12-31T23:59:59.
  std::int64_t days = wall_seconds / 86400;
  std::int64_t rest = wall_seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Turns the day count into a civil date on the proleptic Gregorian calendar.
  const year_month_day date{sys_days{std::chrono::days{days}}};
  const int year = static_cast<int>(date.year());
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", year,
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(rest / 3600), static_cast<int>(rest % 3600 / 60),
                static_cast<int>(rest % 60));
  std::string text(buffer);
  // Writes the offset as hours and minutes, adding seconds only when it is not a whole minute.
  // Example: 19800 gives "+05:30", -3600 gives "-01:00", and 3661 gives "+01:01:01".
  const char sign = offset_seconds < 0 ? '-' : '+';
  const long magnitude = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  char offset[48];
  std::snprintf(offset, sizeof offset, "%c%02ld:%02ld", sign, magnitude / 3600, magnitude % 3600 / 60);
  text += offset;
  if (magnitude % 60 != 0) {
    std::snprintf(offset, sizeof offset, ":%02ld", magnitude % 60);
    text += offset;
  }
  return text;
}

// Whole seconds rounded toward negative infinity, the same rule local_now applies.
std::int64_t floor_seconds(std::int64_t micros) {
  std::int64_t seconds = micros / 1'000'000;
  if (micros % 1'000'000 < 0) --seconds;
  return seconds;
}

}  // namespace

// Local wall time is the floored UTC second plus the offset. Example: UTC second 0 with offset
// 3600 gives "1970-01-01T01:00:00+01:00".
std::string _now_iso() {
  const LocalNow now = local_now();
  return format_time_text(floor_seconds(now.utc_microseconds) + now.offset_seconds, now.offset_seconds);
}

std::string _future_iso(double seconds) {
  // NaN and anything below 0.01, including negative infinity, become 0.01 seconds, so a lease
  // always ends after it starts; positive infinity is caught by the check below.
  if (std::isnan(seconds)) seconds = 0.01;
  seconds = std::max(seconds, 0.01);
  // Beyond about 31 700 years no date can be written; this also keeps the microsecond sum
  // inside 64 bits.
  if (!std::isfinite(seconds) || seconds > 1e12) {
    throw RangeError("date value out of range");
  }
  const LocalNow now = local_now();
  // Rounds the span to the nearest microsecond, then floors the sum. Example: at 1000 s UTC with
  // offset 0, a 30.5 s span gives 1030.5 s, written as second 1030. The offset in force now is
  // used for the future instant as well.
  const auto delta = static_cast<std::int64_t>(std::llround(seconds * 1e6));
  const std::int64_t wall_micros =
      now.utc_microseconds + delta + std::int64_t{now.offset_seconds} * 1'000'000;
  return format_time_text(floor_seconds(wall_micros), now.offset_seconds);
}

std::string _seconds_ago_iso(std::int64_t seconds) {
  // Far beyond the calendar either way; keeps the difference inside 64 bits.
  constexpr std::int64_t bound = 1'000'000'000'000;
  // A negative count yields a time in the future.
  if (seconds > bound || seconds < -bound) throw RangeError("date value out of range");
  const LocalNow now = local_now();
  return format_time_text(floor_seconds(now.utc_microseconds) + now.offset_seconds - seconds,
                          now.offset_seconds);
}

// UTC seconds since the epoch, floored, with no zone offset.
std::int64_t epoch_seconds_now() {
  using namespace std::chrono;
  return floor_seconds(time_point_cast<microseconds>(tessaro::clock::now()).time_since_epoch().count());
}

// Offset 0 always yields the "+00:00" suffix.
std::string utc_time_text(std::int64_t epoch_seconds) { return format_time_text(epoch_seconds, 0); }

std::string _utc_now_iso() { return utc_time_text(epoch_seconds_now()); }

std::string _instant_sql(std::string_view column_or_parameter) {
  // Wrapping a column or parameter in SQLite's unixepoch() compares stored texts as instants, so
  // texts written with different offsets still order correctly.
  return "unixepoch(" + std::string(column_or_parameter) + ")";
}

std::optional<std::int64_t> _bound_seconds(std::string_view text) {
  // Unparsable text yields nullopt; a parsed instant is floored to whole seconds.
  const auto instant = parse_iso_instant(text);
  if (!instant) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(*instant).time_since_epoch().count();
}

std::int64_t _required_bound_seconds(std::string_view argument, std::string_view text) {
  const auto seconds = _bound_seconds(text);
  if (!seconds) throw ValueError(std::string(argument) + " must be an ISO 8601 time");
  return *seconds;
}

std::string _stage_for_status(std::string_view status) {
  // Only "succeeded" is renamed; every other status is its own stage.
  if (status == "succeeded") return "finished";
  return std::string(status);
}

std::string _claim_owner(const std::optional<std::string>& execution_owner, std::string_view worker_key) {
  // An empty owner counts as absent. Example: worker key "w1" with no owner gives "worker:w1".
  if (execution_owner && !execution_owner->empty()) return *execution_owner;
  return "worker:" + std::string(worker_key);
}

std::string _task_kind_for_request(const SellerSpriteScenarioRequest& request) {
  // Lower-casing beyond ASCII cannot produce "listing-analysis" (no letter of it has a
  // non-ASCII upper-case form that folds back), so ASCII folding decides the same.
  const std::string scenario = ascii_lower(strip(request.scenario));
  return std::string(scenario == "listing-analysis" ? TASK_KIND_LISTING_ANALYSIS : TASK_KIND_GENERIC);
}

bool is_progress_stage(std::string_view stage) {
  return std::find(TASK_PROGRESS_STAGES.begin(), TASK_PROGRESS_STAGES.end(), stage) !=
         TASK_PROGRESS_STAGES.end();
}

// The spaced form is the single form written to every stored JSON column.
std::string stored_json(const Json& value) { return write_json(value, JsonForm::spaced); }

// Non-finite numbers are accepted so that stored values containing them read back without error.
Json parse_stored_json(std::string_view text) { return parse_json_allowing_non_finite(text); }

Json value_to_json(const sqlite::Value& value) {
  // Relies on the variant's alternative order: null, integer, real, then text.
  switch (value.index()) {
    case 0:
      return nullptr;
    case 1:
      return std::get<std::int64_t>(value);
    case 2:
      return std::get<double>(value);
    default:
      return std::get<std::string>(value);
  }
}

std::string as_text(const sqlite::Value& value) {
  // Text is returned unchanged; numbers and null go through their JSON text form.
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return text_form(value_to_json(value));
}

std::int64_t int_or_zero(const sqlite::Value& value) {
  // Null and empty text both count as zero; any other value must convert through to_integer.
  if (std::holds_alternative<std::nullptr_t>(value)) return 0;
  if (const auto* number = std::get_if<std::int64_t>(&value)) return *number;
  if (const auto* text = std::get_if<std::string>(&value); text != nullptr && text->empty()) return 0;
  return to_integer(value_to_json(value));
}

void raise_missing_task(const std::string& job_id) { throw ValueError("任务不存在：" + job_id); }

void require_utf8(std::string_view name, std::string_view text) {
  if (!is_valid_utf8(text)) throw ValueError(std::string(name) + " must be valid UTF-8");
}

void require_utf8(std::string_view name, const std::optional<std::string>& text) {
  // An absent optional passes; only a present value is checked.
  if (text) require_utf8(name, *text);
}

void require_depth(std::string_view argument, const Json& value, std::size_t wrapping_levels) {
  // Each enclosing level the value will later be wrapped in lowers the allowed depth by one, so
  // the wrapped document still fits MAX_JSON_DEPTH.
  const std::size_t bound = MAX_JSON_DEPTH - wrapping_levels;
  if (json_nesting_depth(value, bound) > bound) throw ValueError(std::string(argument) + "_too_deep");
}

void require_request_depth(const SellerSpriteScenarioRequest& request) {
  // Each of these values sits one level inside the stored request record.
  require_depth("site", request.site, 1);
  require_depth("period", request.period, 1);
  require_depth("params", request.params, 1);
}

// Example: 3 gives "?, ?, ?" and 0 gives an empty string; three characters per entry cover each ",
// ?".
std::string placeholders(std::size_t count) {
  std::string text;
  text.reserve(count * 3);
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += ", ";
    text += '?';
  }
  return text;
}

Json outcome_metadata(std::string_view outcome) {
  Json metadata = Json::object();
  metadata["outcome"] = std::string(outcome);
  return metadata;
}

// ---- task status record -------------------------------------------------------------------

Json _status_from_connection(const std::filesystem::path& db_path, Connection& conn,
                             const std::string& job_id) {
  // Built once, on first use, from the shared column list that _row_to_status expects.
  static const std::string sql =
      "SELECT " + std::string(STATUS_COLUMNS) + " FROM seller_sprite_task_queue WHERE job_id = ?";
  auto row = conn.query_one(sql, job_id);
  if (!row) raise_missing_task(job_id);
  return _row_to_status(db_path, *row);
}

namespace {

Json parse_stored(const sqlite::Value& value) { return parse_stored_json(as_text(value)); }

// Null and empty text both mean no value, giving JSON null instead of a parse error.
Json parse_optional_stored(const sqlite::Value& value) {
  if (std::holds_alternative<std::nullptr_t>(value)) return nullptr;
  if (const auto* text = std::get_if<std::string>(&value); text != nullptr && text->empty()) return nullptr;
  return parse_stored(value);
}

bool is_empty_column(const sqlite::Value& value) {
  if (std::holds_alternative<std::nullptr_t>(value)) return true;
  const auto* text = std::get_if<std::string>(&value);
  return text != nullptr && text->empty();
}

}  // namespace

// A queue position is reported only for queued jobs; passing known_position skips the extra
// connection _queue_position would open.
Json _row_to_status(const std::filesystem::path& db_path, const Row& row,
                    std::optional<std::int64_t> known_position) {
  const std::string state = as_text(row["status"]);
  const Json request = parse_stored(row["request_json"]);
  Json position = nullptr;
  if (state == "queued") {
    position = known_position ? *known_position : _queue_position(db_path, int_or_zero(row["id"]));
  }
  // Throws TypeError when the request is not a record; a missing scenario, site or period is
  // caught by require_member.
  if (!request.is_object()) {
    throw TypeError("stored request is not a record");
  }
  Json status = Json::object();
  status["job_id"] = as_text(row["job_id"]);
  status["scenario"] = require_member(request, "scenario");
  status["site"] = require_member(request, "site");
  status["period"] = require_member(request, "period");
  status["state"] = state;
  const sqlite::Value& stored_stage = row["progress_stage"];
  // A running job shows its stored stage, or "running" when none is stored; other states show the
  // stage derived from the status alone.
  if (state == "running") {
    status["stage"] = is_empty_column(stored_stage) ? std::string("running") : as_text(stored_stage);
  } else {
    status["stage"] = _stage_for_status(state);
  }
  // Prefers the stored stage. Example: a succeeded job with an empty column shows "finished".
  status["progress_stage"] = is_empty_column(stored_stage) ? _stage_for_status(state) : as_text(stored_stage);
  status["progress_at"] = value_to_json(row["progress_at"]);
  status["progress_sequence"] = int_or_zero(row["progress_sequence"]);
  status["position"] = position;
  status["created_at"] = value_to_json(row["created_at"]);
  status["started_at"] = value_to_json(row["started_at"]);
  status["finished_at"] = value_to_json(row["finished_at"]);
  status["root_dir"] = value_to_json(row["root_dir"]);
  status["task_kind"] = value_to_json(row["task_kind"]);
  status["assigned_account"] = value_to_json(row["assigned_account"]);
  status["assigned_account_key"] = value_to_json(row["assigned_account_key"]);
  status["worker_key"] = value_to_json(row["worker_key"]);
  status["assignment_generation"] = int_or_zero(row["assignment_generation"]);
  status["failover_count"] = int_or_zero(row["failover_count"]);
  status["last_error_code"] = value_to_json(row["last_error_code"]);
  status["retry_reason"] = value_to_json(row["retry_reason"]);
  status["execution_owner"] = value_to_json(row["execution_owner"]);
  status["heartbeat_at"] = value_to_json(row["heartbeat_at"]);
  status["lease_expires_at"] = value_to_json(row["lease_expires_at"]);
  status["remote_task_id"] = value_to_json(row["remote_task_id"]);
  status["result_path"] = value_to_json(row["result_path"]);
  status["row_count"] = int_or_zero(row["row_count"]);
  status["export"] = parse_optional_stored(row["export_json"]);
  status["error"] = parse_optional_stored(row["error_json"]);
  return status;
}

// A 1-based position among queued jobs of the same scope and kind with ids up to this one.
// Example: queued ids 2, 5 and 7, task 5 gives 2; an unknown id gives 0.
std::int64_t _queue_position(const std::filesystem::path& db_path, std::int64_t task_id) {
  return _connect(db_path, [&](Connection& conn) -> std::int64_t {
    auto task =
        conn.query_one("SELECT queue_scope, task_kind FROM seller_sprite_task_queue WHERE id = ?", task_id);
    if (!task) return 0;
    auto count = conn.query_one(
        "SELECT COUNT(*) AS cnt FROM seller_sprite_task_queue WHERE queue_scope = ? AND task_kind = ? "
        "AND status = 'queued' AND id <= ?",
        (*task)["queue_scope"], (*task)["task_kind"], task_id);
    return count ? int_or_zero((*count)["cnt"]) : 0;
  });
}

// ---- progress timeline --------------------------------------------------------------------

namespace {

template <std::size_t N>
bool member_of(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

std::string normalised_word(const Json* value) {
  // Values that truthy rejects become the empty word, which matches no allowed set.
  if (value == nullptr || !truthy(*value)) return "";
  return strip(text_form(*value));
}

bool is_counter(const Json* value) {
  if (value == nullptr || !is_integer(*value)) return false;
  // Only non-negative integers count; unsigned numbers pass without the sign check.
  return value->is_number_unsigned() || value->get<std::int64_t>() >= 0;
}

}  // namespace

// Keeps only the listed fields whose values pass their own check and drops everything else without
// error; a value that is not a record yields an empty record.
Json _sanitize_task_progress_metadata(const Json& metadata) {
  Json kept = Json::object();
  if (!metadata.is_object()) return kept;
  for (const std::string_view key : TASK_PROGRESS_METADATA_FIELDS) {
    const Json* value = find_member(metadata, key);
    if (key == "poll_attempt" || key == "poll_total") {
      if (is_counter(value)) kept[std::string(key)] = *value;
    } else if (key == "poll_status") {
      // Poll status is trimmed and upper-cased, and kept only if that word is in
      // TASK_PROGRESS_POLL_STATUSES.
      const std::string word = to_upper(normalised_word(value));
      if (member_of(TASK_PROGRESS_POLL_STATUSES, word)) kept[std::string(key)] = word;
    } else {
      // No non-ASCII letter lower-cases into one of the outcome words.
      const std::string word = ascii_lower(normalised_word(value));
      if (member_of(TASK_PROGRESS_OUTCOMES, word)) kept[std::string(key)] = word;
    }
  }
  return kept;
}

Json _task_progress_event_to_dict(const Row& row) {
  Json event = Json::object();
  event["job_id"] = as_text(row["job_id"]);
  event["stage"] = as_text(row["progress_stage"]);
  event["progress_at"] = value_to_json(row["progress_at"]);
  event["sequence"] = int_or_zero(row["progress_sequence"]);
  event["assignment_generation"] = int_or_zero(row["assignment_generation"]);
  const sqlite::Value& stored = row["metadata_json"];
  // An empty stored value reads as an empty record instead of failing to parse.
  event["metadata"] = is_empty_column(stored) ? Json::object() : parse_stored(stored);
  return event;
}

void _record_claim_event(Connection& conn, const Row& claimed) {
  // Reuses the claimed row's progress time, sequence and generation, so the event matches the row
  // it was taken from; its metadata is always empty.
  conn.run(statements::INSERT_PROGRESS_EVENT, as_text(claimed["job_id"]), "claimed", claimed["progress_at"],
           int_or_zero(claimed["progress_sequence"]), int_or_zero(claimed["assignment_generation"]), "{}");
}

void _append_progress_event(Connection& conn, const std::string& job_id, std::string_view stage,
                            const std::string& progress_at, const Row& sequence_and_generation,
                            const Json& metadata) {
  // Metadata is sanitized before it is stored, so only allowed fields reach the event table.
  conn.run(statements::INSERT_PROGRESS_EVENT, job_id, stage, progress_at,
           int_or_zero(sequence_and_generation["progress_sequence"]),
           int_or_zero(sequence_and_generation["assignment_generation"]),
           stored_json(_sanitize_task_progress_metadata(metadata)));
}

void _append_current_progress_event(Connection& conn, const std::string& job_id, std::string_view stage,
                                    const std::string& progress_at, const Json& metadata) {
  // Reads the current generation and sequence so the event is tied to the job's present
  // assignment; a missing job throws ValueError.
  auto row = conn.query_one(
      "SELECT assignment_generation, progress_sequence FROM seller_sprite_task_queue WHERE job_id = ?",
      job_id);
  if (!row) raise_missing_task(job_id);
  _append_progress_event(conn, job_id, stage, progress_at, *row, metadata);
}

void _append_collection_success_event(Connection& conn, const std::string& job_id,
                                      const std::string& succeeded_at) {
  conn.run(statements::INSERT_COLLECTION_SUCCESS_EVENT, job_id, succeeded_at);
}

}  // namespace detail

// ---- the store ----------------------------------------------------------------------------

SellerSpriteJobHopper::SellerSpriteJobHopper(std::optional<std::filesystem::path> db_path) {
  // An empty path is treated like no path, and the host's queue database path is resolved instead.
  if (db_path && !db_path->empty()) {
    db_path_ = std::move(*db_path);
  } else {
    db_path_ = host::resolve_queue_db_path();
  }
  // The file holds users' session material: only its owner may read it. SQLite gives the
  // journal files it creates beside it the same mode.
  const auto parent = db_path_.parent_path();
  // The directory and file are created with owner-only modes before the schema is ensured, so the
  // file never exists with wider permissions.
  if (!parent.empty()) sqlite::create_directories(parent, 0700);
  sqlite::create_file_if_missing(db_path_, 0600);
  detail::_ensure_schema(db_path_);
}

Json SellerSpriteJobHopper::get_status(const std::string& job_id) const {
  detail::require_utf8("job_id", job_id);
  // Reads on its own connection without an explicit transaction.
  return detail::_connect(db_path_, [&](detail::Connection& conn) {
    return detail::_status_from_connection(db_path_, conn, job_id);
  });
}

}  // namespace tessaro::jobhopper
