// Creating and migrating the queue database.

#include "fixture.h"

#include "tessaro/common/errors.h"
#include "tessaro/seller_sprite/config.h"

#include <sys/stat.h>

#include <set>

namespace tessaro::jobhopper::testing {
namespace {

class SchemaTest : public QueueTest {
 protected:
  // Excludes SQLite's own objects, such as the sqlite_sequence table that AUTOINCREMENT creates,
  // so only the store's layout is compared.
  std::set<std::string> names(const char* type) {
    std::set<std::string> found;
    for (const auto& row : query(std::string("SELECT name FROM sqlite_master WHERE type = '") + type +
                                 "' AND name NOT LIKE 'sqlite_%'")) {
      found.insert(row.text("name").value());
    }
    return found;
  }
  // table_info returns columns in declaration order, so a position in this vector is a column's
  // position in the table.
  std::vector<std::string> columns(const char* table) {
    std::vector<std::string> found;
    for (const auto& row : query(std::string("PRAGMA table_info(") + table + ")"))
      found.push_back(row.text("name").value());
    return found;
  }
  std::int64_t user_version() { return query("PRAGMA user_version").at(0).integer("user_version"); }
  // Lists every queue row in id order, each value followed by '|', so any changed value, added row
  // or removed row changes the string.
  std::string dump() {
    std::string text;
    for (const auto& row : query("SELECT * FROM seller_sprite_task_queue ORDER BY id")) {
      for (std::size_t i = 0; i < row.size(); ++i) text += detail::as_text(row.at(i)) + "|";
      text += "\n";
    }
    return text;
  }
};

TEST_F(SchemaTest, ANewFileGetsTheWholeLayoutPrivately) {
  // Neither directory exists yet, so opening the store must create both parent directories.
  db_ = dir_ / "nested" / "deeper" / "queue.sqlite3";
  store();
  EXPECT_EQ(names("table"),
            (std::set<std::string>{"seller_sprite_task_queue", "seller_sprite_collection_success_events",
                                   "seller_sprite_mcp_runs", "seller_sprite_account_events",
                                   "seller_sprite_account_quarantine", "seller_sprite_task_progress_events",
                                   "seller_sprite_runtime_heartbeats"}));
  EXPECT_EQ(names("index"),
            (std::set<std::string>{
                "ix_seller_sprite_collection_success_events", "uq_seller_sprite_running_account",
                "ix_seller_sprite_account_events_created_at", "ix_seller_sprite_account_events_job_id",
                "ix_seller_sprite_account_events_account_key", "ix_seller_sprite_account_events_event_type",
                "ix_seller_sprite_account_quarantine_expires_at", "ix_seller_sprite_progress_job_sequence",
                "ix_seller_sprite_runtime_heartbeat_at", "ix_seller_sprite_task_queue_scope_status"}));
  EXPECT_EQ(columns("seller_sprite_task_queue").size(), 37u);
  EXPECT_EQ(user_version(), 8);
  EXPECT_EQ(query("PRAGMA journal_mode").at(0).text("journal_mode"), "wal");
  struct stat info {};
  ASSERT_EQ(::stat(db_.c_str(), &info), 0);
  // The mask keeps only the permission bits, because st_mode also carries the file type.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  for (const auto& d : {dir_ / "nested", dir_ / "nested" / "deeper"}) {
    ASSERT_EQ(::stat(d.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
}

TEST_F(SchemaTest, ConstructingAgainChangesNothing) {
  enqueue("g");
  enqueue("l", "S", "listing-analysis");
  claim_generic("k1");
  const std::string before = dump();
  // Sets a version newer than the current one; reopening must bring it back to 8 without touching
  // any row.
  exec("PRAGMA user_version = 9");
  SellerSpriteJobHopper again(db_);
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(user_version(), 8);
}

TEST_F(SchemaTest, WithoutAPathTheHostDefaultIsUsed) {
  host::set_queue_db_path_override(dir_ / "default" / "q.sqlite3");
  SellerSpriteJobHopper from_default(std::nullopt);
  SellerSpriteJobHopper from_empty(fs::path{});
  // The override is cleared before db_path is read, so the path the store reports was fixed when
  // it was constructed.
  host::set_queue_db_path_override(std::nullopt);
  EXPECT_EQ(from_default.db_path(), dir_ / "default" / "q.sqlite3");
  EXPECT_EQ(from_empty.db_path(), from_default.db_path());
  EXPECT_TRUE(fs::exists(dir_ / "default" / "q.sqlite3"));
}

// The first layout of the queue, before any of the later columns and tables.
void create_old_layout(const fs::path& db) {
  // Builds a version 3 file with three tables and eight queue rows, each row a case the migration
  // must handle.
  sqlite::with_connection(db, [](sqlite::Connection& conn) {
    conn.exec(R"(
      CREATE TABLE seller_sprite_task_queue (
        id INTEGER PRIMARY KEY AUTOINCREMENT, job_id TEXT NOT NULL UNIQUE, queue_scope TEXT NOT NULL,
        status TEXT NOT NULL, request_json TEXT NOT NULL, root_dir TEXT NOT NULL, created_at TEXT NOT NULL,
        started_at TEXT NULL, finished_at TEXT NULL, assigned_account TEXT NULL, worker_key TEXT NULL,
        result_path TEXT NULL, row_count INTEGER NOT NULL DEFAULT 0, export_json TEXT NULL, error_json TEXT NULL);
      CREATE TABLE seller_sprite_mcp_runs (
        job_id TEXT NOT NULL PRIMARY KEY, user_email TEXT NOT NULL, scenario TEXT NOT NULL, mode TEXT NOT NULL,
        params_json TEXT NOT NULL, result_state TEXT NOT NULL, created_at TEXT NOT NULL);
      CREATE TABLE seller_sprite_runtime_heartbeats (
        execution_owner TEXT NOT NULL PRIMARY KEY, lifecycle_state TEXT NOT NULL, heartbeat_at TEXT NOT NULL,
        generic_workers_alive INTEGER NOT NULL DEFAULT 0, listing_worker_alive INTEGER NOT NULL DEFAULT 0,
        available_capacity INTEGER NOT NULL DEFAULT 0, standby_capacity INTEGER NOT NULL DEFAULT 0,
        last_claim_at TEXT NULL, last_progress_at TEXT NULL);
      PRAGMA user_version = 3;
    )");
    // The five placeholders are job_id, status, request_json, started_at and finished_at, in that
    // order; nullptr binds NULL.
    const char* insert =
        "INSERT INTO seller_sprite_task_queue (job_id, queue_scope, status, request_json, root_dir, "
        "created_at, "
        "started_at, finished_at) VALUES (?, 'S', ?, ?, '/r', '2024-01-01T08:00:00+08:00', ?, ?)";
    const std::string ok = R"({"job_id": "x", "scenario": "keyword", "site": "US", "period": null})";
    conn.run(insert, "done", "succeeded", ok, "2024-01-01T09:00:00+08:00", "2024-01-01T10:00:00+08:00");
    conn.run(insert, "busy", "running", ok, "2024-01-01T09:00:00+08:00", nullptr);
    conn.run(insert, "waiting", "queued", ok, nullptr, nullptr);
    // The scenario is padded and mixed case, yet the expected kind is listing_analysis, so the
    // migration trims it and ignores case.
    conn.run(insert, "listing", "queued", R"({"scenario": "  LISTING-analysis "})", nullptr, nullptr);
    conn.run(insert, "falsy", "queued", R"({"scenario": 0})", nullptr, nullptr);
    // Unparsable JSON and a JSON array: the queued ones must end up failed, while the running one
    // stays running.
    conn.run(insert, "broken-queued", "queued", "not json", nullptr, nullptr);
    conn.run(insert, "list-queued", "queued", "[1, 2]", nullptr, nullptr);
    conn.run(insert, "broken-running", "running", "not json", "2024-01-01T09:00:00+08:00", nullptr);
    conn.run(
        "INSERT INTO seller_sprite_mcp_runs VALUES ('done', 'u@x', 'keyword', 'm', '{}', 'succeeded', 'c')");
    conn.run(
        "INSERT INTO seller_sprite_runtime_heartbeats (execution_owner, lifecycle_state, heartbeat_at) "
        "VALUES ('sched-1', 'running', 'h')");
  });
}

TEST_F(SchemaTest, AnOldDatabaseIsBroughtToTheCurrentLayout) {
  create_old_layout(db_);
  store();
  const auto queue_columns = columns("seller_sprite_task_queue");
  ASSERT_EQ(queue_columns.size(), 37u);
  // Added columns stand after the old ones, in the order they were added.
  EXPECT_EQ(queue_columns[15], "credential_scope");
  EXPECT_EQ(queue_columns[36], "progress_sequence");
  EXPECT_EQ(user_version(), 8);
  // Claims find queued jobs through the index on scope and state, old files included.
  std::vector<std::string> indexed;
  for (const auto& row : query("PRAGMA index_info(ix_seller_sprite_task_queue_scope_status)")) {
    indexed.push_back(row.text("name").value());
  }
  EXPECT_EQ(indexed, (std::vector<std::string>{"queue_scope", "status", "id"}));

  struct Expect {
    const char* job;
    const char* status;
    const char* kind;
    const char* stage;
    const char* progress_at;
  };
  // Each expected stage follows from the old status: succeeded gives finished, running gives
  // claimed, queued gives queued. progress_at takes finished_at, started_at or created_at to
  // match, and rows failed by the migration keep queued and created_at.
  const Expect rows[] = {
      {"done", "succeeded", "generic", "finished", "2024-01-01T10:00:00+08:00"},
      {"busy", "running", "generic", "claimed", "2024-01-01T09:00:00+08:00"},
      {"waiting", "queued", "generic", "queued", "2024-01-01T08:00:00+08:00"},
      {"listing", "queued", "listing_analysis", "queued", "2024-01-01T08:00:00+08:00"},
      {"falsy", "queued", "generic", "queued", "2024-01-01T08:00:00+08:00"},
      {"broken-queued", "failed", "generic", "queued", "2024-01-01T08:00:00+08:00"},
      {"list-queued", "failed", "generic", "queued", "2024-01-01T08:00:00+08:00"},
      {"broken-running", "running", "generic", "claimed", "2024-01-01T09:00:00+08:00"},
  };
  for (const auto& e : rows) {
    const auto row = row_of(e.job);
    EXPECT_EQ(row.text("status"), e.status) << e.job;
    EXPECT_EQ(row.text("task_kind"), e.kind) << e.job;
    EXPECT_EQ(row.text("progress_stage"), e.stage) << e.job;
    EXPECT_EQ(row.text("progress_at"), e.progress_at) << e.job;
    EXPECT_EQ(row.text("account_route"), "shared_pool");
    EXPECT_EQ(row.integer("assignment_generation"), 0);
    EXPECT_EQ(row.integer("progress_sequence"), 0);
    EXPECT_EQ(row.integer("runtime_auth_required"), 0);
  }
  const auto broken = row_of("broken-queued");
  EXPECT_EQ(broken.text("finished_at"), NOW);
  EXPECT_EQ(
      broken.text("error_json"),
      R"({"code": "SELLER_SPRITE_QUEUE_MIGRATION_ERROR", "message": "历史任务 request_json 无法解析，不能安全迁移任务类型"})");
  // The migration writes no progress events, which is why every progress_sequence above starts at
  // 0.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM seller_sprite_task_progress_events"), 0);

  const auto run = query("SELECT * FROM seller_sprite_mcp_runs").at(0);
  // Columns added to the other tables take their defaults: empty text and zero.
  EXPECT_EQ(run.text("updated_at"), "");
  EXPECT_EQ(run.integer("result_row_count"), 0);
  const auto heartbeat = query("SELECT * FROM seller_sprite_runtime_heartbeats").at(0);
  EXPECT_EQ(heartbeat.integer("generic_available_capacity"), 0);

  // A migrated table serves like a new one.
  EXPECT_EQ(store().get_status("waiting")["position"], 1);
  // The old running rows have no account key: they hold back per-account claims until they end.
  EXPECT_FALSE(store().claim_next_generic_for_account(
      {.queue_scope = "S", .account_key = "k1", .assigned_account = "n", .worker_key = "w"}));
  // Failing both running rows lifts the block. The claim then takes "waiting", the lowest-id
  // generic queued row; "listing" has the listing_analysis kind and "falsy" comes later by id.
  exec("UPDATE seller_sprite_task_queue SET status = 'failed' WHERE status = 'running'");
  EXPECT_EQ(claim_generic("k1")["job_id"], "waiting");
}

TEST_F(SchemaTest, AStoredKindThatDisagreesWithTheRequestIsRederived) {
  enqueue("g");
  // The stored kind disagrees with the request; reopening must derive it again from the request.
  exec("UPDATE seller_sprite_task_queue SET task_kind = 'listing_analysis'");
  SellerSpriteJobHopper again(db_);
  EXPECT_EQ(row_of("g").text("task_kind"), "generic");
}

TEST_F(SchemaTest, TwoRunningRowsOnOneAccountStopTheMigrationWhole) {
  create_old_layout(db_);
  // Both old running rows, "busy" and "broken-running", get account key k1, so the migration meets
  // two running rows on one account.
  exec(
      "ALTER TABLE seller_sprite_task_queue ADD COLUMN assigned_account_key TEXT NULL; "
      "UPDATE seller_sprite_task_queue SET assigned_account_key = 'k1' WHERE status = 'running'");
  EXPECT_THROW(store(), sqlite::IntegrityError);
  // 15 old columns plus the one added by hand: the migration left no column behind. The version,
  // the row states and the missing events table below show the same.
  EXPECT_EQ(columns("seller_sprite_task_queue").size(), 16u);
  EXPECT_EQ(user_version(), 3);
  EXPECT_EQ(row_of("broken-queued").text("status"), "queued");
  EXPECT_EQ(names("table").count("seller_sprite_task_progress_events"), 0u);
}

}  // namespace
}  // namespace tessaro::jobhopper::testing
