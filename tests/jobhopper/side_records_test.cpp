// The queue's side records: scheduler heartbeats, the remote task id, the stored request,
// binding and context of a job, account events, credential quarantine and tool runs.

#include "fixture.h"

#include "tessaro/common/errors.h"
#include "tests/support/errors.h"

#include <limits>

namespace tessaro::jobhopper::testing {
namespace {

using tests::error_of;

// Collects the top-level keys of a JSON object in iteration order, so a test can check the exact
// field order a record is built with and not only its contents.
std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  return keys;
}

// ---- scheduler heartbeats -----------------------------------------------------------------

class HeartbeatTest : public QueueTest {
 protected:
  // Publishes a heartbeat for the fixed owner "sched-1" with listing_worker_alive and the
  // capacities pinned at 2 to 6, so only the lifecycle state, the generic worker counter and the
  // two last-activity times vary between calls; the stored record comes back.
  Json publish(const std::string& state, std::int64_t counter, std::optional<std::string> claim,
               std::optional<std::string> progress) {
    return store().publish_runtime_heartbeat({.execution_owner = "sched-1",
                                              .lifecycle_state = state,
                                              .generic_workers_alive = counter,
                                              .listing_worker_alive = 2,
                                              .generic_available_capacity = 3,
                                              .listing_available_capacity = 4,
                                              .available_capacity = 5,
                                              .standby_capacity = 6,
                                              .last_claim_at = std::move(claim),
                                              .last_progress_at = std::move(progress)});
  }
};

TEST_F(HeartbeatTest, PublishStopAndReadBack) {
  // The first publish runs at the fixture clock, so heartbeat_at is the store's own time text NOW
  // and is never taken from the caller.
  const Json first = publish("running", 1, "2025-03-04T10:00:00+08:00", "2025-03-04T10:05:00+08:00");
  // The spaced serialization pins key order and values in one comparison: identity and state, then
  // heartbeat_at, the five counters, standby_capacity and the two last times.
  EXPECT_EQ(
      write_json(first, JsonForm::spaced),
      R"({"execution_owner": "sched-1", "lifecycle_state": "running", "heartbeat_at": ")" + std::string(NOW) +
          R"(", "generic_workers_alive": 1, "listing_worker_alive": 2, "generic_available_capacity": 3, )"
          R"("listing_available_capacity": 4, "available_capacity": 5, "standby_capacity": 6, )"
          R"("last_claim_at": "2025-03-04T10:00:00+08:00", "last_progress_at": "2025-03-04T10:05:00+08:00"})");
  // Reading back by owner returns exactly the record the publish returned.
  EXPECT_EQ(store().get_runtime_heartbeat("sched-1"), first);

  // With the clock at 02:12 UTC, every publish below stamps heartbeat_at as 10:12 at +08:00, the
  // offset the fixture runs under.
  clock::ScopedClock later(utc(2025, 3, 4, 2, 12, 0));
  struct Case {
    const char* name;
    const char* state;
    std::int64_t counter;
    std::optional<std::string> claim;
    const char* stored_state;
    std::int64_t stored_counter;
    const char* stored_claim;
  };
  // The cases run in order against one stored row, so each expectation depends on the one before:
  // the second case stores a claim time of 10:11, and the third and fourth pass none and must
  // still read 10:11 back.
  const Case cases[] = {
      {"null last times keep the stored ones", "draining", 0, std::nullopt, "draining", 0,
       "2025-03-04T10:00:00+08:00"},
      {"a new last time replaces", "running", 9, "2025-03-04T10:11:00+08:00", "running", 9,
       "2025-03-04T10:11:00+08:00"},
      {"a negative counter is 0", "running", -4, std::nullopt, "running", 0, "2025-03-04T10:11:00+08:00"},
      {"an empty state is unknown", "", 1, std::nullopt, "unknown", 1, "2025-03-04T10:11:00+08:00"},
  };
  for (const auto& c : cases) {
    // last_progress_at is always passed as null here, so every case also checks that the 10:05
    // value from the first publish is kept.
    const Json record = publish(c.state, c.counter, c.claim, std::nullopt);
    EXPECT_EQ(record["lifecycle_state"], c.stored_state) << c.name;
    EXPECT_EQ(record["generic_workers_alive"], c.stored_counter) << c.name;
    EXPECT_EQ(record["last_claim_at"], c.stored_claim) << c.name;
    EXPECT_EQ(record["last_progress_at"], "2025-03-04T10:05:00+08:00") << c.name;
    EXPECT_EQ(record["heartbeat_at"], "2025-03-04T10:12:00+08:00") << c.name;
  }

  // Stopping one minute later stamps heartbeat_at as 10:13 at +08:00 without any publish.
  clock::ScopedClock stop(utc(2025, 3, 4, 2, 13, 0));
  // mark_runtime_stopped returns true because a snapshot for this owner exists, and it changes
  // that row in place.
  EXPECT_TRUE(store().mark_runtime_stopped({.execution_owner = "sched-1"}));
  const Json stopped = store().get_runtime_heartbeat("sched-1");
  EXPECT_EQ(stopped["lifecycle_state"], "stopped");
  EXPECT_EQ(stopped["heartbeat_at"], "2025-03-04T10:13:00+08:00");
  // Stopping zeroes the two alive counters and the three available capacities, while
  // standby_capacity stays at 6 and both last times stay as they were.
  for (const char* zeroed : {"generic_workers_alive", "listing_worker_alive", "generic_available_capacity",
                             "listing_available_capacity", "available_capacity"}) {
    EXPECT_EQ(stopped[zeroed], 0) << zeroed;
  }
  EXPECT_EQ(stopped["standby_capacity"], 6);
  EXPECT_EQ(stopped["last_claim_at"], "2025-03-04T10:11:00+08:00");
  EXPECT_EQ(stopped["last_progress_at"], "2025-03-04T10:05:00+08:00");
  // A restart under the same identity brings the snapshot back.
  EXPECT_EQ(publish("running", 1, std::nullopt, std::nullopt)["lifecycle_state"], "running");
}

// Stopping an owner that has no row returns false, and reading it raises a ValueError whose
// message ends with the owner name.
TEST_F(HeartbeatTest, AnOwnerThatNeverPublishedHasNoSnapshot) {
  EXPECT_FALSE(store().mark_runtime_stopped({.execution_owner = "ghost"}));
  // The table stays empty, so a stop never inserts a placeholder snapshot.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM seller_sprite_runtime_heartbeats"), 0);
  EXPECT_EQ(error_of([&] { (void)store().get_runtime_heartbeat("ghost"); }),
            "ValueError:卖家精灵调度器运行态不存在：ghost");
}

// ---- remote task id -----------------------------------------------------------------------

class RemoteTaskTest : public QueueTest {
 protected:
  // Every test starts from one listing-analysis job in scope "S" claimed by owner-1 with key k1;
  // the saves below that succeed with generation 1 show that the claim stored generation 1.
  void SetUp() override {
    enqueue("job-1", "S", "listing-analysis");
    claimed_ = *store().claim_next_listing_analysis({.queue_scope = "S",
                                                     .worker_key = "w",
                                                     .assigned_account = "a",
                                                     .account_key = "k1",
                                                     .execution_owner = "owner-1"});
  }
  // Saves a remote task id guarded by execution owner and assignment generation, and returns
  // whether a row was changed.
  bool save(const std::string& job_id, const std::string& task_id, const std::string& owner,
            std::int64_t generation) {
    return store().save_listing_analysis_task_id({.job_id = job_id,
                                                  .task_id = task_id,
                                                  .execution_owner = owner,
                                                  .assignment_generation = generation});
  }
  // The claimed job record from SetUp, kept so the test can check that the claim took job-1.
  Json claimed_;
};

TEST_F(RemoteTaskTest, OnlyTheCurrentAttemptSavesAndTheLastSaveWins) {
  ASSERT_EQ(claimed_["job_id"], "job-1");
  EXPECT_EQ(store().get_listing_analysis_task_id("job-1"), std::nullopt);
  struct Case {
    const char* name;
    const char* job;
    const char* owner;
    std::int64_t generation;
    bool saved;
  };
  // Every case tries the same id "t-first", and only the last names the current owner, generation
  // and an existing job, so three refusals come before the one save.
  const Case cases[] = {
      {"another owner", "job-1", "owner-2", 1, false},
      {"another generation", "job-1", "owner-1", 2, false},
      {"no such job", "nope", "owner-1", 1, false},
      {"the current attempt", "job-1", "owner-1", 1, true},
  };
  for (const auto& c : cases) EXPECT_EQ(save(c.job, "t-first", c.owner, c.generation), c.saved) << c.name;
  // A second save by the same attempt overwrites without any check that the id is empty, so the
  // latest save wins.
  EXPECT_TRUE(save("job-1", "t-second", "owner-1", 1));
  EXPECT_EQ(store().get_listing_analysis_task_id("job-1"), "t-second");
  // The saved id also shows up in the status record as remote_task_id.
  EXPECT_EQ(store().get_status("job-1")["remote_task_id"], "t-second");

  // A requeue keeps the id; the old attempt can no longer change it.
  ASSERT_EQ(store().release_running_tasks({.execution_owner = "owner-1"}), 1);
  // After the release requeues the job, the old attempt's generation 1 no longer matches, so its
  // save is refused while the saved id survives the requeue.
  EXPECT_FALSE(save("job-1", "t-late", "owner-1", 1));
  EXPECT_EQ(store().get_listing_analysis_task_id("job-1"), "t-second");
  // Queued, succeeded and failed jobs take no save.
  EXPECT_FALSE(save("job-1", "t-queued", "owner-1", 2));
  // The job is marked succeeded under owner-1 to show that a matching owner and generation are not
  // enough on their own.
  exec(
      "UPDATE seller_sprite_task_queue SET status = 'succeeded', execution_owner = 'owner-1' WHERE job_id = "
      "'job-1'");
  // Refused even though owner-1 and generation 2 match, because the job is no longer running.
  EXPECT_FALSE(save("job-1", "t-done", "owner-1", 2));
  // This update has no WHERE clause, which only works because job-1 is the only row; with the
  // status back to running, generation 2 is accepted, so the release left the job at generation 2.
  exec("UPDATE seller_sprite_task_queue SET status = 'running'");
  // An empty task id is accepted and clears the stored id, so the getter reports nullopt rather
  // than an empty string.
  EXPECT_TRUE(save("job-1", "", "owner-1", 2));
  EXPECT_EQ(store().get_listing_analysis_task_id("job-1"), std::nullopt);
  // An unknown job is an error for the getter, while the saver only returns false for it.
  EXPECT_EQ(error_of([&] { (void)store().get_listing_analysis_task_id("nope"); }),
            "ValueError:任务不存在：nope");
}

// ---- stored request, binding and context --------------------------------------------------

using TaskRecordTest = QueueTest;

// Each of the three per-job reads raises the same ValueError naming the job when no row exists;
// the bare store() call first makes sure the store and its tables exist.
TEST_F(TaskRecordTest, AnUnknownJobIsAValueErrorForEachRead) {
  store();
  EXPECT_EQ(error_of([&] { (void)store().get_request("nope"); }), "ValueError:任务不存在：nope");
  EXPECT_EQ(error_of([&] { (void)store().get_task_account_binding("nope"); }), "ValueError:任务不存在：nope");
  EXPECT_EQ(error_of([&] { (void)store().get_task_context("nope"); }), "ValueError:任务不存在：nope");
}

TEST_F(TaskRecordTest, TheStoredRequestComesBackEqual) {
  auto request = make_request("job-1");
  // The params get an array mixing non-ASCII text, a double, null and a boolean, and the period
  // becomes an object, so the test shows that the stored request is not narrowed to plain strings
  // on the way back.
  request.params["品类"] = Json::array({"耳机", 1.5, nullptr, true});
  request.period = Json{{"from", "2025-01"}, {"to", "2025-02"}};
  store().enqueue({.request = request, .queue_scope = "S", .root_dir = "/r"});
  EXPECT_EQ(store().get_request("job-1"), request);
  // Claiming changes the row's status and assignment but leaves request_json untouched, so the
  // request still compares equal.
  claim_generic("k1");
  EXPECT_EQ(store().get_request("job-1"), request);

  struct Case {
    const char* stored;
    const char* kind;
  };
  // Each broken text replaces request_json on the only row: text that does not parse is a
  // ValueError, while JSON that parses but is not an object, carries an unknown key or lacks
  // job_id is a TypeError.
  const Case broken[] = {
      {"not json", "ValueError"},
      {"null", "TypeError"},
      {R"({"job_id": "job-1", "scenario": "s", "extra": 1})", "TypeError"},
      {R"({"scenario": "s"})", "TypeError"},
  };
  for (const auto& c : broken) {
    exec(std::string("UPDATE seller_sprite_task_queue SET request_json = '") + c.stored + "'");
    try {
      (void)store().get_request("job-1");
      // Reaching this line means a broken text was accepted.
      ADD_FAILURE() << c.stored;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.stored;
    }
  }
}

TEST_F(TaskRecordTest, BindingsNameTheAccountAndTheRouteOfUserBoundJobs) {
  enqueue("pooled");
  // This update has no WHERE clause and runs while "pooled" is the only row, so only that job
  // carries requested account fields.
  exec("UPDATE seller_sprite_task_queue SET requested_account_id = 'x', requested_account_key = 'y'");
  enqueue_user_bound("bound", "acct-7", "key-7");
  enqueue("elsewhere");
  exec("UPDATE seller_sprite_task_queue SET account_route = 'partner' WHERE job_id = 'elsewhere'");
  // A shared-pool job reports just the two assigned fields even with requested account fields
  // stored; those are not shown for it.
  EXPECT_EQ(store().get_task_account_binding("pooled"),
            (Json{{"assigned_account", nullptr}, {"assigned_account_key", nullptr}}));
  // A route other than user_binding, here "partner", also yields only the two assigned fields.
  EXPECT_EQ(store().get_task_account_binding("elsewhere"),
            (Json{{"assigned_account", nullptr}, {"assigned_account_key", nullptr}}));
  // A user-bound job adds its route and the requested account id and key after the two assigned
  // fields, which are still null before any claim.
  EXPECT_EQ(store().get_task_account_binding("bound"), (Json{{"assigned_account", nullptr},
                                                             {"assigned_account_key", nullptr},
                                                             {"account_route", "user_binding"},
                                                             {"requested_account_id", "acct-7"},
                                                             {"requested_account_key", "key-7"}}));
  // A finished job still names the account it ran on.
  claim_generic("k1");
  // claim_generic took "pooled" at generation 1 with key k1, so finishing with those values
  // succeeds.
  ASSERT_TRUE(store().finish_task_if_current({.job_id = "pooled",
                                              .account_key = "k1",
                                              .assignment_generation = 1,
                                              .result_path = "/r",
                                              .row_count = 1,
                                              .export_payload = nullptr}));
  // The finished job still reports the account it ran on; the name "name-k1" comes from the
  // fixture's claim for key k1.
  EXPECT_EQ(store().get_task_account_binding("pooled"),
            (Json{{"assigned_account", "name-k1"}, {"assigned_account_key", "k1"}}));
}

TEST_F(TaskRecordTest, TheContextIsWhatEnqueueStoredUntilTheJobEnds) {
  store().enqueue({.request = make_request("job-1"),
                   .queue_scope = "S",
                   .root_dir = "/r",
                   .credential_scope = "scope-a",
                   .runtime_auth_required = true,
                   .expected_user_email = "u@example.com"});
  // The context has these five keys in this order, and session_id and jwt are null because this
  // enqueue stored none.
  EXPECT_EQ(write_json(store().get_task_context("job-1"), JsonForm::spaced),
            R"({"credential_scope": "scope-a", "runtime_auth_required": true, "expected_user_email": )"
            R"("u@example.com", "session_id": null, "jwt": null})");
  // Any nonzero stored integer, including 7 and -1, reads as true, and only 0 reads as false.
  const std::pair<int, bool> flags[] = {{0, false}, {1, true}, {7, true}, {-1, true}};
  for (const auto& [stored, flag] : flags) {
    exec("UPDATE seller_sprite_task_queue SET runtime_auth_required = " + std::to_string(stored));
    EXPECT_EQ(store().get_task_context("job-1")["runtime_auth_required"], flag) << stored;
  }
  // Once the queued job is failed, its context reads as cleared: null scope and email and a false
  // auth flag.
  ASSERT_TRUE(store().fail_queued_task({.job_id = "job-1", .error_payload = {{"code", "X"}}}));
  EXPECT_EQ(write_json(store().get_task_context("job-1"), JsonForm::spaced),
            R"({"credential_scope": null, "runtime_auth_required": false, "expected_user_email": null, )"
            R"("session_id": null, "jwt": null})");
}

// ---- account events -----------------------------------------------------------------------

class AccountEventTest : public QueueTest {
 protected:
  // Records an account event with every field except event type, job id and metadata fixed; the
  // error summary is 5000 characters long, to show that the store keeps it whole.
  void record(const std::string& event_type, std::optional<std::string> job_id, Json metadata = nullptr) {
    store().record_account_event({.event_type = event_type,
                                  .account_key = "acct-hash",
                                  .account_name = "店铺A",
                                  .masked_username = "ab***@x.com",
                                  .job_id = std::move(job_id),
                                  .worker_key = "w1",
                                  .assignment_generation = 3,
                                  .execution_mode = "browser",
                                  .login_stage = "password",
                                  .error_code = "LOGIN_FAILED",
                                  .error_summary = std::string(5000, 'e'),
                                  .replacement_account_key = std::nullopt,
                                  .duration_ms = 1200,
                                  .failover_count = std::nullopt,
                                  .next_action = "retry",
                                  .metadata = std::move(metadata)});
  }
  // Lists events with the given options and keeps only their event types, in listing order.
  std::vector<std::string> types(const ListAccountEventsOptions& options) {
    std::vector<std::string> result;
    for (const auto& event : store().list_account_events(options)) result.push_back(event["event_type"]);
    return result;
  }
};

TEST_F(AccountEventTest, EventsAreStoredAsGivenAndListedNewestFirst) {
  record("login_failed", "job-1", {{"浏览器", "chromium"}, {"attempt", 2}});
  const auto events = store().list_account_events();
  ASSERT_EQ(events.size(), 1u);
  // Each listed event has these seventeen keys in this order, with created_at first even though
  // the caller never passes it.
  EXPECT_EQ(
      keys_of(events[0]),
      (std::vector<std::string>{"created_at", "event_type", "account_key", "account_name", "masked_username",
                                "job_id", "worker_key", "assignment_generation", "execution_mode",
                                "login_stage", "error_code", "error_summary", "replacement_account_key",
                                "duration_ms", "failover_count", "next_action", "metadata"}));
  EXPECT_EQ(events[0]["created_at"], NOW);
  EXPECT_EQ(events[0]["account_name"], "店铺A");
  EXPECT_EQ(events[0]["assignment_generation"], 3);
  // The 5000-character summary comes back at full length.
  EXPECT_EQ(events[0]["error_summary"].get<std::string>().size(), 5000u);
  // Fields passed as std::nullopt come back as JSON null.
  EXPECT_TRUE(events[0]["replacement_account_key"].is_null());
  EXPECT_TRUE(events[0]["failover_count"].is_null());
  EXPECT_EQ(events[0]["metadata"], (Json{{"浏览器", "chromium"}, {"attempt", 2}}));
  // Metadata is written with ", " and ": " separators, non-ASCII keys unescaped, in the order the
  // caller gave.
  EXPECT_EQ(query("SELECT metadata_json FROM seller_sprite_account_events")[0].text("metadata_json"),
            R"({"浏览器": "chromium", "attempt": 2})");

  // Recording order decides, even when the clock went back in between.
  {
    // The clock goes back to 01:00 UTC for this one event, before the default time of the first
    // event, yet the listing below still places it by recording order.
    clock::ScopedClock earlier(utc(2025, 3, 4, 1, 0, 0));
    record("login_ok", "job-2", Json::object());
  }
  record("failover", "job-1");
  // Newest first by recording order: failover, then login_ok, then login_failed, even though
  // login_ok has the oldest created_at.
  EXPECT_EQ(types({}), (std::vector<std::string>{"failover", "login_ok", "login_failed"}));
  // An empty job id filter is the same as no filter.
  EXPECT_EQ(types({.job_id = ""}), (std::vector<std::string>{"failover", "login_ok", "login_failed"}));
  EXPECT_EQ(types({.job_id = "job-1"}), (std::vector<std::string>{"failover", "login_failed"}));
  EXPECT_TRUE(types({.job_id = "job-9"}).empty());
  // A limit of 0 or below is raised to 1, so only the newest event comes back.
  EXPECT_EQ(types({.limit = 0}), (std::vector<std::string>{"failover"}));
  EXPECT_EQ(types({.limit = -3}), (std::vector<std::string>{"failover"}));
  // A limit of 2 keeps the two newest.
  EXPECT_EQ(types({.limit = 2}), (std::vector<std::string>{"failover", "login_ok"}));
  // Null and empty metadata are both stored as an empty record.
  for (const auto& row : query("SELECT metadata_json FROM seller_sprite_account_events WHERE id > 1")) {
    EXPECT_EQ(row.text("metadata_json"), "{}");
  }
  // The newest event, recorded with null metadata, lists with an empty object.
  EXPECT_EQ(store().list_account_events()[0]["metadata"], Json::object());
}

TEST_F(AccountEventTest, TheListingStopsAtFiveHundred) {
  // store() is called first so the tables exist before the raw inserts.
  store();
  // Inserts 505 bare events in one immediate transaction with only created_at and event_type set,
  // so every other column takes its default.
  sqlite::with_connection(db_, [](sqlite::Connection& conn) {
    conn.begin_immediate();
    for (int i = 0; i < 505; ++i) {
      conn.run("INSERT INTO seller_sprite_account_events (created_at, event_type) VALUES ('t', ?)",
               "e" + std::to_string(i));
    }
    conn.commit();
  });
  // A requested limit of 1000 is cut to 500, and the first entry is e504, the last one inserted,
  // so the cap keeps the newest.
  const auto events = store().list_account_events({.limit = 1000});
  ASSERT_EQ(events.size(), 500u);
  EXPECT_EQ(events[0]["event_type"], "e504");
  EXPECT_EQ(events[0]["metadata"], Json::object());  // the column's default
}

TEST_F(AccountEventTest, BadMetadataIsRefusedAndNothingIsWritten) {
  // Metadata must be an object: an array or a string is a TypeError.
  EXPECT_THROW(record("x", "job-1", Json::array({1})), TypeError);
  EXPECT_THROW(record("x", "job-1", "text"), TypeError);
  // A string that is not valid UTF-8 is a ValueError, whether it sits in the metadata or in the
  // event type.
  EXPECT_THROW(record("x", "job-1", {{"k", "\xc3"}}), ValueError);
  EXPECT_THROW(record("\xc3", "job-1"), ValueError);
  // All four refusals happen before any insert, so the table is still empty.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM seller_sprite_account_events"), 0);
  // A stored text that is not JSON fails the listing as a whole.
  record("x", "job-1");
  // A stored "{" is not valid JSON.
  exec("UPDATE seller_sprite_account_events SET metadata_json = '{'");
  // One unreadable row makes the whole listing raise rather than being skipped.
  EXPECT_THROW(store().list_account_events(), ValueError);
}

// ---- credential quarantine ----------------------------------------------------------------

class QuarantineTest : public QueueTest {
 protected:
  // Quarantines an account, with credential version v1 by default and an error code built as "E_"
  // plus the reason, so each reason shows up in last_error_code.
  void quarantine(const std::string& key, std::int64_t ttl, const std::string& reason = "bad password",
                  const std::string& version = "v1") {
    store().quarantine_account({.account_key = key,
                                .credential_version = version,
                                .reason = reason,
                                .error_code = "E_" + reason,
                                .ttl_seconds = ttl});
  }
  // Asks whether the key is quarantined for the given version, v1 by default.
  bool quarantined(const std::string& key, const std::string& version = "v1") {
    return store().is_account_quarantined({.account_key = key, .credential_version = version});
  }
  // Counts quarantine rows with a direct query, never through the store's readers, so counting
  // triggers no purge.
  std::int64_t rows() { return count("SELECT COUNT(*) AS n FROM seller_sprite_account_quarantine"); }
};

TEST_F(QuarantineTest, TheLengthIsAtLeastOneSecondAndTimesAreUtc) {
  struct Case {
    std::int64_t ttl;
    const char* expires;
  };
  // With the clock at 02:11:12.9 UTC and fractions dropped when written: a ttl of 0 or -20 is
  // raised to 1 s, giving 02:11:13.9, written as 02:11:13; 2 s gives 02:11:14; 86400 gives the
  // same second on the next day.
  const Case cases[] = {
      {0, "2025-03-04T02:11:13+00:00"},
      {-20, "2025-03-04T02:11:13+00:00"},
      {2, "2025-03-04T02:11:14+00:00"},
      {86400, "2025-03-05T02:11:12+00:00"},
  };
  // store() is called first so the table exists before the DELETE.
  store();
  for (const auto& c : cases) {
    // Each case starts from an empty table, so every quarantine is a first failure with count 1.
    exec("DELETE FROM seller_sprite_account_quarantine");
    clock::ScopedClock fraction(utc(2025, 3, 4, 2, 11, 12, 900000));
    quarantine("acct", c.ttl);
    const auto row = query("SELECT * FROM seller_sprite_account_quarantine").at(0);
    // Both failure times are the current second in UTC, with the fraction dropped.
    EXPECT_EQ(row.text("first_failed_at"), "2025-03-04T02:11:12+00:00");
    EXPECT_EQ(row.text("last_failed_at"), "2025-03-04T02:11:12+00:00");
    EXPECT_EQ(row.text("expires_at"), c.expires) << c.ttl;
    EXPECT_EQ(row.integer("failure_count"), 1);
  }
  // 400 billion seconds is about 12,700 years ahead, past year 9999, so the expiry cannot be
  // written and the call raises RangeError.
  EXPECT_THROW(quarantine("acct", 400'000'000'000), RangeError);
}

TEST_F(QuarantineTest, ARepeatedFailureRenewsTheRowAndCounts) {
  quarantine("acct", 600, "first");
  clock::ScopedClock later(utc(2025, 3, 4, 2, 12, 0));
  // The second failure, 48 s later with a 60 s ttl, moves the expiry from 02:21:12 to 02:13:00:
  // the latest ttl decides, even when it shortens the quarantine.
  quarantine("acct", 60, "second");
  const auto rows_now = query("SELECT * FROM seller_sprite_account_quarantine");
  ASSERT_EQ(rows_now.size(), 1u);
  const auto& row = rows_now[0];
  // The same key and version renew one row: the count goes to 2, the first failure time stays, and
  // the last failure time, reason and error code take the new values.
  EXPECT_EQ(row.integer("failure_count"), 2);
  EXPECT_EQ(row.text("first_failed_at"), "2025-03-04T02:11:12+00:00");
  EXPECT_EQ(row.text("last_failed_at"), "2025-03-04T02:12:00+00:00");
  EXPECT_EQ(row.text("expires_at"), "2025-03-04T02:13:00+00:00");  // shortened
  EXPECT_EQ(row.text("reason"), "second");
  EXPECT_EQ(row.text("last_error_code"), "E_second");
  EXPECT_TRUE(quarantined("acct"));
  // A quarantine matches only its exact key and credential version.
  EXPECT_FALSE(quarantined("acct", "v2"));
  EXPECT_FALSE(quarantined("other"));
}

TEST_F(QuarantineTest, ExpiryIsInclusiveAndEveryReaderPurges) {
  // a and c expire at 02:12:12 and b at 02:13:12.
  quarantine("a", 60);
  quarantine("b", 120);
  quarantine("c", 60, "x", "v2");
  // The active list holds key and version pairs, returned as a std::set.
  EXPECT_EQ(store().list_active_account_quarantines(),
            (std::set<std::pair<std::string, std::string>>{{"a", "v1"}, {"b", "v1"}, {"c", "v2"}}));
  {
    // One microsecond before its expiry, a is still quarantined.
    clock::ScopedClock last_second(utc(2025, 3, 4, 2, 12, 11, 999999));
    EXPECT_TRUE(quarantined("a"));
  }
  // At exactly 02:12:12 the expiry is reached, so expiry is inclusive, yet all three rows stay
  // until some reader runs.
  clock::ScopedClock expiry(utc(2025, 3, 4, 2, 12, 12));
  EXPECT_EQ(rows(), 3);
  // Testing "b" removes the expired rows of "a" and "c" too.
  EXPECT_TRUE(quarantined("b"));
  // Only b remains: checking b also purged the expired rows of other keys and versions.
  EXPECT_EQ(rows(), 1);
  // a now reads as not quarantined.
  EXPECT_FALSE(quarantined("a"));
  // Quarantining again after the purge starts the count anew.
  quarantine("a", 60);
  // The new row for a starts at failure_count 1, because the purged row is gone and there is
  // nothing to renew.
  EXPECT_EQ(query("SELECT failure_count FROM seller_sprite_account_quarantine WHERE account_key = 'a'")
                .at(0)
                .integer("failure_count"),
            1);
  // By the next day every row has expired, and listing purges them all as well as returning
  // nothing.
  clock::ScopedClock much_later(utc(2025, 3, 5, 0, 0, 0));
  EXPECT_TRUE(store().list_active_account_quarantines().empty());
  EXPECT_EQ(rows(), 0);
}

// ---- tool runs ----------------------------------------------------------------------------

class McpRunTest : public QueueTest {
 protected:
  // Reads the raw stored row for job-1 so tests can check column texts directly.
  sqlite::Row stored() { return query("SELECT * FROM seller_sprite_mcp_runs WHERE job_id = 'job-1'").at(0); }
};

TEST_F(McpRunTest, ANewRunReadsBackQueued) {
  // create_mcp_run takes the request and a user email and returns the new record in the same shape
  // get_mcp_run gives.
  const Json run = store().create_mcp_run(make_request("job-1"), "u@example.com");
  // A new run is queued with row count 0 and no export, error, start or finish time; created_at
  // and updated_at both equal NOW, and params_json comes back parsed as an object.
  EXPECT_EQ(write_json(run, JsonForm::spaced),
            R"({"job_id": "job-1", "user_email": "u@example.com", "scenario": "keyword-research", )"
            R"("mode": "browser-route", "params_json": {"keyword": "蓝牙耳机"}, "result_state": "queued", )"
            R"("result_row_count": 0, "result_export_format": null, "result_export_filename": null, )"
            R"("result_export_job_id": null, "error_json": null, "created_at": ")" +
                std::string(NOW) + R"(", "started_at": null, "finished_at": null, "updated_at": ")" + NOW +
                R"("})");
  // In the table, params_json is spaced JSON text with non-ASCII unescaped.
  EXPECT_EQ(stored().text("params_json"), R"({"keyword": "蓝牙耳机"})");
  EXPECT_EQ(store().get_mcp_run("job-1"), run);
  // A second record for the same job is refused and the first stays.
  EXPECT_THROW(store().create_mcp_run(make_request("job-1", "other"), "v@example.com"),
               sqlite::IntegrityError);
  // The refused second create leaves the first record as it was, with its original scenario and
  // email.
  EXPECT_EQ(store().get_mcp_run("job-1"), run);
}

TEST_F(McpRunTest, TheRunMovesAsItsWritersSayAndTheLastOneWins) {
  store().create_mcp_run(make_request("job-1"), "u@example.com");
  // Failing a queued run is accepted, so these writers check only that the run exists, not which
  // state it is in.
  store().finish_mcp_run_failed("job-1", {{"code", "EARLY"}});

  clock::ScopedClock t1(utc(2025, 3, 4, 2, 12, 0));
  // Marking the run running sets started_at to 10:12 at +08:00.
  store().mark_mcp_run_running("job-1");
  EXPECT_EQ(stored().text("result_state"), "running");
  EXPECT_EQ(stored().text("started_at"), "2025-03-04T10:12:00+08:00");

  clock::ScopedClock t2(utc(2025, 3, 4, 2, 13, 0));
  // Success with an empty export object stores 12 rows, a null format and filename and the job id
  // as export job id, clears the earlier error and stamps finished_at, while started_at stays.
  store().finish_mcp_run_success("job-1", 12, Json::object());
  Json run = store().get_mcp_run("job-1");
  EXPECT_EQ(run["result_state"], "succeeded");
  EXPECT_EQ(run["result_row_count"], 12);
  EXPECT_TRUE(run["result_export_format"].is_null());
  EXPECT_TRUE(run["result_export_filename"].is_null());
  EXPECT_EQ(run["result_export_job_id"], "job-1");
  EXPECT_TRUE(run["error_json"].is_null());  // the earlier failure is cleared
  EXPECT_EQ(run["finished_at"], "2025-03-04T10:13:00+08:00");
  EXPECT_EQ(run["started_at"], "2025-03-04T10:12:00+08:00");

  // A second success at the same 10:13 clock fills in the export format and filename.
  store().finish_mcp_run_success("job-1", 12, {{"format", "xlsx"}, {"filename", "结果.xlsx"}});
  clock::ScopedClock t3(utc(2025, 3, 4, 2, 14, 0));
  // A failure after success switches the state and error and moves finished_at, but keeps the row
  // count and export filename from the success.
  store().finish_mcp_run_failed("job-1", {{"code", "UPLOAD_FAILED"}, {"message", "上传失败"}});
  run = store().get_mcp_run("job-1");
  EXPECT_EQ(run["result_state"], "failed");
  EXPECT_EQ(run["error_json"], (Json{{"code", "UPLOAD_FAILED"}, {"message", "上传失败"}}));
  EXPECT_EQ(stored().text("error_json"), R"({"code": "UPLOAD_FAILED", "message": "上传失败"})");
  EXPECT_EQ(run["result_row_count"], 12);
  EXPECT_EQ(run["result_export_filename"], "结果.xlsx");
  EXPECT_EQ(run["finished_at"], "2025-03-04T10:14:00+08:00");

  clock::ScopedClock t4(utc(2025, 3, 4, 2, 15, 0));
  // Running again restarts started_at at 10:15 without clearing finished_at, which stays at 10:14.
  store().mark_mcp_run_running("job-1");
  run = store().get_mcp_run("job-1");
  EXPECT_EQ(run["result_state"], "running");
  EXPECT_EQ(run["started_at"], "2025-03-04T10:15:00+08:00");
  EXPECT_EQ(run["finished_at"], "2025-03-04T10:14:00+08:00");
  EXPECT_EQ(run["updated_at"], "2025-03-04T10:15:00+08:00");
  // created_at never moves.
  EXPECT_EQ(run["created_at"], NOW);
}

TEST_F(McpRunTest, WritersOnAMissingRunRaiseAndWriteNothing) {
  // store() is called first so the table exists for the count below.
  store();
  // All four calls share one ValueError text that names the job id.
  const std::string message = "ValueError:MCP 调用记录不存在：nope";
  EXPECT_EQ(error_of([&] { (void)store().get_mcp_run("nope"); }), message);
  EXPECT_EQ(error_of([&] { store().mark_mcp_run_running("nope"); }), message);
  EXPECT_EQ(error_of([&] { store().finish_mcp_run_success("nope", 1, Json::object()); }), message);
  EXPECT_EQ(error_of([&] { store().finish_mcp_run_failed("nope", {{"code", "X"}}); }), message);
  // No writer inserts a row for a missing run.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM seller_sprite_mcp_runs"), 0);

  store().create_mcp_run(make_request("job-1"), "u@example.com");
  const Json before = store().get_mcp_run("job-1");
  // The success export payload must be a JSON object, so an array or null is a TypeError, and so
  // is a plain string as failure payload.
  EXPECT_THROW(store().finish_mcp_run_success("job-1", 1, Json::array()), TypeError);
  EXPECT_THROW(store().finish_mcp_run_success("job-1", 1, nullptr), TypeError);
  EXPECT_THROW(store().finish_mcp_run_failed("job-1", "boom"), TypeError);
  // A nested array as the format value gets as far as the database and fails there with
  // DatabaseError.
  EXPECT_THROW(store().finish_mcp_run_success("job-1", 1, {{"format", Json::array()}}),
               sqlite::DatabaseError);
  // A number no database integer holds is out of range, like every other such integer.
  EXPECT_EQ(error_of([&] {
              // The uint64 maximum does not fit a 64-bit signed integer, so it raises RangeError
              // with the code integer_out_of_range.
              store().finish_mcp_run_success("job-1", 1,
                                             {{"format", std::numeric_limits<std::uint64_t>::max()}});
            }),
            "RangeError:integer_out_of_range");
  // A message that is not valid UTF-8 is a ValueError.
  EXPECT_THROW(store().finish_mcp_run_failed("job-1", {{"message", "\xe4\xb8"}}), ValueError);
  // None of the refused writes changed the stored record.
  EXPECT_EQ(store().get_mcp_run("job-1"), before);
  // An empty stored error reads as none.
  exec("UPDATE seller_sprite_mcp_runs SET error_json = ''");
  // An empty error_json text reads as null.
  EXPECT_TRUE(store().get_mcp_run("job-1")["error_json"].is_null());
}

}  // namespace
}  // namespace tessaro::jobhopper::testing
