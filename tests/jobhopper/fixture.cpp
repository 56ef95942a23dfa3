/*
 * Provides the shared setup of the queue tests: default scenario requests, a clock pinned to one
 * instant, a database path inside a temporary directory, and a job store created lazily on that
 * path. Helpers either go through the store (enqueue, claim, events) or open their own connection
 * on the same file to read and write rows directly. Tests mix the two kinds freely, so every
 * helper opens the file by path rather than holding its own connection. Teardown drops the store
 * and clears the shared connection cache before the temporary directory is removed.
 */
#include "fixture.h"

namespace tessaro::jobhopper::testing {

// Every request is for site US and period 2025-02, with a one-key params record. Tests that need
// other values overwrite the members afterwards.
SellerSpriteScenarioRequest make_request(const std::string& job_id, const std::string& scenario) {
  SellerSpriteScenarioRequest request;
  request.job_id = job_id;
  request.scenario = scenario;
  request.site = "US";
  request.period = "2025-02";
  request.params = Json::object();
  request.params["keyword"] = "蓝牙耳机";
  return request;
}

// Members are built in declaration order, so the Asia/Shanghai zone is in force before the clock
// is set. 02:11:12 UTC is 10:11:12 at +08:00, which is the NOW text that times are written as.
QueueTest::QueueTest() : clock_(utc(2025, 3, 4, 2, 11, 12)) {}

// The store goes first and the connection cache is cleared next. Member destruction, which removes
// the temporary directory, only runs after this body, so no cached connection still points at the
// deleted file.
QueueTest::~QueueTest() {
  store_.reset();
  sqlite::clear_connection_cache();
}

// Later calls in the same test reuse this one store. A test can therefore touch the file before
// the first call.
SellerSpriteJobHopper& QueueTest::store() {
  if (!store_) store_ = std::make_unique<SellerSpriteJobHopper>(db_);
  return *store_;
}

// Every job enqueued here gets root directory /data/jobs.
Json QueueTest::enqueue(const std::string& job_id, const std::string& scope, const std::string& scenario) {
  return store().enqueue(
      {.request = make_request(job_id, scenario), .queue_scope = scope, .root_dir = "/data/jobs"});
}

Json QueueTest::enqueue_user_bound(const std::string& job_id, const std::string& account_id,
                                   const std::string& account_key, const std::string& scope,
                                   const std::string& email) {
  // Pins the job to one account through the user_binding route and records the user email the run
  // expects.
  return store().enqueue({.request = make_request(job_id),
                          .queue_scope = scope,
                          .root_dir = "/data/jobs",
                          .expected_user_email = email,
                          .account_route = "user_binding",
                          .requested_account_id = account_id,
                          .requested_account_key = account_key});
}

Json QueueTest::claim_generic(const std::string& account_key, const std::string& scope) {
  // Claims the next generic job of the scope once, using names derived from the key: account
  // "name-k1" and worker "w-k1" for k1. Owner is always owner-1.
  auto claimed = store().claim_next_generic_for_account({.queue_scope = scope,
                                                         .account_key = account_key,
                                                         .assigned_account = "name-" + account_key,
                                                         .worker_key = "w-" + account_key,
                                                         .execution_owner = "owner-1"});
  // An empty result is turned into an exception, so callers can index the claimed record without
  // checking it.
  if (!claimed) throw std::runtime_error("nothing claimed for " + account_key);
  return *claimed;
}

std::vector<sqlite::Row> QueueTest::query(const std::string& sql) {
  // Uses a separate connection on the same file, so it sees what the store has committed.
  return sqlite::with_connection(db_, [&](sqlite::Connection& conn) { return conn.query_all(sql); });
}

sqlite::Row QueueTest::row_of(const std::string& job_id) {
  auto rows = sqlite::with_connection(db_, [&](sqlite::Connection& conn) {
    return conn.query_all("SELECT * FROM seller_sprite_task_queue WHERE job_id = ?", job_id);
  });
  // Zero rows or duplicate rows both throw, so a test never reads some other job's row by mistake.
  if (rows.size() != 1) throw std::runtime_error("no row for " + job_id);
  return rows.front();
}

void QueueTest::exec(const std::string& sql) {
  sqlite::with_connection(db_, [&](sqlite::Connection& conn) { conn.exec(sql); });
}

std::int64_t QueueTest::count(const std::string& sql) {
  // The SQL must name its single number `n`, as in "SELECT COUNT(*) AS n ...".
  return sqlite::with_connection(
      db_, [&](sqlite::Connection& conn) { return conn.query_one(sql).value().integer("n"); });
}

std::vector<Json> QueueTest::events(const std::string& job_id) {
  // Returns the store's progress events for one job only.
  return store().list_task_progress_events({.job_id = job_id});
}

}  // namespace tessaro::jobhopper::testing
