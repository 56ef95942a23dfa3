// Account side records: the audit trail of account events and the quarantine of failing
// credential versions.

#include "tessaro/common/errors.h"
#include "tessaro/seller_sprite/services/jobhopper/jobhopper_internal.h"

#include <algorithm>

namespace tessaro::jobhopper {

using detail::Connection;

namespace {

// The 17 stored columns in insert order, metadata_json last; the insert below has one marker for
// each.
constexpr std::string_view ACCOUNT_EVENT_COLUMNS =
    "created_at, event_type, account_key, account_name, masked_username, job_id, worker_key, "
    "assignment_generation, execution_mode, login_stage, error_code, error_summary, replacement_account_key, "
    "duration_ms, failover_count, next_action, metadata_json";

// The 16 columns an account event reports as stored, in their order.
constexpr std::string_view ACCOUNT_EVENT_PLAIN_COLUMNS[] = {"created_at",
                                                            "event_type",
                                                            "account_key",
                                                            "account_name",
                                                            "masked_username",
                                                            "job_id",
                                                            "worker_key",
                                                            "assignment_generation",
                                                            "execution_mode",
                                                            "login_stage",
                                                            "error_code",
                                                            "error_summary",
                                                            "replacement_account_key",
                                                            "duration_ms",
                                                            "failover_count",
                                                            "next_action"};

}  // namespace

// Metadata must be null or a map; null and an empty map are both stored as "{}".
void SellerSpriteJobHopper::record_account_event(const RecordAccountEventOptions& options) const {
  if (!options.metadata.is_null() && !options.metadata.is_object()) {
    throw TypeError("metadata must be a record or null");
  }
  detail::require_depth("metadata", options.metadata);
  // Pointers into `options`, so every optional text is checked in one loop without copying it.
  const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {
      {"account_key", &options.account_key},
      {"account_name", &options.account_name},
      {"masked_username", &options.masked_username},
      {"job_id", &options.job_id},
      {"worker_key", &options.worker_key},
      {"execution_mode", &options.execution_mode},
      {"login_stage", &options.login_stage},
      {"error_code", &options.error_code},
      {"error_summary", &options.error_summary},
      {"replacement_account_key", &options.replacement_account_key},
      {"next_action", &options.next_action},
  };
  detail::require_utf8("event_type", options.event_type);
  for (const auto& [name, text] : texts) detail::require_utf8(name, *text);
  // Built once per process; the 17 markers follow ACCOUNT_EVENT_COLUMNS.
  static const std::string sql = "INSERT INTO seller_sprite_account_events (" +
                                 std::string(ACCOUNT_EVENT_COLUMNS) +
                                 ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  // An absent integer is stored as SQL NULL rather than 0.
  const auto optional_integer = [](const std::optional<std::int64_t>& value) -> sqlite::Value {
    if (value) return *value;
    return nullptr;
  };
  detail::_connect(db_path_, [&](Connection& conn) {
    const bool has_metadata = options.metadata.is_object() && !options.metadata.empty();
    const std::string metadata_json = detail::stored_json(has_metadata ? options.metadata : Json::object());
    conn.run(sql, detail::_now_iso(), options.event_type, options.account_key, options.account_name,
             options.masked_username, options.job_id, options.worker_key,
             optional_integer(options.assignment_generation), options.execution_mode, options.login_stage,
             options.error_code, options.error_summary, options.replacement_account_key,
             optional_integer(options.duration_ms), optional_integer(options.failover_count),
             options.next_action, metadata_json);
  });
}

std::vector<Json> SellerSpriteJobHopper::list_account_events(const ListAccountEventsOptions& options) const {
  detail::require_utf8("job_id", options.job_id);
  // The limit is kept between 1 and 500: 0 or a negative gives 1, and 1000 gives 500.
  const std::int64_t limit = std::max<std::int64_t>(std::min<std::int64_t>(options.limit, 500), 1);
  static const std::string all_jobs = "SELECT " + std::string(ACCOUNT_EVENT_COLUMNS) +
                                      " FROM seller_sprite_account_events ORDER BY id DESC LIMIT ?";
  static const std::string one_job =
      "SELECT " + std::string(ACCOUNT_EVENT_COLUMNS) +
      " FROM seller_sprite_account_events WHERE job_id = ? ORDER BY id DESC LIMIT ?";
  // An empty job_id is treated as no filter, so all jobs' events are listed.
  const bool by_job = options.job_id && !options.job_id->empty();
  const auto rows = detail::_connect(db_path_, [&](Connection& conn) {
    // Newest first, by insertion id rather than by created_at text.
    return by_job ? conn.query_all(one_job, *options.job_id, limit) : conn.query_all(all_jobs, limit);
  });
  std::vector<Json> events;
  events.reserve(rows.size());
  for (const auto& row : rows) events.push_back(detail::_account_event_to_dict(row));
  return events;
}

// ---- credential quarantine ----------------------------------------------------------------

void SellerSpriteJobHopper::quarantine_account(const QuarantineAccountOptions& options) const {
  detail::require_utf8("account_key", options.account_key);
  detail::require_utf8("credential_version", options.credential_version);
  detail::require_utf8("reason", options.reason);
  detail::require_utf8("error_code", options.error_code);
  // One reading of the clock gives both times, so the expiry lies exactly the quarantine's
  // length after the failure. Lengths beyond the calendar's last second cannot be written
  // (RangeError); the clamp only keeps the sum inside 64 bits.
  const std::int64_t failed = detail::epoch_seconds_now();
  // A zero or negative length becomes one second.
  const std::int64_t length = std::clamp<std::int64_t>(options.ttl_seconds, 1, 1'000'000'000'000);
  const std::string failed_at = detail::utc_time_text(failed);
  const std::string expires_at = detail::utc_time_text(failed + length);
  detail::_connect(db_path_, [&](Connection& conn) {
    // A repeated failure of the same account and credential version keeps first_failed_at, adds
    // one to failure_count, and replaces reason, error code and expiry, so the quarantine then
    // runs from this failure.
    conn.run(
        "INSERT INTO seller_sprite_account_quarantine (account_key, credential_version, reason, "
        "first_failed_at, last_failed_at, expires_at, failure_count, last_error_code) "
        "VALUES (?, ?, ?, ?, ?, ?, 1, ?) ON CONFLICT(account_key, credential_version) DO UPDATE SET "
        "reason = excluded.reason, last_failed_at = excluded.last_failed_at, expires_at = "
        "excluded.expires_at, "
        "failure_count = seller_sprite_account_quarantine.failure_count + 1, "
        "last_error_code = excluded.last_error_code",
        options.account_key, options.credential_version, options.reason, failed_at, failed_at, expires_at,
        options.error_code);
  });
}

// Expired rows are removed on every check; a row whose expiry equals now is already expired.
bool SellerSpriteJobHopper::is_account_quarantined(const IsAccountQuarantinedOptions& options) const {
  detail::require_utf8("account_key", options.account_key);
  detail::require_utf8("credential_version", options.credential_version);
  const std::string now = detail::_utc_now_iso();
  return detail::_connect(db_path_, [&](Connection& conn) {
    // Quarantine times share one form and one offset, so their texts sort as the times do.
    conn.run("DELETE FROM seller_sprite_account_quarantine WHERE expires_at <= ?", now);
    // True only for an unexpired row of exactly this account and credential version.
    return conn
        .query_one(
            "SELECT 1 FROM seller_sprite_account_quarantine WHERE account_key = ? AND credential_version = ? "
            "AND expires_at > ?",
            options.account_key, options.credential_version, now)
        .has_value();
  });
}

// The active quarantines as (account_key, credential_version) pairs, sorted and each once; expired
// rows are deleted first, as in is_account_quarantined.
std::set<std::pair<std::string, std::string>> SellerSpriteJobHopper::list_active_account_quarantines() const {
  const std::string now = detail::_utc_now_iso();
  const auto rows = detail::_connect(db_path_, [&](Connection& conn) {
    conn.run("DELETE FROM seller_sprite_account_quarantine WHERE expires_at <= ?", now);
    return conn.query_all(
        "SELECT account_key, credential_version FROM seller_sprite_account_quarantine WHERE expires_at > ?",
        now);
  });
  std::set<std::pair<std::string, std::string>> keys;
  for (const auto& row : rows) keys.emplace(detail::as_text(row.at(0)), detail::as_text(row.at(1)));
  return keys;
}

namespace detail {

// The 16 plain columns are copied as stored; metadata_json is parsed back into a record, with NULL
// or an empty text giving an empty map.
Json _account_event_to_dict(const Row& row) {
  Json event = Json::object();
  for (const std::string_view column : ACCOUNT_EVENT_PLAIN_COLUMNS) {
    event[std::string(column)] = value_to_json(row[column]);
  }
  const sqlite::Value& stored = row["metadata_json"];
  const bool empty = std::holds_alternative<std::nullptr_t>(stored) ||
                     (std::holds_alternative<std::string>(stored) && std::get<std::string>(stored).empty());
  event["metadata"] = parse_stored_json(empty ? std::string("{}") : as_text(stored));
  return event;
}

}  // namespace detail

}  // namespace tessaro::jobhopper
