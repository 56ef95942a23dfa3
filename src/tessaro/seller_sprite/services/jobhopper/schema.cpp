// The queue database's tables, indexes and the migration that brings any earlier layout to
// the current one.

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"
#include "tessaro/seller_sprite/services/jobhopper/jobhopper_internal.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <utility>

namespace tessaro::jobhopper::detail {

namespace {

// Current layout of the job table. The id autoincrements, so ids only grow and give the queue and
// listing order. job_id is the unique key the other tables refer to.
constexpr std::string_view CREATE_TASK_QUEUE = R"(CREATE TABLE IF NOT EXISTS seller_sprite_task_queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id TEXT NOT NULL UNIQUE,
    queue_scope TEXT NOT NULL,
    task_kind TEXT NOT NULL DEFAULT 'generic',
    status TEXT NOT NULL,
    request_json TEXT NOT NULL,
    root_dir TEXT NOT NULL,
    created_at TEXT NOT NULL,
    started_at TEXT NULL,
    finished_at TEXT NULL,
    assigned_account TEXT NULL,
    assigned_account_key TEXT NULL,
    worker_key TEXT NULL,
    assignment_generation INTEGER NOT NULL DEFAULT 0,
    failover_count INTEGER NOT NULL DEFAULT 0,
    last_error_code TEXT NULL,
    last_failed_account_key TEXT NULL,
    retry_reason TEXT NULL,
    result_path TEXT NULL,
    row_count INTEGER NOT NULL DEFAULT 0,
    export_json TEXT NULL,
    error_json TEXT NULL,
    credential_scope TEXT NULL,
    runtime_auth_required INTEGER NOT NULL DEFAULT 0,
    expected_user_email TEXT NULL,
    account_route TEXT NOT NULL DEFAULT 'shared_pool',
    requested_account_id TEXT NULL,
    requested_account_key TEXT NULL,
    session_id TEXT NULL,
    jwt TEXT NULL,
    execution_owner TEXT NULL,
    heartbeat_at TEXT NULL,
    lease_expires_at TEXT NULL,
    remote_task_id TEXT NULL,
    progress_stage TEXT NOT NULL DEFAULT 'queued',
    progress_at TEXT NULL,
    progress_sequence INTEGER NOT NULL DEFAULT 0
))";

// At most one success event per job, since job_id is unique. The event's id is the cursor the
// collection feed pages by.
constexpr std::string_view CREATE_COLLECTION_SUCCESS_EVENTS =
    R"(CREATE TABLE IF NOT EXISTS seller_sprite_collection_success_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id TEXT NOT NULL UNIQUE,
    succeeded_at TEXT NOT NULL,
    FOREIGN KEY (job_id) REFERENCES seller_sprite_task_queue(job_id) ON DELETE CASCADE
))";

// One tool-run record per job, keyed by job_id.
constexpr std::string_view CREATE_MCP_RUNS = R"(CREATE TABLE IF NOT EXISTS seller_sprite_mcp_runs (
    job_id TEXT NOT NULL PRIMARY KEY,
    user_email TEXT NOT NULL,
    scenario TEXT NOT NULL,
    mode TEXT NOT NULL,
    params_json TEXT NOT NULL,
    result_state TEXT NOT NULL,
    result_row_count INTEGER NOT NULL DEFAULT 0,
    result_export_format TEXT NULL,
    result_export_filename TEXT NULL,
    result_export_job_id TEXT NULL,
    error_json TEXT NULL,
    created_at TEXT NOT NULL,
    started_at TEXT NULL,
    finished_at TEXT NULL,
    updated_at TEXT NOT NULL
))";

// Indexed below by created_at alone and by created_at paired with job, account and event type.
constexpr std::string_view CREATE_ACCOUNT_EVENTS =
    R"(CREATE TABLE IF NOT EXISTS seller_sprite_account_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at TEXT NOT NULL,
    event_type TEXT NOT NULL,
    account_key TEXT NULL,
    account_name TEXT NULL,
    masked_username TEXT NULL,
    job_id TEXT NULL,
    worker_key TEXT NULL,
    assignment_generation INTEGER NULL,
    execution_mode TEXT NULL,
    login_stage TEXT NULL,
    error_code TEXT NULL,
    error_summary TEXT NULL,
    replacement_account_key TEXT NULL,
    duration_ms INTEGER NULL,
    failover_count INTEGER NULL,
    next_action TEXT NULL,
    metadata_json TEXT NOT NULL DEFAULT '{}'
))";

// Keyed by account and credential version, so a new credential version of the same account is not
// covered by an older quarantine row.
constexpr std::string_view CREATE_ACCOUNT_QUARANTINE =
    R"(CREATE TABLE IF NOT EXISTS seller_sprite_account_quarantine (
    account_key TEXT NOT NULL,
    credential_version TEXT NOT NULL,
    reason TEXT NOT NULL,
    first_failed_at TEXT NOT NULL,
    last_failed_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    failure_count INTEGER NOT NULL DEFAULT 1,
    last_error_code TEXT NOT NULL,
    PRIMARY KEY (account_key, credential_version)
))";

// Nothing makes job and sequence unique here, so readers order by sequence and then by id.
constexpr std::string_view CREATE_PROGRESS_EVENTS =
    R"(CREATE TABLE IF NOT EXISTS seller_sprite_task_progress_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id TEXT NOT NULL,
    progress_stage TEXT NOT NULL,
    progress_at TEXT NOT NULL,
    progress_sequence INTEGER NOT NULL,
    assignment_generation INTEGER NOT NULL,
    metadata_json TEXT NOT NULL DEFAULT '{}'
))";

// One heartbeat row per execution owner.
constexpr std::string_view CREATE_RUNTIME_HEARTBEATS =
    R"(CREATE TABLE IF NOT EXISTS seller_sprite_runtime_heartbeats (
    execution_owner TEXT NOT NULL PRIMARY KEY,
    lifecycle_state TEXT NOT NULL,
    heartbeat_at TEXT NOT NULL,
    generic_workers_alive INTEGER NOT NULL DEFAULT 0,
    listing_worker_alive INTEGER NOT NULL DEFAULT 0,
    generic_available_capacity INTEGER NOT NULL DEFAULT 0,
    listing_available_capacity INTEGER NOT NULL DEFAULT 0,
    available_capacity INTEGER NOT NULL DEFAULT 0,
    standby_capacity INTEGER NOT NULL DEFAULT 0,
    last_claim_at TEXT NULL,
    last_progress_at TEXT NULL
))";

// Columns the queue table gained after its first layout, in the order they are added.
constexpr std::pair<std::string_view, std::string_view> TASK_QUEUE_ADDED_COLUMNS[] = {
    {"credential_scope", "TEXT NULL"},
    {"runtime_auth_required", "INTEGER NOT NULL DEFAULT 0"},
    {"expected_user_email", "TEXT NULL"},
    {"account_route", "TEXT NOT NULL DEFAULT 'shared_pool'"},
    {"requested_account_id", "TEXT NULL"},
    {"requested_account_key", "TEXT NULL"},
    {"session_id", "TEXT NULL"},
    {"jwt", "TEXT NULL"},
    {"execution_owner", "TEXT NULL"},
    {"heartbeat_at", "TEXT NULL"},
    {"lease_expires_at", "TEXT NULL"},
    {"remote_task_id", "TEXT NULL"},
    {"task_kind", "TEXT NOT NULL DEFAULT 'generic'"},
    {"assigned_account_key", "TEXT NULL"},
    {"assignment_generation", "INTEGER NOT NULL DEFAULT 0"},
    {"failover_count", "INTEGER NOT NULL DEFAULT 0"},
    {"last_error_code", "TEXT NULL"},
    {"last_failed_account_key", "TEXT NULL"},
    {"retry_reason", "TEXT NULL"},
    {"progress_stage", "TEXT NOT NULL DEFAULT 'queued'"},
    {"progress_at", "TEXT NULL"},
    {"progress_sequence", "INTEGER NOT NULL DEFAULT 0"},
};

// SQLite's ADD COLUMN refuses NOT NULL without a non-null default, which is why every NOT NULL
// entry in these lists carries a DEFAULT.
constexpr std::pair<std::string_view, std::string_view> MCP_RUNS_ADDED_COLUMNS[] = {
    {"result_row_count", "INTEGER NOT NULL DEFAULT 0"},
    {"result_export_format", "TEXT NULL"},
    {"result_export_filename", "TEXT NULL"},
    {"result_export_job_id", "TEXT NULL"},
    {"error_json", "TEXT NULL"},
    {"started_at", "TEXT NULL"},
    {"finished_at", "TEXT NULL"},
    // Older records get empty text; a new table declares the column without a default.
    {"updated_at", "TEXT NOT NULL DEFAULT ''"},
};

// Capacity columns the heartbeat table gained later; older rows read 0.
constexpr std::pair<std::string_view, std::string_view> HEARTBEATS_ADDED_COLUMNS[] = {
    {"generic_available_capacity", "INTEGER NOT NULL DEFAULT 0"},
    {"listing_available_capacity", "INTEGER NOT NULL DEFAULT 0"},
};

std::set<std::string> column_names(Connection& conn, std::string_view table) {
  std::set<std::string> names;
  for (const auto& row : conn.query_all("PRAGMA table_info(" + std::string(table) + ")")) {
    names.insert(as_text(row.at(1)));
  }
  return names;
}

// Existing names are read once, before any ALTER. A column already in the CREATE text is skipped,
// so a fresh file gets no additions and an older one has the missing columns appended in list
// order.
template <std::size_t N>
void add_missing_columns(Connection& conn, std::string_view table,
                         const std::pair<std::string_view, std::string_view> (&columns)[N]) {
  const auto existing = column_names(conn, table);
  for (const auto& [name, declaration] : columns) {
    if (existing.count(std::string(name)) == 0) {
      conn.exec("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(name) + " " +
                std::string(declaration));
    }
  }
}

// The error payload stored on queued jobs whose request cannot be parsed during the kind backfill.
Json migration_error_payload() {
  Json payload = Json::object();
  payload["code"] = "SELLER_SPRITE_QUEUE_MIGRATION_ERROR";
  payload["message"] = "历史任务 request_json 无法解析，不能安全迁移任务类型";
  return payload;
}

}  // namespace

namespace {

// Switching a database to the write-ahead journal needs the file to itself, and SQLite
// answers "database is locked" at once, without its busy wait, while another process holds
// it (several stores starting together on a new file). The switch waits here the same five
// seconds any other write would.
void switch_to_wal(Connection& conn) {
  // Example of the backoff: pauses of 1, 2, 4, 8, 16 and 32 ms, then 50 ms each, until the next
  // pause would pass the deadline.
  const auto deadline = std::chrono::steady_clock::now() + connect_options().busy_timeout;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    try {
      conn.exec("PRAGMA journal_mode = WAL");
      return;
    } catch (const sqlite::OperationalError& e) {
      // Any error other than SQLITE_BUSY, or a busy answer too close to the deadline, propagates
      // to the caller unchanged.
      if (e.code() != SQLITE_BUSY || std::chrono::steady_clock::now() + pause > deadline) throw;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

void _ensure_schema(const std::filesystem::path& db_path) {
  _connect(db_path, [](Connection& conn) {
    // The journal mode is switched before the transaction begins, because SQLite cannot change
    // into WAL mode inside an open transaction.
    switch_to_wal(conn);
    // Everything after this runs in one immediate transaction. A second process starting at the
    // same time waits, then finds the tables and columns already in place.
    conn.begin_immediate();
    conn.exec(CREATE_TASK_QUEUE);
    conn.exec(CREATE_COLLECTION_SUCCESS_EVENTS);
    conn.exec(
        "CREATE INDEX IF NOT EXISTS ix_seller_sprite_collection_success_events "
        "ON seller_sprite_collection_success_events (succeeded_at, id)");
    // The added columns come before the statements below that read or index them, because
    // progress_stage, task_kind and assigned_account_key may be new on an older file.
    add_missing_columns(conn, "seller_sprite_task_queue", TASK_QUEUE_ADDED_COLUMNS);
    // Derives stage and time for rows with no progress time. For example, an old succeeded row
    // gets stage finished and progress_at from finished_at, falling back to started_at or
    // created_at when that is NULL. This runs on every start and touches any row whose progress_at
    // is still NULL.
    conn.exec(
        "UPDATE seller_sprite_task_queue SET progress_stage = CASE status WHEN 'queued' THEN 'queued' "
        "WHEN 'running' THEN 'claimed' WHEN 'succeeded' THEN 'finished' WHEN 'failed' THEN 'failed' "
        "ELSE status END, progress_at = COALESCE(progress_at, finished_at, started_at, created_at) "
        "WHERE progress_at IS NULL OR progress_stage IS NULL");
    // Runs on every start and rewrites task_kind for every readable row.
    _backfill_task_kinds(conn);
    // Within one scope, an account key can hold at most one running job, and a second running row
    // with the same key fails with a constraint error. Creating the index fails if existing rows
    // already break this.
    conn.exec(
        "CREATE UNIQUE INDEX IF NOT EXISTS uq_seller_sprite_running_account "
        "ON seller_sprite_task_queue (queue_scope, assigned_account_key) "
        "WHERE status = 'running' AND assigned_account_key IS NOT NULL");
    // Claims pick the oldest queued job of a scope and check what runs there: without this
    // index each claim reads the whole table, finished jobs included.
    conn.exec(
        "CREATE INDEX IF NOT EXISTS ix_seller_sprite_task_queue_scope_status "
        "ON seller_sprite_task_queue (queue_scope, status, id)");
    conn.exec(CREATE_MCP_RUNS);
    add_missing_columns(conn, "seller_sprite_mcp_runs", MCP_RUNS_ADDED_COLUMNS);
    conn.exec(CREATE_ACCOUNT_EVENTS);
    conn.exec(
        "CREATE INDEX IF NOT EXISTS ix_seller_sprite_account_events_created_at "
        "ON seller_sprite_account_events (created_at)");
    conn.exec(
        "CREATE INDEX IF NOT EXISTS ix_seller_sprite_account_events_job_id "
        "ON seller_sprite_account_events (job_id, created_at)");
    conn.exec(
        "CREATE INDEX IF NOT EXISTS ix_seller_sprite_account_events_account_key "
        "ON seller_sprite_account_events (account_key, created_at)");
    conn.exec(
        "CREATE INDEX IF NOT EXISTS ix_seller_sprite_account_events_event_type "
        "ON seller_sprite_account_events (event_type, created_at)");
    conn.exec(CREATE_ACCOUNT_QUARANTINE);
    conn.exec(
        "CREATE INDEX IF NOT EXISTS ix_seller_sprite_account_quarantine_expires_at "
        "ON seller_sprite_account_quarantine (expires_at)");
    conn.exec(CREATE_PROGRESS_EVENTS);
    conn.exec(
        "CREATE INDEX IF NOT EXISTS ix_seller_sprite_progress_job_sequence "
        "ON seller_sprite_task_progress_events (job_id, progress_sequence)");
    conn.exec(CREATE_RUNTIME_HEARTBEATS);
    add_missing_columns(conn, "seller_sprite_runtime_heartbeats", HEARTBEATS_ADDED_COLUMNS);
    conn.exec(
        "CREATE INDEX IF NOT EXISTS ix_seller_sprite_runtime_heartbeat_at "
        "ON seller_sprite_runtime_heartbeats (heartbeat_at)");
    // The version is written last, inside the same transaction, so it is only recorded together
    // with the layout it names.
    conn.exec("PRAGMA user_version = " + std::to_string(QUEUE_SCHEMA_VERSION));
    conn.commit();
  });
}

// Sets task_kind from each row's stored request. A request whose scenario, stripped and
// ASCII-lowercased, equals listing-analysis gets the listing kind, and any other readable request
// gets generic. Example: " Listing-Analysis " yields listing, while a missing or falsy scenario
// yields generic.
void _backfill_task_kinds(Connection& conn) {
  const auto rows = conn.query_all("SELECT id, status, request_json FROM seller_sprite_task_queue");
  for (const auto& row : rows) {
    const std::int64_t id = int_or_zero(row["id"]);
    Json request;
    bool parsed = false;
    try {
      // Only a ValueError from parsing is caught. A parsed value that is not an object is treated
      // the same as unparsable text.
      request = parse_stored_json(as_text(row["request_json"]));
      parsed = request.is_object();
    } catch (const ValueError&) {
      parsed = false;
    }
    if (!parsed) {
      // Unreadable queued jobs are failed so no worker claims them. Unreadable jobs in other
      // states keep whatever kind they already have.
      if (as_text(row["status"]) == "queued") {
        conn.run(
            "UPDATE seller_sprite_task_queue SET status = 'failed', finished_at = ?, error_json = ?, "
            "session_id = NULL, jwt = NULL WHERE id = ?",
            _now_iso(), stored_json(migration_error_payload()), id);
      }
      continue;
    }
    const Json* scenario = find_member(request, "scenario");
    const std::string text = scenario != nullptr && truthy(*scenario) ? text_form(*scenario) : std::string();
    const std::string_view kind =
        ascii_lower(strip(text)) == "listing-analysis" ? TASK_KIND_LISTING_ANALYSIS : TASK_KIND_GENERIC;
    conn.run("UPDATE seller_sprite_task_queue SET task_kind = ? WHERE id = ?", kind, id);
  }
}

}  // namespace tessaro::jobhopper::detail
