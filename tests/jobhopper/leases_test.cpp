// Lease renewal, the accounts running jobs hold, and the requeue of running jobs.

#include "fixture.h"

#include "tessaro/common/errors.h"

namespace tessaro::jobhopper::testing {
namespace {

// Every job started through these helpers is claimed by owner-1 with a 60 s lease. At NOW,
// 10:11:12, a fresh lease therefore reads 10:12:12.
class LeaseTest : public QueueTest {
 protected:
  // Enqueues `job_id` and claims it at once on `account_key` for owner-1 (scope S).
  Json running(const std::string& job_id, const std::string& account_key) {
    // claim_generic takes the next queued job of scope S. So `job_id` is the job claimed only
    // while nothing else in S is still queued.
    enqueue(job_id);
    return claim_generic(account_key);
  }
  // Returns the lease as stored text, or empty when the column is NULL. EXPECT_FALSE on the result
  // checks that a lease was cleared.
  std::optional<std::string> lease_of(const std::string& job_id) {
    return row_of(job_id).text("lease_expires_at");
  }
  std::optional<std::string> heartbeat_of(const std::string& job_id) {
    return row_of(job_id).text("heartbeat_at");
  }
  // Account key and generation are taken as Json so that cases can pass text, fractions or null in
  // their place.
  Json attempt(const std::string& job_id, const Json& account_key, const Json& generation) {
    return Json{{"job_id", job_id}, {"account_key", account_key}, {"assignment_generation", generation}};
  }
};

// 30 seconds after the fixture's NOW.
constexpr const char* LATER = "2025-03-04T10:11:42+08:00";
// The UTC instant that the Asia/Shanghai zone prints as LATER.
const clock::TimePoint LATER_INSTANT = utc(2025, 3, 4, 2, 11, 42);

// ---- renewal ------------------------------------------------------------------------------

TEST_F(LeaseTest, OwnerWideRenewalTouchesOnlyTheOwnersRunningJobs) {
  running("mine-1", "k1");
  running("mine-2", "k2");
  enqueue("other");
  // "other" is running under owner-2, so its lease keeps the claim-time value 10:12:12.
  ASSERT_TRUE(store().claim_next_generic_for_account({.queue_scope = "S",
                                                      .account_key = "k3",
                                                      .assigned_account = "a",
                                                      .worker_key = "w",
                                                      .execution_owner = "owner-2"}));
  running("done", "k4");
  // "done" has ended, and an ended row holds no lease.
  ASSERT_TRUE(store().finish_task_if_current({.job_id = "done",
                                              .account_key = "k4",
                                              .assignment_generation = 1,
                                              .result_path = "/r",
                                              .row_count = 0,
                                              .export_payload = nullptr}));
  enqueue("waiting");
  // "waiting" carries owner-1 but is still queued. A matching owner alone does not make a row
  // renewable.
  exec("UPDATE seller_sprite_task_queue SET execution_owner = 'owner-1' WHERE job_id = 'waiting'");

  clock::ScopedClock later(LATER_INSTANT);
  // Both leases are measured from LATER: 10:11:42 + 90.5 s = 10:13:12.5, stored to the whole
  // second as 10:13:12.
  EXPECT_EQ(store().renew_execution_leases({.execution_owner = "owner-1", .lease_seconds = 90.5}), 2);
  for (const char* job : {"mine-1", "mine-2"}) {
    EXPECT_EQ(heartbeat_of(job), LATER) << job;
    EXPECT_EQ(lease_of(job), "2025-03-04T10:13:12+08:00") << job;
  }
  EXPECT_EQ(heartbeat_of("other"), NOW);
  EXPECT_EQ(lease_of("other"), "2025-03-04T10:12:12+08:00");
  EXPECT_FALSE(lease_of("done"));
  EXPECT_FALSE(lease_of("waiting"));
  // An owner with no jobs renews zero rows and does not throw.
  EXPECT_EQ(store().renew_execution_leases({.execution_owner = "nobody", .lease_seconds = 60}), 0);
  // Nothing but the lease moves: no progress event, no status change.
  EXPECT_EQ(events("mine-1").size(), 1u);
  EXPECT_EQ(row_of("mine-1").text("status"), "running");
}

TEST_F(LeaseTest, ALeaseOfZeroOrLessLastsOneHundredthOfASecond) {
  running("job-1", "k1");
  // 0 and -30 become 0.01 s, and 10:11:12.01 prints as NOW. 0.004 s also ends inside that second.
  // 1.999 s ends at 10:11:13.999, which prints as 10:11:13, so fractions are cut, not rounded.
  const std::pair<double, const char*> cases[] = {
      {0, NOW}, {-30, NOW}, {0.004, NOW}, {1.999, "2025-03-04T10:11:13+08:00"}};
  for (const auto& [seconds, expiry] : cases) {
    EXPECT_EQ(store().renew_execution_leases({.execution_owner = "owner-1", .lease_seconds = seconds}), 1);
    EXPECT_EQ(lease_of("job-1"), expiry) << seconds;
  }
  // In the last hundredth of a second the expiry is the next second.
  clock::ScopedClock edge(utc(2025, 3, 4, 2, 11, 12, 995000));
  EXPECT_EQ(store().renew_active_execution_leases(
                {.execution_owner = "owner-1", .attempts = {attempt("job-1", "k1", 1)}, .lease_seconds = -1}),
            1);
  EXPECT_EQ(lease_of("job-1"), "2025-03-04T10:11:13+08:00");
}

TEST_F(LeaseTest, EachAttemptIsRenewedOnlyWhileItHoldsItsJob) {
  running("held", "k1");
  running("moved", "k2");
  // "moved" leaves k2 at generation 1 for k9. The last renewal in this test shows the new attempt
  // is at generation 2.
  ASSERT_EQ(store()
                .reassign_task_for_failover({.job_id = "moved",
                                             .current_account_key = "k2",
                                             .current_generation = 1,
                                             .replacement_account_key = "k9",
                                             .replacement_account = "n9",
                                             .worker_key = "w9",
                                             .error_code = "LOCKED",
                                             .retry_reason = "failover"})
                .outcome,
            "reassigned");
  running("ended", "k3");
  // "ended" fails as the current attempt, so it is no longer running.
  ASSERT_TRUE(store().fail_task_if_current({.job_id = "ended",
                                            .account_key = "k3",
                                            .assignment_generation = 1,
                                            .error_payload = {{"code", "X"}}}));
  running("requeued", "k4");
  // A lease at 10:00:00 has lapsed at NOW, 10:11:12, so recovery requeues "requeued".
  exec(
      "UPDATE seller_sprite_task_queue SET lease_expires_at = '2025-03-04T10:00:00+08:00' WHERE job_id = "
      "'requeued'");
  ASSERT_EQ(store().recover_expired_running_tasks(), 1);

  struct Case {
    const char* name;
    Json attempt;
    std::int64_t renewed;
  };
  // The generation is converted before matching: text "1" and 1.9 both give 1, and empty text
  // gives 0, which misses generation 1. Extra keys such as worker_key take no part in the match.
  const Case cases[] = {
      {"the current attempt", attempt("held", "k1", 1), 1},
      {"generation as text", attempt("held", "k1", "1"), 1},
      {"generation 1.9 reads as 1", attempt("held", "k1", 1.9), 1},
      {"other keys are ignored",
       Json{{"job_id", "held"},
            {"account_key", "k1"},
            {"assignment_generation", 1},
            {"worker_key", "elsewhere"}},
       1},
      {"the old generation of a requeued job", attempt("requeued", "k4", 1), 0},
      {"the old account after a failover", attempt("moved", "k2", 1), 0},
      {"an ended job", attempt("ended", "k3", 1), 0},
      {"a job id that does not exist", attempt("nope", "k1", 1), 0},
      {"no job id", Json{{"account_key", "k1"}, {"assignment_generation", 1}}, 0},
      {"an empty job id", attempt("", "k1", 1), 0},
      {"a null account key", attempt("held", nullptr, 1), 0},
      {"an empty generation means 0", attempt("held", "k1", ""), 0},
  };
  // Each case is first tried alone and then collected for one combined call. Four cases renew, so
  // `expected` ends at 4.
  std::vector<Json> attempts;
  std::int64_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store().renew_active_execution_leases(
                  {.execution_owner = "owner-1", .attempts = {c.attempt}, .lease_seconds = 60}),
              c.renewed);
    attempts.push_back(c.attempt);
    expected += c.renewed;
  }
  // The single calls above ran at NOW, so only the combined call can move a heartbeat to LATER.
  clock::ScopedClock later(LATER_INSTANT);
  // All at once: the same attempt listed several times counts each time.
  EXPECT_EQ(store().renew_active_execution_leases(
                {.execution_owner = "owner-1", .attempts = attempts, .lease_seconds = 60}),
            expected);
  EXPECT_EQ(heartbeat_of("held"), LATER);
  // 10:11:42 + 60 s.
  EXPECT_EQ(lease_of("held"), "2025-03-04T10:12:42+08:00");
  for (const char* untouched : {"moved", "ended", "requeued"}) {
    EXPECT_NE(heartbeat_of(untouched), LATER) << untouched;
  }
  // Renewing the old generation did not bring the requeued job back or give it a lease.
  EXPECT_EQ(row_of("requeued").text("status"), "queued");
  EXPECT_FALSE(lease_of("requeued"));
  // The owner is part of the attempt: another owner renews nothing.
  EXPECT_EQ(store().renew_active_execution_leases(
                {.execution_owner = "owner-2", .attempts = attempts, .lease_seconds = 60}),
            0);
  // The new attempt of the failed-over job renews it.
  EXPECT_EQ(store().renew_active_execution_leases(
                {.execution_owner = "owner-1", .attempts = {attempt("moved", "k9", 2)}, .lease_seconds = 60}),
            1);
  EXPECT_EQ(heartbeat_of("moved"), LATER);
}

TEST_F(LeaseTest, ABadAttemptRenewsNothingOfItsCall) {
  running("job-1", "k1");
  clock::ScopedClock later(LATER_INSTANT);
  // Conversion fails on the second attempt, inside the transaction: the first is undone.
  EXPECT_THROW(store().renew_active_execution_leases(
                   {.execution_owner = "owner-1",
                    .attempts = {attempt("job-1", "k1", 1), attempt("job-1", "k1", "first")},
                    .lease_seconds = 60}),
               ValueError);
  // Not a record: refused before the database is touched.
  EXPECT_THROW(store().renew_active_execution_leases({.execution_owner = "owner-1",
                                                      .attempts = {attempt("job-1", "k1", 1), Json::array()},
                                                      .lease_seconds = 60}),
               TypeError);
  // An owner text made of the single byte 0xff is refused with a ValueError as well.
  EXPECT_THROW(store().renew_execution_leases({.execution_owner = "\xff", .lease_seconds = 60}), ValueError);
  // Still NOW: had any of the three calls committed, the valid first attempt would have moved it
  // to LATER.
  EXPECT_EQ(heartbeat_of("job-1"), NOW);
}

TEST_F(LeaseTest, AnEmptyAttemptListNeverOpensTheDatabase) {
  // store() runs first, so any setup it does is finished before the file is replaced.
  store();
  // Clearing the cache means no open connection survives that could hide the broken path.
  sqlite::clear_connection_cache();
  fs::remove(db_);
  fs::create_directory(db_);  // any open of the file would now fail
  // Returns 0 with the path unusable. The next call, which does have an attempt, proves that any
  // open would have thrown.
  EXPECT_EQ(
      store().renew_active_execution_leases({.execution_owner = "o", .attempts = {}, .lease_seconds = 60}),
      0);
  EXPECT_THROW(store().renew_active_execution_leases(
                   {.execution_owner = "o", .attempts = {attempt("j", "k", 1)}, .lease_seconds = 60}),
               sqlite::DatabaseError);
}

TEST_F(LeaseTest, RunningAccountKeysOfOneScope) {
  // An empty queue gives an empty set, not an error.
  EXPECT_TRUE(store().running_account_keys({.queue_scope = "S"}).empty());
  running("a", "k1");
  running("b", "k2");
  for (const char* job : {"no-key", "empty-key", "waiting"}) enqueue(job);
  enqueue("other-scope", "T");
  // "no-key" is running but was never claimed, so its account key is still NULL.
  exec("UPDATE seller_sprite_task_queue SET status = 'running' WHERE job_id = 'no-key'");
  // A running row whose key is empty text is left out as well.
  exec(
      "UPDATE seller_sprite_task_queue SET status = 'running', assigned_account_key = '' WHERE job_id = "
      "'empty-key'");
  // A queued row that holds a key is not counted.
  exec("UPDATE seller_sprite_task_queue SET assigned_account_key = 'k7' WHERE job_id = 'waiting'");
  // k3 runs in scope T, so it shows up only for T.
  exec(
      "UPDATE seller_sprite_task_queue SET status = 'running', assigned_account_key = 'k3' "
      "WHERE job_id = 'other-scope'");
  // Only running rows of the asked scope with a non-empty key are counted, returned as a set of
  // distinct keys.
  EXPECT_EQ(store().running_account_keys({.queue_scope = "S"}), (std::set<std::string>{"k1", "k2"}));
  EXPECT_EQ(store().running_account_keys({.queue_scope = "T"}), (std::set<std::string>{"k3"}));
  EXPECT_TRUE(store().running_account_keys({.queue_scope = "U"}).empty());
}

// ---- requeue ------------------------------------------------------------------------------

class RequeueTest : public LeaseTest {};

TEST_F(RequeueTest, ARequeueStartsTheJobOverAndKeepsItsHistory) {
  store().enqueue_owned_mcp_run({.request = make_request("job-1"),
                                 .queue_scope = "S",
                                 .root_dir = "/r",
                                 .user_email = "u@example.com"});
  const Json claimed = claim_generic("k1");
  // The tool run is marked running, so the release has a run to send back to queued.
  store().mark_mcp_run_running("job-1");
  // Gives every column a value, so each one can be checked as either cleared or kept. The UPDATE
  // has no WHERE clause, which is fine because job-1 is the only row.
  exec(
      "UPDATE seller_sprite_task_queue SET remote_task_id = 'remote-7', failover_count = 2, "
      "last_error_code = 'LOCKED', last_failed_account_key = 'k0', error_json = '{}', finished_at = 'x', "
      "credential_scope = 'scope', runtime_auth_required = 1, session_id = 'sid', jwt = 'token', "
      "result_path = '/old', row_count = 4");
  exec("UPDATE seller_sprite_mcp_runs SET finished_at = 'x', error_json = '{}'");
  const auto before = row_of("job-1");

  clock::ScopedClock later(LATER_INSTANT);
  // Release works by owner, and its count is the number of jobs requeued.
  EXPECT_EQ(store().release_running_tasks({.execution_owner = "owner-1"}), 1);
  const auto row = row_of("job-1");
  EXPECT_EQ(row.text("status"), "queued");
  for (const char* cleared : {"started_at", "finished_at", "assigned_account", "assigned_account_key",
                              "worker_key", "last_error_code", "last_failed_account_key", "error_json",
                              "execution_owner", "heartbeat_at", "lease_expires_at"}) {
    EXPECT_TRUE(row.is_null(cleared)) << cleared;
  }
  // Generation and progress sequence each rise by exactly one.
  EXPECT_EQ(row.integer("assignment_generation"), before.integer("assignment_generation") + 1);
  EXPECT_EQ(row.integer("progress_sequence"), before.integer("progress_sequence") + 1);
  // service_restart marks a release, where lapsed leases give lease_expired and resets give
  // manual_requeue.
  EXPECT_EQ(row.text("retry_reason"), "service_restart");
  EXPECT_EQ(row.text("progress_stage"), "queued");
  EXPECT_EQ(row.text("progress_at"), LATER);
  for (const char* kept :
       {"job_id", "queue_scope", "task_kind", "request_json", "root_dir", "created_at", "remote_task_id",
        "result_path", "account_route", "credential_scope", "session_id", "jwt", "expected_user_email"}) {
    EXPECT_EQ(row.text(kept), before.text(kept)) << kept;
  }
  for (const char* kept : {"id", "failover_count", "row_count", "runtime_auth_required"}) {
    EXPECT_EQ(row.integer(kept), before.integer(kept)) << kept;
  }
  // The job's tool run also goes back to queued, with its start, finish and error cleared.
  const auto run = query("SELECT * FROM seller_sprite_mcp_runs").at(0);
  EXPECT_EQ(run.text("result_state"), "queued");
  for (const char* cleared : {"started_at", "finished_at", "error_json"}) EXPECT_TRUE(run.is_null(cleared));
  EXPECT_EQ(run.text("updated_at"), LATER);
  // The requeue appends a queued event whose sequence and generation match the row.
  const Json last = events("job-1").back();
  EXPECT_EQ(last["stage"], "queued");
  EXPECT_EQ(last["progress_at"], LATER);
  EXPECT_EQ(last["sequence"], row.integer("progress_sequence"));
  EXPECT_EQ(last["assignment_generation"], row.integer("assignment_generation"));
  EXPECT_EQ(last["metadata"], (Json{{"outcome", "queued"}}));
  // job-1 is the only queued job, so it is first in line.
  EXPECT_EQ(store().get_status("job-1")["position"], 1);

  // The old attempt has lost the job: its writes all match nothing.
  const auto generation = claimed["assignment_generation"].get<std::int64_t>();
  EXPECT_FALSE(store().finish_task_if_current({.job_id = "job-1",
                                               .account_key = "k1",
                                               .assignment_generation = generation,
                                               .result_path = "/r",
                                               .row_count = 1,
                                               .export_payload = nullptr}));
  EXPECT_FALSE(store().update_task_progress({.job_id = "job-1",
                                             .account_key = "k1",
                                             .assignment_generation = generation,
                                             .execution_owner = "owner-1",
                                             .stage = "processing"}));
  EXPECT_FALSE(store().save_listing_analysis_task_id({.job_id = "job-1",
                                                      .task_id = "t",
                                                      .execution_owner = "owner-1",
                                                      .assignment_generation = generation}));
  // The next claim runs it again under a newer generation.
  const Json again = claim_generic("k2");
  EXPECT_EQ(again["job_id"], "job-1");
  // The claim set generation 1, the requeue raised it to 2, and this claim raises it to 3, which
  // is generation + 2.
  EXPECT_EQ(again["assignment_generation"], generation + 2);
}

TEST_F(RequeueTest, LapsedLeasesAreJudgedAsInstants) {
  struct Case {
    const char* job;
    const char* owner;  // nullptr: NULL
    const char* lease;  // nullptr: NULL
    bool requeued;
  };
  // NOW is 02:11:12Z. A lease equal to now counts as lapsed. "live-utc" 02:11:13Z is one second
  // ahead, "lapsed-tokyo" 11:00+09:00 is 02:00Z, and "live-new-york" 21:12-05:00 the previous
  // evening is 02:12Z. A missing owner, a missing lease or unreadable lease text each requeue the
  // job.
  const Case cases[] = {
      {"live", "o", "2025-03-04T10:12:12+08:00", false},
      {"expires-now", "o", NOW, true},
      {"expires-next-second", "o", "2025-03-04T10:11:13+08:00", false},
      {"lapsed", "o", "2025-03-04T10:11:11+08:00", true},
      // Written under other offsets: text order would judge both of these wrongly.
      {"live-utc", "o", "2025-03-04T02:11:13+00:00", false},
      {"lapsed-tokyo", "o", "2025-03-04T11:00:00+09:00", true},
      {"live-new-york", "o", "2025-03-03T21:12:00-05:00", false},
      {"no-owner", nullptr, "2025-03-05T00:00:00+08:00", true},
      {"no-lease", "o", nullptr, true},
      {"unreadable-lease", "o", "soon", true},
  };
  int key = 0;
  for (const auto& c : cases) {
    running(c.job, "k" + std::to_string(++key));
    // A null pointer in the case is written as an SQL NULL; any other value is written as a quoted
    // literal.
    exec(std::string("UPDATE seller_sprite_task_queue SET execution_owner = ") +
         (c.owner ? std::string("'") + c.owner + "'" : "NULL") + ", lease_expires_at = " +
         (c.lease ? std::string("'") + c.lease + "'" : "NULL") + " WHERE job_id = '" + c.job + "'");
  }
  // Jobs that are not running are never touched, whatever their lease.
  enqueue("queued");
  exec(
      "UPDATE seller_sprite_task_queue SET lease_expires_at = '2000-01-01T00:00:00+08:00' WHERE job_id = "
      "'queued'");
  int expected = 0;
  // Six of the ten cases requeue.
  for (const auto& c : cases) expected += c.requeued ? 1 : 0;
  EXPECT_EQ(store().recover_expired_running_tasks(), expected);
  for (const auto& c : cases) {
    const auto row = row_of(c.job);
    EXPECT_EQ(row.text("status"), c.requeued ? "queued" : "running") << c.job;
    if (c.requeued) {
      EXPECT_EQ(row.text("retry_reason"), "lease_expired") << c.job;
    }
  }
  // Sequence 0 shows the queued job got no requeue and no event.
  EXPECT_EQ(row_of("queued").integer("progress_sequence"), 0);
  // The requeued rows are no longer running, so a second pass finds nothing.
  EXPECT_EQ(store().recover_expired_running_tasks(), 0);
}

// Schedulers in different time zones share one file: a lease one of them wrote is judged by
// another as the same instant, where text order would judge both of these wrongly.
TEST_F(RequeueTest, SchedulersInOtherTimeZonesJudgeLeasesAlike) {
  {
    ScopedTimeZone zone("America/New_York");
    running("live", "k1");  // lease 60 s, until 02:12:12Z
    EXPECT_EQ(lease_of("live"), "2025-03-03T21:12:12-05:00");
  }
  {
    ScopedTimeZone zone("Asia/Tokyo");
    running("lapsed", "k2");
    // A lease of 0 becomes 0.01 s, ending at 11:11:12.01 Tokyo time, which is 02:11:12Z.
    store().renew_active_execution_leases(
        {.execution_owner = "owner-1", .attempts = {attempt("lapsed", "k2", 1)}, .lease_seconds = 0});
    EXPECT_EQ(lease_of("lapsed"), "2025-03-04T11:11:12+09:00");
  }
  // At 02:11:30Z the "lapsed" lease is 18 s past and the "live" lease is still 42 s ahead.
  clock::ScopedClock later(utc(2025, 3, 4, 2, 11, 30));
  {
    ScopedTimeZone zone("America/New_York");  // now reads 2025-03-03T21:11:30-05:00
    EXPECT_EQ(store().recover_expired_running_tasks(), 1);
    EXPECT_EQ(row_of("lapsed").text("status"), "queued");
  }
  {
    ScopedTimeZone zone("Asia/Tokyo");  // now reads 2025-03-04T11:11:30+09:00
    EXPECT_EQ(store().recover_expired_running_tasks(), 0);
    EXPECT_EQ(row_of("live").text("status"), "running");
  }
}

TEST_F(RequeueTest, UnderUtcEveryTimeEndsInZeroOffset) {
  ScopedTimeZone zone("UTC");
  running("job-1", "k1");
  // 02:11:12Z plus 60 s, printed with a zero offset.
  EXPECT_EQ(lease_of("job-1"), "2025-03-04T02:12:12+00:00");
  clock::ScopedClock later(utc(2025, 3, 4, 2, 12, 12));
  // The clock now equals the lease exactly, and a lease equal to now has lapsed.
  EXPECT_EQ(store().recover_expired_running_tasks(), 1);
  EXPECT_EQ(row_of("job-1").text("progress_at"), "2025-03-04T02:12:12+00:00");
  EXPECT_EQ(events("job-1").back()["progress_at"], "2025-03-04T02:12:12+00:00");
}

TEST_F(RequeueTest, ReleaseTakesOnlyTheOwnersRunningJobs) {
  running("mine", "k1");
  running("theirs", "k2");
  // "theirs" now belongs to owner-2, so owner-1's release must skip it.
  exec("UPDATE seller_sprite_task_queue SET execution_owner = 'owner-2' WHERE job_id = 'theirs'");
  running("mine-done", "k3");
  ASSERT_TRUE(store().fail_task_if_current({.job_id = "mine-done",
                                            .account_key = "k3",
                                            .assignment_generation = 1,
                                            .error_payload = {{"code", "X"}}}));
  // The failed job is given owner-1 to show that only running rows are released.
  exec("UPDATE seller_sprite_task_queue SET execution_owner = 'owner-1' WHERE job_id = 'mine-done'");
  enqueue("mine-waiting");
  exec("UPDATE seller_sprite_task_queue SET execution_owner = 'owner-1' WHERE job_id = 'mine-waiting'");
  EXPECT_EQ(store().release_running_tasks({.execution_owner = "owner-1"}), 1);
  EXPECT_EQ(row_of("mine").text("status"), "queued");
  EXPECT_EQ(row_of("theirs").text("status"), "running");
  EXPECT_EQ(row_of("mine-done").text("status"), "failed");
  // Sequence 0: the queued job was not touched and got no event.
  EXPECT_EQ(row_of("mine-waiting").integer("progress_sequence"), 0);
  // "mine" is queued now, so owner-1 has nothing left to release.
  EXPECT_EQ(store().release_running_tasks({.execution_owner = "owner-1"}), 0);
}

TEST_F(RequeueTest, ResetTakesEveryRunningJobOrThoseStartedByALimit) {
  struct Case {
    const char* name;
    std::optional<std::string> limit;
    std::set<std::string> requeued;
  };
  // The limit is inclusive: "early" started exactly at 10:00. "elsewhere" started at 02:05Z, which
  // is 10:05 at +08:00, after 10:00 but before 10:30. "no-start" is reset only when there is no
  // limit. Text without an offset is read as UTC, and "elsewhere" in scope T shows that resets
  // span scopes.
  const Case cases[] = {
      {"no limit", std::nullopt, {"early", "late", "no-start", "elsewhere"}},
      {"empty limit", std::string(), {"early", "late", "no-start", "elsewhere"}},
      {"limit at the early start", std::string("2025-03-04T10:00:00+08:00"), {"early"}},
      {"the same instant in UTC", std::string("2025-03-04T02:00:00Z"), {"early"}},
      {"a time without offset is UTC", std::string("2025-03-04 02:00:00"), {"early"}},
      {"one second before", std::string("2025-03-04T09:59:59+08:00"), {}},
      {"after both starts", std::string("2025-03-04T10:30:00+08:00"), {"early", "late", "elsewhere"}},
  };
  store();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty queue.
    exec("DELETE FROM seller_sprite_task_queue");
    running("early", "k1");
    running("late", "k2");
    running("no-start", "k3");
    enqueue("elsewhere", "T");
    // "elsewhere" runs in scope T and is claimed without an execution owner.
    ASSERT_TRUE(store().claim_next(
        {.queue_scope = "T", .worker_key = "w", .assigned_account = "a", .account_key = "k9"}));
    exec(
        "UPDATE seller_sprite_task_queue SET started_at = '2025-03-04T10:00:00+08:00' WHERE job_id = "
        "'early'");
    exec(
        "UPDATE seller_sprite_task_queue SET started_at = '2025-03-04T10:20:00+08:00' WHERE job_id = 'late'");
    exec(
        "UPDATE seller_sprite_task_queue SET started_at = '2025-03-04T02:05:00+00:00' WHERE job_id = "
        "'elsewhere'");
    exec("UPDATE seller_sprite_task_queue SET started_at = NULL WHERE job_id = 'no-start'");
    // The count returned is the number of jobs requeued.
    EXPECT_EQ(store().reset_running_tasks({.before_started_at = c.limit}),
              static_cast<std::int64_t>(c.requeued.size()));
    for (const char* job : {"early", "late", "no-start", "elsewhere"}) {
      const auto row = row_of(job);
      EXPECT_EQ(row.text("status"), c.requeued.count(job) ? "queued" : "running") << job;
      if (c.requeued.count(job)) {
        EXPECT_EQ(row.text("retry_reason"), "manual_requeue");
      }
    }
  }
}

TEST_F(RequeueTest, AnUnreadableStartLimitIsRefusedWithNothingChanged) {
  running("job-1", "k1");
  // A word, a month 13, and a single non-text byte: each is refused with a ValueError.
  for (const char* limit : {"yesterday", "2025-13-01T00:00:00+08:00", "\xff"}) {
    EXPECT_THROW(store().reset_running_tasks({.before_started_at = limit}), ValueError) << limit;
  }
  // Still running with one event: the refusals wrote nothing.
  EXPECT_EQ(row_of("job-1").text("status"), "running");
  EXPECT_EQ(events("job-1").size(), 1u);
}

TEST_F(RequeueTest, ToolRunsOnlyGoBackWhenRunningAndTheCountIsOfJobs) {
  for (const char* job : {"running-run", "finished-run"}) {
    store().enqueue_owned_mcp_run(
        {.request = make_request(job), .queue_scope = "S", .root_dir = "/r", .user_email = "u@x"});
  }
  // The two claims take the two tool-run jobs; "no-run" has no tool run at all.
  claim_generic("k1");
  claim_generic("k2");
  running("no-run", "k3");
  store().mark_mcp_run_running("running-run");
  // The tool run of "finished-run" finishes while its job is still running.
  store().finish_mcp_run_success("finished-run", 3, {{"format", "csv"}});
  const Json finished_before = store().get_mcp_run("finished-run");
  // Three running jobs are counted, although only one of them has a tool run that changes.
  EXPECT_EQ(store().reset_running_tasks(), 3);
  EXPECT_EQ(store().get_mcp_run("running-run")["result_state"], "queued");
  // A finished tool run is left exactly as it was.
  EXPECT_EQ(store().get_mcp_run("finished-run"), finished_before);
  // Resetting creates no new tool runs.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM seller_sprite_mcp_runs"), 2);
  EXPECT_EQ(
      count("SELECT COUNT(*) AS n FROM seller_sprite_task_progress_events WHERE progress_stage = 'queued'"),
      3);
  // Nothing running: nothing written, not even an event.
  EXPECT_EQ(store().reset_running_tasks(), 0);
  EXPECT_EQ(store().recover_expired_running_tasks(), 0);
  EXPECT_EQ(
      count("SELECT COUNT(*) AS n FROM seller_sprite_task_progress_events WHERE progress_stage = 'queued'"),
      3);
}

TEST_F(RequeueTest, ManyJobsGoBackInOneCall) {
  // More running jobs than one statement may bind.
  store();
  sqlite::with_connection(db_, [](sqlite::Connection& conn) {
    // A single immediate transaction covers all 1200 inserts. Each lease of 10:00 has already
    // lapsed at NOW.
    conn.begin_immediate();
    for (int i = 0; i < 1200; ++i) {
      conn.run(
          "INSERT INTO seller_sprite_task_queue (job_id, queue_scope, status, request_json, root_dir, "
          "created_at, started_at, execution_owner, lease_expires_at, assigned_account_key) "
          "VALUES (?, 'S', 'running', '{\"scenario\": \"s\", \"site\": \"US\", \"period\": \"p\"}', '/r', ?, "
          "?, "
          "'o', '2025-03-04T10:00:00+08:00', ?)",
          "bulk-" + std::to_string(i), NOW, NOW, "k" + std::to_string(i));
    }
    conn.commit();
  });
  // All 1200 lapsed jobs are requeued in this single call.
  EXPECT_EQ(store().recover_expired_running_tasks(), 1200);
  // Rows were inserted with the column defaults, so one requeue leaves each at generation 1 and
  // sequence 1.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM seller_sprite_task_queue WHERE status = 'queued' "
                  "AND assignment_generation = 1 AND progress_sequence = 1"),
            1200);
  // One queued event per job, with no event missing or written twice.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM seller_sprite_task_progress_events"), 1200);
}

}  // namespace
}  // namespace tessaro::jobhopper::testing
