// The shared-pool claims and the user-bound claims.

#include "fixture.h"

#include "tessaro/common/errors.h"

#include <functional>

namespace tessaro::jobhopper::testing {
namespace {

// Wraps the store's pooled claims with worker "w1" and scope "S" by default. set_running edits
// rows directly to stage running jobs.
class ClaimTest : public QueueTest {
 public:
  // Calls the serial claim_next. Passing std::nullopt for owner lets a test check the default
  // owner.
  std::optional<Json> claim_any(const std::string& account_key = "k1", const std::string& scope = "S",
                                std::optional<std::string> owner = "owner-1") {
    return store().claim_next({.queue_scope = scope,
                               .worker_key = "w1",
                               .assigned_account = "name",
                               .account_key = account_key,
                               .execution_owner = owner});
  }
  std::optional<Json> claim_generic_for(const std::string& account_key, const std::string& scope = "S") {
    return store().claim_next_generic_for_account(
        {.queue_scope = scope, .account_key = account_key, .assigned_account = "name", .worker_key = "w1"});
  }
  std::optional<Json> claim_listing(const std::string& account_key, const std::string& scope = "S") {
    return store().claim_next_listing_analysis(
        {.queue_scope = scope, .worker_key = "w1", .assigned_account = "name", .account_key = account_key});
  }
  // Writes the key straight into the SQL. A nullptr key stores NULL, which stands for a running
  // job with no account.
  void set_running(const std::string& job_id, const char* account_key) {
    exec("UPDATE seller_sprite_task_queue SET status = 'running', assigned_account_key = " +
         (account_key != nullptr ? "'" + std::string(account_key) + "'" : std::string("NULL")) +
         " WHERE job_id = '" + job_id + "'");
  }
  // "-" stands for no claim, matching the expected column of the case table.
  std::string claimed_id(const std::optional<Json>& status) {
    return status ? status->at("job_id").get<std::string>() : std::string("-");
  }
};

// Each case sets up running jobs, then asks one claim and names the job it must take ("-":
// nothing).
TEST_F(ClaimTest, EachClaimFollowsItsRules) {
  struct Case {
    const char* name;
    std::function<void(ClaimTest&)> setup;
    std::function<std::optional<Json>(ClaimTest&)> claim;
    const char* expected;
  };
  // Each helper returns a closure, so every case chooses its claim at declaration and runs it only
  // after setup.
  const auto generic = [](const char* key, const char* scope = "S") {
    return [=](ClaimTest& t) { return t.claim_generic_for(key, scope); };
  };
  const auto listing = [](const char* key) { return [=](ClaimTest& t) { return t.claim_listing(key); }; };
  const auto any = [](const char* scope = "S") {
    return [=](ClaimTest& t) { return t.claim_any("k1", scope); };
  };
  const Case cases[] = {
      {"empty scope", [](ClaimTest&) {}, any("EMPTY"), "-"},
      {"user-bound jobs are not pooled", [](ClaimTest&) {}, any("U"), "-"},
      {"user-bound jobs are not pooled (generic)", [](ClaimTest&) {}, generic("k1", "U"), "-"},
      {"serial claim takes the oldest of any kind", [](ClaimTest&) {}, any(), "l0"},
      {"serial claim waits for any runner", [](ClaimTest& t) { t.set_running("u-run", "k7"); }, any(), "-"},
      {"a runner of another scope does not matter", [](ClaimTest& t) { t.set_running("t-run", "k1"); }, any(),
       "l0"},
      {"generic for an idle account", [](ClaimTest&) {}, generic("k1"), "g1"},
      {"generic for a busy account", [](ClaimTest& t) { t.set_running("g1", "k1"); }, generic("k1"), "-"},
      {"busy account, other account", [](ClaimTest& t) { t.set_running("g1", "k1"); }, generic("k2"), "g2"},
      {"busy only in another scope", [](ClaimTest& t) { t.set_running("t-run", "k1"); }, generic("k1"), "g1"},
      {"accountless generic runner blocks generic", [](ClaimTest& t) { t.set_running("g1", nullptr); },
       generic("k2"), "-"},
      {"accountless generic runner leaves listing", [](ClaimTest& t) { t.set_running("g1", nullptr); },
       listing("k2"), "l0"},
      {"one listing analysis per scope", [](ClaimTest& t) { t.set_running("l0", "k1"); }, listing("k2"), "-"},
      {"listing runner leaves generic", [](ClaimTest& t) { t.set_running("l0", "k1"); }, generic("k2"), "g1"},
      {"listing for a busy account", [](ClaimTest& t) { t.set_running("g1", "k1"); }, listing("k1"), "-"},
  };
  // The store is opened before the loop, ahead of the first DELETE.
  store();
  for (const auto& c : cases) {
    // Each case starts from the same queue. In S: l0 and l1 (listing analyses), g1 and g2
    // (generic), u-run (user-bound on k7). In T: t-run. In U: u1 (user-bound). Enqueue order makes
    // l0 the oldest.
    exec("DELETE FROM seller_sprite_task_queue");
    exec("DELETE FROM seller_sprite_task_progress_events");
    enqueue("l0", "S", "listing-analysis");
    enqueue("g1");
    enqueue("g2");
    enqueue("l1", "S", "listing-analysis");
    enqueue("t-run", "T");
    enqueue_user_bound("u-run", "a7", "k7");
    enqueue_user_bound("u1", "a1", "k1", "U");
    // In the table, the serial claim takes the oldest job and waits while anything in its scope
    // runs. Generic claims wait while their account, or an accountless generic runner, is busy in
    // the scope. Only one listing analysis runs per scope.
    c.setup(*this);
    const auto claimed = c.claim(*this);
    EXPECT_EQ(claimed_id(claimed), c.expected) << c.name;
    // A claim that takes nothing must also write no progress event.
    if (!claimed) {
      EXPECT_EQ(count("SELECT COUNT(*) AS n FROM seller_sprite_task_progress_events"), 0) << c.name;
    }
  }
}

TEST_F(ClaimTest, AClaimStartsALeaseUnderANewGeneration) {
  enqueue("job-1");
  // Setting every generation to 4 shows that a claim increments it (to 5) instead of setting it.
  exec("UPDATE seller_sprite_task_queue SET assignment_generation = 4");
  const auto claimed = store().claim_next_generic_for_account({.queue_scope = "S",
                                                               .account_key = "k1",
                                                               .assigned_account = "账号一",
                                                               .worker_key = "w1",
                                                               .lease_seconds = 30});
  ASSERT_TRUE(claimed);
  const Json& status = *claimed;
  EXPECT_EQ(status["state"], "running");
  EXPECT_EQ(status["stage"], "claimed");
  EXPECT_EQ(status["progress_sequence"], 1);
  EXPECT_EQ(status["assignment_generation"], 5);
  EXPECT_EQ(status["assigned_account"], "账号一");
  EXPECT_EQ(status["assigned_account_key"], "k1");
  EXPECT_EQ(status["worker_key"], "w1");
  // Without an owner, the owner is "worker:" followed by the worker key.
  EXPECT_EQ(status["execution_owner"], "worker:w1");
  EXPECT_EQ(status["started_at"], NOW);
  EXPECT_EQ(status["heartbeat_at"], NOW);
  // Together with the 10:12:12 default expiry in LeaseAndOwnerDefaults, which implies a 60 s
  // default lease, this puts NOW at 10:11:12+08:00; the 30 s lease gives 10:11:42.
  EXPECT_EQ(status["lease_expires_at"], "2025-03-04T10:11:42+08:00");
  EXPECT_TRUE(status["position"].is_null());
  const auto timeline = events("job-1");
  ASSERT_EQ(timeline.size(), 1u);
  EXPECT_EQ(timeline[0]["stage"], "claimed");
  EXPECT_EQ(timeline[0]["assignment_generation"], 5);
  // A second claim for the same account waits for the first job to leave "running".
  enqueue("job-2");
  // job-2 stays queued because k1 already has job-1 running in scope S.
  EXPECT_FALSE(claim_generic_for("k1"));
}

TEST_F(ClaimTest, LeaseAndOwnerDefaults) {
  enqueue("job-1");
  enqueue("job-2");
  enqueue("job-3");
  // A nullopt owner falls back to "worker:w1", and the default lease ends 60 s after NOW.
  const auto a = claim_any("k1", "S", std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["execution_owner"], "worker:w1");
  EXPECT_EQ((*a)["lease_expires_at"], "2025-03-04T10:12:12+08:00");
  // job-1 must leave "running", because the serial claim waits while any job in the scope runs.
  exec("UPDATE seller_sprite_task_queue SET status = 'succeeded' WHERE job_id = 'job-1'");
  // An empty owner also falls back to the worker key. A negative lease of -3 gives an expiry equal
  // to NOW, not earlier, and with no account_key the assigned key is null.
  const auto b = store().claim_next({.queue_scope = "S",
                                     .worker_key = "w2",
                                     .assigned_account = "n",
                                     .execution_owner = "",
                                     .lease_seconds = -3});
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)["execution_owner"], "worker:w2");
  EXPECT_TRUE((*b)["assigned_account_key"].is_null());
  EXPECT_EQ((*b)["lease_expires_at"], NOW);
}

TEST_F(ClaimTest, AFailureInsideTheClaimLeavesTheJobQueued) {
  enqueue("job-1");
  // A request that no longer parses makes the status read fail after the update.
  exec("UPDATE seller_sprite_task_queue SET request_json = '{\"scenario\": 1}'");
  EXPECT_THROW(claim_generic_for("k1"), LookupError);
  const auto row = row_of("job-1");
  // The whole claim is undone: the job is queued again, its generation and sequence are back to 0,
  // and no event remains.
  EXPECT_EQ(row.text("status"), "queued");
  EXPECT_EQ(row.integer("assignment_generation"), 0);
  EXPECT_EQ(row.integer("progress_sequence"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM seller_sprite_task_progress_events"), 0);
}

TEST_F(ClaimTest, TheOldestJobIsTheLowestIdWhateverItsCreationTime) {
  enqueue("job-1");
  enqueue("job-2");
  // Moving job-1's creation time into the future does not change the order; the lowest id still
  // wins.
  exec("UPDATE seller_sprite_task_queue SET created_at = '2030-01-01T00:00:00+08:00' WHERE job_id = 'job-1'");
  EXPECT_EQ(claimed_id(claim_generic_for("k1")), "job-1");
}

// ---- user-bound claims --------------------------------------------------------------------

class UserBindingTest : public ClaimTest {
 protected:
  // Wraps the user-binding lookup and claim with worker "w9" and a default cap of 3 active tasks.
  std::optional<Json> candidate(const std::string& scope = "S") {
    return store().next_user_binding_candidate({.queue_scope = scope});
  }
  std::optional<Json> claim_bound(const std::string& job_id, const std::string& account_id,
                                  const std::string& account_key, std::int64_t cap = 3) {
    return store().claim_user_binding_task({.job_id = job_id,
                                            .account_id = account_id,
                                            .account_key = account_key,
                                            .assigned_account = "bound",
                                            .worker_key = "w9",
                                            .max_active_tasks = cap});
  }
};

TEST_F(UserBindingTest, TheCandidateIsTheOldestJobWhoseAccountIsIdle) {
  // Neither an empty queue nor a pooled job alone offers a candidate.
  EXPECT_FALSE(candidate());
  enqueue("pooled");
  EXPECT_FALSE(candidate());
  enqueue_user_bound("a", "acct-1", "k1");
  enqueue_user_bound("b", "acct-2", "k2");
  enqueue("busy-k1", "S");
  claim_generic("k1");  // takes "pooled"
  const auto first = candidate();
  ASSERT_TRUE(first);
  // "a" is older, but k1 is busy with "pooled" in S, so "b" on the idle k2 is offered.
  EXPECT_EQ(*first,
            parse_json(R"({"job_id": "b", "task_kind": "generic", "expected_user_email": "user@example.com",
                                  "requested_account_id": "acct-2", "requested_account_key": "k2"})"));
  // A job running on k1 in another scope does not make k1 busy here.
  exec("UPDATE seller_sprite_task_queue SET queue_scope = 'T' WHERE job_id = 'pooled'");
  const auto second = candidate();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("job_id"), "a");
}

TEST_F(UserBindingTest, AClaimRechecksEveryCondition) {
  enqueue_user_bound("a", "acct-1", "k1");
  // A wrong account id, a wrong key or an unknown job each claim nothing and leave "a" queued.
  EXPECT_FALSE(claim_bound("a", "acct-x", "k1"));
  EXPECT_FALSE(claim_bound("a", "acct-1", "k-other"));
  EXPECT_FALSE(claim_bound("missing", "acct-1", "k1"));
  EXPECT_EQ(row_of("a").text("status"), "queued");
  const auto claimed = claim_bound("a", "acct-1", "k1");
  ASSERT_TRUE(claimed);
  EXPECT_EQ((*claimed)["assignment_generation"], 1);
  EXPECT_EQ((*claimed)["execution_owner"], "worker:w9");
  EXPECT_EQ(events("a").back()["stage"], "claimed");
  // A running job cannot be claimed a second time.
  EXPECT_FALSE(claim_bound("a", "acct-1", "k1"));
  // The account is busy in the scope, also for a running pooled job.
  enqueue_user_bound("b", "acct-2", "k2");
  enqueue("pooled");
  // The pooled job now runs on k2 in S, so user-bound "b" on k2 must wait.
  claim_generic("k2");
  EXPECT_FALSE(claim_bound("b", "acct-2", "k2"));
  // A null requested key is offered as a candidate but can never be claimed.
  exec("UPDATE seller_sprite_task_queue SET requested_account_key = NULL WHERE job_id = 'b'");
  const auto offered = candidate();
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->at("job_id"), "b");
}

// For each cap the scope holds two running pooled jobs, and every user-bound job has its own
// account, so only the cap can refuse a claim.
TEST_F(UserBindingTest, TheCapCountsRunningUserBoundJobsOfTheScope) {
  struct Case {
    std::int64_t cap;
    int allowed;
  };
  store();
  // A cap of 3 lets 3 of the 4 claims through, and the pooled runners are not counted. Caps 0 and
  // -2 act as 1.
  for (const Case c : {Case{3, 3}, Case{0, 1}, Case{-2, 1}}) {
    exec("DELETE FROM seller_sprite_task_queue");
    enqueue("pooled-1");
    enqueue("pooled-2");
    claim_generic("p1");
    claim_generic("p2");
    int claimed = 0;
    for (int i = 0; i < 4; ++i) {
      const std::string id = "u" + std::to_string(i);
      enqueue_user_bound(id, "acct-" + id, "key-" + id);
      if (claim_bound(id, "acct-" + id, "key-" + id, c.cap)) ++claimed;
    }
    EXPECT_EQ(claimed, c.allowed) << c.cap;
  }
}

}  // namespace
}  // namespace tessaro::jobhopper::testing
