// Finishing and failing running jobs, failover, and failing queued jobs.

#include "fixture.h"

#include "tessaro/common/errors.h"
#include "tests/support/errors.h"

#include <sqlite3.h>

#include <functional>

namespace tessaro::jobhopper::testing {
namespace {

// Test fixture for ending a running attempt, built on QueueTest. It adds two helpers: one reads
// job-1's tool-run record and one counts success events.
class EndTest : public QueueTest {
 protected:
  // job-1 running on k1 at generation 1, with a tool-run record.
  void SetUp() override {
    // enqueue_owned_mcp_run writes both the queue row and the seller_sprite_mcp_runs row that
    // run_record reads. Tests expect that record to stay at result_state 'queued' until a tool-run
    // form ends it.
    store().enqueue_owned_mcp_run({.request = make_request("job-1"),
                                   .queue_scope = "S",
                                   .root_dir = "/r",
                                   .user_email = "u@example.com"});
    // Fills the credential columns of every queue row, and only job-1 exists here. Tests can then
    // check that a winning end clears session_id, jwt and credential_scope, and that a losing one
    // leaves jwt as 'token'.
    exec("UPDATE seller_sprite_task_queue SET credential_scope = 'scope', session_id = 'sid', jwt = 'token'");
    // After this claim the tests expect job-1 at progress_sequence 1 with exactly one progress
    // event.
    claim_generic("k1");
  }
  // Takes the first row with at(0), so it depends on the record existing. The test that deletes
  // the tool-run table never calls it.
  sqlite::Row run_record() {
    return query("SELECT * FROM seller_sprite_mcp_runs WHERE job_id = 'job-1'").at(0);
  }
  // Counts success events for every job, not just job-1. A test that adds jobs gets the total, so
  // finishing job-2 later brings it to 2.
  std::int64_t success_events() {
    return count("SELECT COUNT(*) AS n FROM seller_sprite_collection_success_events");
  }
};

// One row of the table driving the end-of-attempt tests. It holds a label for failure messages, a
// call that ends job-1 at a given generation and returns whether it won, and the status a win
// should leave.
struct EndCase {
  const char* name;
  std::function<bool(SellerSpriteJobHopper&, std::int64_t generation)> call;
  const char* state;
};

// Two finish forms followed by two fail forms. The order matters to TheCurrentAttemptWinsOnce:
// after its loop, the tool-run record holds the failure written by the last entry, plus the csv
// export format written by the second entry.
const EndCase END_CASES[] = {
    {"finish_task_if_current",
     [](SellerSpriteJobHopper& s, std::int64_t g) {
       // Plain finish with an export_payload. It has no tool-run fields, so it leaves
       // seller_sprite_mcp_runs alone.
       return s.finish_task_if_current({.job_id = "job-1",
                                        .account_key = "k1",
                                        .assignment_generation = g,
                                        .result_path = "/out/result.json",
                                        .row_count = 7,
                                        .export_payload = {{"format", "xlsx"}}});
     },
     "succeeded"},
    {"finish_task_and_mcp_run_if_current",
     [](SellerSpriteJobHopper& s, std::int64_t g) {
       // export_payload is null while mcp_export_payload carries format and filename. The run
       // record is later expected to read result_export_format 'csv' and result_export_job_id
       // 'job-1'.
       return s.finish_task_and_mcp_run_if_current(
           {.job_id = "job-1",
            .account_key = "k1",
            .assignment_generation = g,
            .result_path = "/out/result.json",
            .row_count = 7,
            .export_payload = nullptr,
            .mcp_export_payload = {{"format", "csv"}, {"filename", "a.csv"}}});
     },
     "succeeded"},
    {"fail_task_if_current",
     [](SellerSpriteJobHopper& s, std::int64_t g) {
       // The payload's code is expected in last_error_code, and the whole payload in error_json.
       return s.fail_task_if_current({.job_id = "job-1",
                                      .account_key = "k1",
                                      .assignment_generation = g,
                                      .error_payload = {{"code", "LOGIN_FAILED"}, {"message", "登录失败"}}});
     },
     "failed"},
    {"fail_task_and_mcp_run_if_current",
     [](SellerSpriteJobHopper& s, std::int64_t g) {
       // update_mcp_run = true makes this fail form write the tool-run record as well. Being the
       // last case, its failure is what the record ends with.
       return s.fail_task_and_mcp_run_if_current(
           {.job_id = "job-1",
            .account_key = "k1",
            .assignment_generation = g,
            .error_payload = {{"code", "LOGIN_FAILED"}, {"message", "登录失败"}},
            .update_mcp_run = true});
     },
     "failed"},
};

// Generation 0 is below and 2 is above the current generation 1. Every form must return false for
// both.
TEST_F(EndTest, StaleAttemptsLoseAndChangeNothing) {
  for (const auto& c : END_CASES) {
    for (const std::int64_t generation : {0, 2}) {
      EXPECT_FALSE(c.call(store(), generation)) << c.name << " " << generation;
    }
  }
  // After all eight losing calls the row must look exactly as SetUp left it: still running,
  // sequence 1, jwt kept, one event, no success event, and the tool run still queued.
  const auto row = row_of("job-1");
  EXPECT_EQ(row.text("status"), "running");
  EXPECT_EQ(row.integer("progress_sequence"), 1);
  EXPECT_EQ(row.text("jwt"), "token");
  EXPECT_EQ(events("job-1").size(), 1u);
  EXPECT_EQ(success_events(), 0);
  EXPECT_EQ(run_record().text("result_state"), "queued");
}

// The four forms run one after another against the same row. Each case starts by putting job-1
// back into a running state with owner, lease and credentials.
TEST_F(EndTest, TheCurrentAttemptWinsOnce) {
  for (const auto& c : END_CASES) {
    SCOPED_TRACE(c.name);
    // Restores only what the previous case cleared. assignment_generation and assigned_account_key
    // are left alone, so every case still ends the job as generation 1 on k1.
    exec(
        "UPDATE seller_sprite_task_queue SET status = 'running', execution_owner = 'o', lease_expires_at = "
        "'x', "
        "session_id = 'sid', jwt = 'token', credential_scope = 'scope', runtime_auth_required = 1, "
        "expected_user_email = 'u@example.com'");
    // Emptying the success events lets each case count only its own. Setting result_state to
    // 'running' gives the tool-run forms a running record to end.
    exec("DELETE FROM seller_sprite_collection_success_events");
    exec("UPDATE seller_sprite_mcp_runs SET result_state = 'running'");
    // progress_sequence keeps rising across cases, so the expected value is read from the row each
    // time. For example, 1 before the first case gives 2 after it.
    const auto before = row_of("job-1").integer("progress_sequence");
    EXPECT_TRUE(c.call(store(), 1));
    // The second identical call returns false because the job is no longer running. An end is
    // therefore applied at most once per attempt.
    EXPECT_FALSE(c.call(store(), 1));  // once ended, the same call loses
    const auto row = row_of("job-1");
    EXPECT_EQ(row.text("status"), c.state);
    EXPECT_EQ(row.text("finished_at"), NOW);
    EXPECT_EQ(row.integer("progress_sequence"), before + 1);
    EXPECT_EQ(row.text("progress_stage"), c.state);
    // A winning end drops the attempt's ownership, lease, heartbeat and credentials, including the
    // ones the reset just filled in.
    for (const char* cleared : {"execution_owner", "heartbeat_at", "lease_expires_at", "session_id", "jwt",
                                "credential_scope", "expected_user_email"}) {
      EXPECT_TRUE(row.is_null(cleared)) << cleared;
    }
    // The reset set runtime_auth_required to 1, and the end puts it back to 0.
    // assigned_account_key stays k1, so the row still shows which account ran the job.
    EXPECT_EQ(row.integer("runtime_auth_required"), 0);
    EXPECT_EQ(row.text("assigned_account_key"), "k1");
    const auto last = events("job-1").back();
    EXPECT_EQ(last["stage"], c.state);
    EXPECT_EQ(last["sequence"], before + 1);
    // The final event carries the outcome, which equals the new status.
    EXPECT_EQ(last["metadata"], (Json{{"outcome", c.state}}));
    // Only the two finish forms add a success event. Since the table is emptied per case, the
    // expected count is 1 for a finish and 0 for a fail.
    const bool succeeded = std::string(c.state) == "succeeded";
    EXPECT_EQ(success_events(), succeeded ? 1 : 0);
    if (succeeded) {
      EXPECT_EQ(row.text("result_path"), "/out/result.json");
      EXPECT_EQ(row.integer("row_count"), 7);
      EXPECT_TRUE(row.is_null("error_json"));
    } else {
      // error_json is expected as the payload serialised with ", " and ": " separators, with the
      // non-ASCII message stored unescaped.
      EXPECT_EQ(row.text("error_json"), R"({"code": "LOGIN_FAILED", "message": "登录失败"})");
      EXPECT_EQ(row.text("last_error_code"), "LOGIN_FAILED");
    }
  }
  // Only the forms with the tool run touched it; the last one failed it.
  const auto run = run_record();
  EXPECT_EQ(run.text("result_state"), "failed");
  EXPECT_EQ(run.text("error_json"), R"({"code": "LOGIN_FAILED", "message": "登录失败"})");
  // The csv format written by the second case survives the fail written by the fourth, so failing
  // the tool run does not clear its export columns.
  EXPECT_EQ(run.text("result_export_format"), "csv");
  EXPECT_EQ(run.text("result_export_job_id"), "job-1");
  EXPECT_EQ(run.text("updated_at"), NOW);
}

// last_error_code follows the payload's code only when that code is truthy. A missing code, a null
// and 0 all read back as empty text, while the number 42 reads back as "42".
TEST_F(EndTest, LastErrorCodeComesFromTheTruthyCode) {
  const std::pair<Json, const char*> cases[] = {
      {Json{{"message", "m"}}, ""},
      {Json{{"code", nullptr}}, ""},
      {Json{{"code", 0}}, ""},
      {Json{{"code", 42}}, "42"},
      {Json{{"code", "SELLER_SPRITE_QUEUE_ABORTED"}}, "SELLER_SPRITE_QUEUE_ABORTED"},
  };
  for (const auto& [payload, code] : cases) {
    // Each round puts job-1 back to running so that generation 1 can end it again. Each round's
    // call writes last_error_code anew.
    exec("UPDATE seller_sprite_task_queue SET status = 'running'");
    ASSERT_TRUE(store().fail_task_if_current(
        {.job_id = "job-1", .account_key = "k1", .assignment_generation = 1, .error_payload = payload}));
    // The payload is printed on failure to show which case broke.
    EXPECT_EQ(row_of("job-1").text("last_error_code"), code) << write_json(payload);
  }
}

// With the tool-run table emptied, every form that needs the record throws ValueError. The job
// stays running with its owner, and gets no new event and no success event.
TEST_F(EndTest, AMissingToolRunRecordKeepsTheJobRunning) {
  exec("DELETE FROM seller_sprite_mcp_runs");
  // Without an export record the tool run is not asked for.
  for (const bool with_export : {true, false}) {
    // Reset before each round, because the with_export = false round ends job-1 successfully.
    exec("UPDATE seller_sprite_task_queue SET status = 'running', execution_owner = 'o'");
    if (with_export) {
      try {
        // An empty object still counts as an export for the tool run, so the missing record raises
        // here.
        store().finish_task_and_mcp_run_if_current({.job_id = "job-1",
                                                    .account_key = "k1",
                                                    .assignment_generation = 1,
                                                    .result_path = "/r",
                                                    .row_count = 1,
                                                    .export_payload = nullptr,
                                                    .mcp_export_payload = Json::object()});
        // Reached only if the call above returned instead of throwing.
        FAIL();
      } catch (const ValueError& e) {
        // The message is compared exactly and ends with the job id.
        EXPECT_STREQ(e.what(), "MCP 调用记录不存在：job-1");
      }
      // With update_mcp_run = true, the fail form needs the record too and raises the same error
      // type.
      EXPECT_THROW(store().fail_task_and_mcp_run_if_current({.job_id = "job-1",
                                                             .account_key = "k1",
                                                             .assignment_generation = 1,
                                                             .error_payload = {{"code", "X"}},
                                                             .update_mcp_run = true}),
                   ValueError);
      const auto row = row_of("job-1");
      EXPECT_EQ(row.text("status"), "running");
      EXPECT_EQ(row.text("execution_owner"), "o");
      EXPECT_EQ(events("job-1").size(), 1u);
      EXPECT_EQ(success_events(), 0);
    } else {
      // A null mcp_export_payload needs no tool-run record, so the finish wins and returns true.
      EXPECT_TRUE(store().finish_task_and_mcp_run_if_current({.job_id = "job-1",
                                                              .account_key = "k1",
                                                              .assignment_generation = 1,
                                                              .result_path = "/r",
                                                              .row_count = 1,
                                                              .export_payload = nullptr,
                                                              .mcp_export_payload = nullptr}));
    }
  }
}

// A list as an export field value is refused with DatabaseError. The status check that follows
// shows the job was not ended by the refused call.
TEST_F(EndTest, AnExportRecordOrListCannotBeStoredInAToolRunColumn) {
  EXPECT_THROW(
      store().finish_task_and_mcp_run_if_current({.job_id = "job-1",
                                                  .account_key = "k1",
                                                  .assignment_generation = 1,
                                                  .result_path = "/r",
                                                  .row_count = 1,
                                                  .export_payload = nullptr,
                                                  .mcp_export_payload = {{"format", Json::array()}}}),
      sqlite::DatabaseError);
  // Only job-1's status is checked after the first refusal. The null error payload below is then
  // expected to raise TypeError.
  EXPECT_EQ(row_of("job-1").text("status"), "running");
  EXPECT_THROW(
      store().fail_task_if_current(
          {.job_id = "job-1", .account_key = "k1", .assignment_generation = 1, .error_payload = nullptr}),
      TypeError);
}

// finish_task and fail_task take no account key or generation, so they apply whatever state the
// job is in.
TEST_F(EndTest, UnconditionalFormsEndAJobInAnyState) {
  // A failed job made succeeded keeps its last error code and gets its first success event.
  store().fail_task({.job_id = "job-1", .error_payload = {{"code", "E1"}}});
  EXPECT_EQ(row_of("job-1").text("status"), "failed");
  // Unlike fail_task_if_current, which copied the code into last_error_code, this fail_task call
  // is expected to leave last_error_code null.
  EXPECT_TRUE(row_of("job-1").is_null("last_error_code"));
  // Two finishes in a row. The second overwrites result_path and, with a null export_payload,
  // clears export_json. Success events stay at 1, so finishing an already succeeded job adds no
  // second event.
  store().finish_task({.job_id = "job-1", .result_path = "/r", .row_count = 3, .export_payload = {{"a", 1}}});
  store().finish_task({.job_id = "job-1", .result_path = "/r2", .row_count = 4, .export_payload = nullptr});
  const auto row = row_of("job-1");
  EXPECT_EQ(row.text("status"), "succeeded");
  EXPECT_EQ(row.text("result_path"), "/r2");
  EXPECT_TRUE(row.is_null("export_json"));
  EXPECT_TRUE(row.is_null("error_json"));
  EXPECT_EQ(success_events(), 1);
  const auto timeline = events("job-1");
  // Four events: SetUp's at sequence 1, then the fail, the first finish and the second finish at
  // 2, 3 and 4.
  ASSERT_EQ(timeline.size(), 4u);
  EXPECT_EQ(timeline[3]["sequence"], 4);
  // fail_task on a succeeded job keeps the result and the success event.
  store().fail_task({.job_id = "job-1", .error_payload = {{"code", "E2"}}});
  EXPECT_EQ(row_of("job-1").text("result_path"), "/r2");
  EXPECT_EQ(success_events(), 1);
  // A queued job can be finished without running.
  enqueue("job-2");
  // job-2 was only enqueued, never claimed. Finishing it leaves started_at null and brings the
  // success-event total for both jobs to 2.
  store().finish_task({.job_id = "job-2", .result_path = "/r", .row_count = 0, .export_payload = nullptr});
  EXPECT_TRUE(row_of("job-2").is_null("started_at"));
  EXPECT_EQ(success_events(), 2);
}

// An unknown job is reported, never recorded as ended.
TEST_F(EndTest, UnconditionalFormsRaiseForAnUnknownJob) {
  // Both unconditional forms must report the unknown job with identical text.
  const std::function<void()> calls[] = {
      [&] {
        store().finish_task(
            {.job_id = "ghost", .result_path = "/r", .row_count = 0, .export_payload = nullptr});
      },
      [&] {
        store().fail_task({.job_id = "ghost", .error_payload = {{"code", "X"}}});
      },
  };
  for (const auto& call : calls) {
    // The expected text is the exception type name, a colon, and the message naming the job.
    EXPECT_EQ(tests::error_of([&] { call(); }), "ValueError:任务不存在：ghost");
  }
  // The table still holds only the one event from SetUp, so neither call wrote an event for ghost.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM seller_sprite_task_progress_events"), 1);
  EXPECT_EQ(success_events(), 0);
}

// Text that is not UTF-8 would reach the shared file, where every later reader of the row
// fails on it: each operation refuses it, naming the argument, before it writes anything.
TEST_F(EndTest, TextThatIsNotUtf8IsRefusedBeforeAnyWrite) {
  // The byte 0xFF never occurs in valid UTF-8, so this two-byte string fails validation.
  const std::string bad = "k\xff";
  // Each entry pairs the argument name expected in the error with a call that passes the bad text
  // in that one argument. The calls cover enqueue, the three claim forms, finish and failover.
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"queue_scope",
       [&] { store().enqueue({.request = make_request("job-2"), .queue_scope = bad, .root_dir = "/r"}); }},
      {"root_dir",
       [&] { store().enqueue({.request = make_request("job-2"), .queue_scope = "S", .root_dir = bad}); }},
      {"requested_account_key",
       [&] {
         store().enqueue({.request = make_request("job-2"),
                          .queue_scope = "S",
                          .root_dir = "/r",
                          .account_route = "user_binding",
                          .requested_account_key = bad});
       }},
      {"user_email",
       [&] {
         store().enqueue_owned_mcp_run(
             {.request = make_request("job-2"), .queue_scope = "S", .root_dir = "/r", .user_email = bad});
       }},
      {"worker_key",
       [&] {
         (void)store().claim_next_generic_for_account(
             {.queue_scope = "S", .account_key = "k2", .assigned_account = "n", .worker_key = bad});
       }},
      {"execution_owner",
       [&] {
         (void)store().claim_next(
             {.queue_scope = "T", .worker_key = "w", .assigned_account = "n", .execution_owner = bad});
       }},
      {"assigned_account",
       [&] {
         (void)store().claim_user_binding_task({.job_id = "job-1",
                                                .account_id = "a",
                                                .account_key = "k2",
                                                .assigned_account = bad,
                                                .worker_key = "w"});
       }},
      {"result_path",
       [&] {
         (void)store().finish_task_if_current({.job_id = "job-1",
                                               .account_key = "k1",
                                               .assignment_generation = 1,
                                               .result_path = bad,
                                               .row_count = 1,
                                               .export_payload = nullptr});
       }},
      {"filename",
       [&] {
         (void)store().finish_task_and_mcp_run_if_current({.job_id = "job-1",
                                                           .account_key = "k1",
                                                           .assignment_generation = 1,
                                                           .result_path = "/r",
                                                           .row_count = 1,
                                                           .export_payload = nullptr,
                                                           .mcp_export_payload = {{"filename", bad}}});
       }},
      {"replacement_account",
       [&] {
         (void)store().reassign_task_for_failover({.job_id = "job-1",
                                                   .current_account_key = "k1",
                                                   .current_generation = 1,
                                                   .replacement_account_key = "k2",
                                                   .replacement_account = bad,
                                                   .worker_key = "w",
                                                   .error_code = "E",
                                                   .retry_reason = "r"});
       }},
  };
  // Each call must raise ValueError with the text "<name> must be valid UTF-8".
  for (const auto& [name, call] : calls) {
    EXPECT_EQ(tests::error_of([&] { call(); }), "ValueError:" + std::string(name) + " must be valid UTF-8");
  }
  // Afterwards there is still one queue row, since job-2 was never added. job-1 is still running
  // at generation 1 with its one event and its queued tool run, so none of the ten calls wrote
  // anything.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM seller_sprite_task_queue"), 1);
  const auto row = row_of("job-1");
  EXPECT_EQ(row.text("status"), "running");
  EXPECT_EQ(row.integer("assignment_generation"), 1);
  EXPECT_EQ(events("job-1").size(), 1u);
  EXPECT_EQ(run_record().text("result_state"), "queued");
}

// ---- failover -----------------------------------------------------------------------------

TEST_F(EndTest, FailoverOutcomes) {
  // With "other" running on k2 in scope S, k2 counts as busy. Raising job-1 straight to generation
  // 4 lets the test use 3 as a stale generation.
  enqueue("other");
  claim_generic("k2");  // "other" runs on k2
  exec("UPDATE seller_sprite_task_queue SET assignment_generation = 4 WHERE job_id = 'job-1'");
  // Moves job-1 off the given key and generation onto the replacement key. Every call uses the
  // same account name, worker key, error code and retry reason.
  auto reassign = [&](const std::string& current, std::int64_t generation, const std::string& replacement) {
    return store().reassign_task_for_failover({.job_id = "job-1",
                                               .current_account_key = current,
                                               .current_generation = generation,
                                               .replacement_account_key = replacement,
                                               .replacement_account = "备用账号",
                                               .worker_key = "w-new",
                                               .error_code = "ACCOUNT_LOCKED",
                                               .retry_reason = "login_failed"});
  };
  // stale_attempt with no status covers both a wrong generation (3 instead of 4) and a wrong
  // current key (k9 instead of k1).
  const FailoverReassignmentResult stale{"stale_attempt", std::nullopt};
  EXPECT_EQ(reassign("k1", 3, "k3"), stale);
  EXPECT_EQ(reassign("k9", 4, "k3"), stale);
  // k2 is running "other" in the same scope, so the result is replacement_busy. The generation is
  // still 4 afterwards, so none of the three refusals changed the row.
  EXPECT_EQ(reassign("k1", 4, "k2"), (FailoverReassignmentResult{"replacement_busy", std::nullopt}));
  EXPECT_EQ(row_of("job-1").integer("assignment_generation"), 4);

  const auto before = row_of("job-1");
  // A successful move raises assignment_generation from 4 to 5, failover_count from 0 to 1 and
  // progress_sequence from 1 to 2. It also puts the error code, retry reason and new worker into
  // the returned status.
  const auto moved = reassign("k1", 4, "k3");
  ASSERT_EQ(moved.outcome, "reassigned");
  const Json& status = *moved.status;
  EXPECT_EQ(status["assigned_account_key"], "k3");
  EXPECT_EQ(status["assigned_account"], "备用账号");
  EXPECT_EQ(status["worker_key"], "w-new");
  EXPECT_EQ(status["assignment_generation"], 5);
  EXPECT_EQ(status["failover_count"], 1);
  EXPECT_EQ(status["last_error_code"], "ACCOUNT_LOCKED");
  EXPECT_EQ(status["retry_reason"], "login_failed");
  EXPECT_EQ(status["stage"], "reassigned");
  EXPECT_EQ(status["progress_sequence"], 2);
  const auto after = row_of("job-1");
  EXPECT_EQ(after.text("last_failed_account_key"), "k1");
  // The row keeps the running attempt's owner, lease, heartbeat and start time across the move.
  for (const char* kept : {"execution_owner", "lease_expires_at", "heartbeat_at", "started_at"}) {
    EXPECT_EQ(after.text(kept), before.text(kept)) << kept;
  }
  const auto last = events("job-1").back();
  EXPECT_EQ(last["stage"], "reassigned");
  EXPECT_EQ(last["assignment_generation"], 5);
  EXPECT_EQ(last["metadata"], (Json{{"outcome", "reassigned"}}));
  // The same request is now stale, since the job sits at generation 5 on k3.
  EXPECT_EQ(reassign("k1", 4, "k3"), stale);
  // The old attempt has lost the job; the new one ends it.
  EXPECT_FALSE(store().update_task_progress({.job_id = "job-1",
                                             .account_key = "k1",
                                             .assignment_generation = 4,
                                             .execution_owner = "owner-1",
                                             .stage = "processing"}));
  // Progress is accepted from k3 at generation 5 and refused from k1 at generation 4. Both calls
  // use the same execution_owner, which the move left in place.
  EXPECT_TRUE(store().update_task_progress({.job_id = "job-1",
                                            .account_key = "k3",
                                            .assignment_generation = 5,
                                            .execution_owner = "owner-1",
                                            .stage = "processing"}));
  // Reassigning onto its own key keeps the key and raises the counters.
  const auto same = reassign("k3", 5, "k3");
  // Reassigning k3 onto k3 raises the generation from 5 to 6 and records k3 itself as
  // last_failed_account_key.
  ASSERT_EQ(same.outcome, "reassigned");
  EXPECT_EQ((*same.status)["assignment_generation"], 6);
  EXPECT_EQ(row_of("job-1").text("last_failed_account_key"), "k3");
  // A busy replacement in another scope does not count.
  exec("UPDATE seller_sprite_task_queue SET queue_scope = 'T' WHERE job_id = 'other'");
  // Once "other" sits in scope T, k2 no longer counts as busy for a job in S, so the move onto k2
  // succeeds.
  EXPECT_EQ(reassign("k3", 6, "k2").outcome, "reassigned");
  // An unknown job gives stale_attempt rather than an error.
  EXPECT_EQ(reassign("ghost", 1, "k4"), stale);
}

// ---- failing queued jobs ------------------------------------------------------------------

using FailQueuedTest = QueueTest;

// fail_queued_task changes only rows whose status is 'queued', and a user-bound queued job counts
// too. It returns false for a repeat, for a running job and for an unknown job.
TEST_F(FailQueuedTest, OnlyAQueuedJobIsFailedOnce) {
  enqueue("queued");
  enqueue_user_bound("bound", "a1", "k1");
  enqueue("running");
  exec("UPDATE seller_sprite_task_queue SET status = 'running' WHERE job_id = 'running'");
  const Json payload = {{"code", "CANCELLED"}, {"message", "用户取消"}};
  EXPECT_TRUE(store().fail_queued_task({.job_id = "queued", .error_payload = payload}));
  EXPECT_FALSE(store().fail_queued_task({.job_id = "queued", .error_payload = payload}));
  EXPECT_TRUE(store().fail_queued_task({.job_id = "bound", .error_payload = payload}));
  EXPECT_FALSE(store().fail_queued_task({.job_id = "running", .error_payload = payload}));
  EXPECT_FALSE(store().fail_queued_task({.job_id = "ghost", .error_payload = payload}));
  const auto row = row_of("queued");
  EXPECT_EQ(row.text("status"), "failed");
  EXPECT_EQ(row.text("error_json"), R"({"code": "CANCELLED", "message": "用户取消"})");
  // The job never ran, so its generation stays 0. Its only event is the failure, at sequence 1.
  EXPECT_EQ(row.integer("assignment_generation"), 0);
  const auto timeline = events("queued");
  ASSERT_EQ(timeline.size(), 1u);
  EXPECT_EQ(timeline[0]["sequence"], 1);
  EXPECT_EQ(timeline[0]["stage"], "failed");
  EXPECT_EQ(row_of("running").text("status"), "running");
}

// Bulk failing by user e-mail touches only queued jobs on the user_binding route whose stored
// e-mail matches. Excluded here are a running bound job, another user's job, and a pool job that
// merely carries the same expected e-mail.
TEST_F(FailQueuedTest, UserBoundJobsOfOneUserAreFailedWithTheirToolRuns) {
  enqueue_user_bound("mine-1", "a1", "k1", "S", "Alice@Example.com");
  store().enqueue_owned_mcp_run({.request = make_request("mine-2"),
                                 .queue_scope = "S",
                                 .root_dir = "/r",
                                 .user_email = "alice@example.com",
                                 .account_route = "user_binding",
                                 .requested_account_id = "a2",
                                 .requested_account_key = "k2"});
  enqueue_user_bound("mine-running", "a3", "k3", "S", "alice@example.com");
  ASSERT_TRUE(store().claim_user_binding_task({.job_id = "mine-running",
                                               .account_id = "a3",
                                               .account_key = "k3",
                                               .assigned_account = "n",
                                               .worker_key = "w"}));
  enqueue_user_bound("theirs", "a4", "k4", "S", "bob@example.com");
  store().enqueue({.request = make_request("pooled"),
                   .queue_scope = "S",
                   .root_dir = "/r",
                   .expected_user_email = "alice@example.com"});

  EXPECT_EQ(
      store().fail_queued_user_binding_tasks({.user_email = "  ALICE@example.COM\t", .reason = "解除绑定"}),
      2);
  for (const char* failed : {"mine-1", "mine-2"}) {
    const auto row = row_of(failed);
    EXPECT_EQ(row.text("status"), "failed");
    // The code is always the dedicated-account one, and the reason becomes the message.
    EXPECT_EQ(row.text("error_json"),
              R"({"code": "SELLER_SPRITE_DEDICATED_ACCOUNT_UNAVAILABLE", "message": "解除绑定"})");
    // The e-mail is cleared, and the last event's sequence equals the row's progress_sequence.
    EXPECT_TRUE(row.is_null("expected_user_email"));
    EXPECT_EQ(events(failed).back()["sequence"], row.integer("progress_sequence"));
  }
  // mine-2 was created with enqueue_owned_mcp_run, so its tool-run record is failed as well, with
  // finished_at set.
  const auto run = query("SELECT * FROM seller_sprite_mcp_runs WHERE job_id = 'mine-2'").at(0);
  EXPECT_EQ(run.text("result_state"), "failed");
  EXPECT_EQ(run.text("finished_at"), NOW);
  for (const char* untouched : {"mine-running", "theirs", "pooled"}) {
    EXPECT_NE(row_of(untouched).text("status"), "failed") << untouched;
  }
  // A second call finds nothing, because the jobs it failed are no longer queued.
  EXPECT_EQ(store().fail_queued_user_binding_tasks({.user_email = "alice@example.com", .reason = "again"}),
            0);
  // The single-job form refuses the pool job and the running job. It accepts another user's queued
  // bound job, and an empty reason is stored as an empty message.
  EXPECT_FALSE(store().fail_queued_user_binding_task({.job_id = "pooled", .reason = "r"}));
  EXPECT_FALSE(store().fail_queued_user_binding_task({.job_id = "mine-running", .reason = "r"}));
  EXPECT_TRUE(store().fail_queued_user_binding_task({.job_id = "theirs", .reason = ""}));
  EXPECT_EQ(row_of("theirs").text("error_json"),
            R"({"code": "SELLER_SPRITE_DEDICATED_ACCOUNT_UNAVAILABLE", "message": ""})");
  // An e-mail of white space only matches jobs stored with an empty e-mail.
  enqueue_user_bound("empty-mail", "a5", "k5", "S", "");
  // Returns 1: only empty-mail matches, since "theirs" has already failed.
  EXPECT_EQ(store().fail_queued_user_binding_tasks({.user_email = "   ", .reason = "r"}), 1);
}

// More jobs than one statement binds: the failure goes through in several statements of one
// transaction, and every job gets its event.
TEST_F(FailQueuedTest, ManyJobsGoInChunksUnderTheVariableLimit) {
  store();
  // With a per-statement limit of N, this makes 2N + 7 jobs, which need three chunks of N, N and
  // 7.
  const int jobs = 2 * static_cast<int>(detail::MAX_JOBS_PER_STATEMENT) + 7;
  ASSERT_GT(sqlite::with_connection(db_, [](sqlite::Connection& conn) { return conn.variable_limit(); }), 3);
  // Inserts the jobs directly through one immediate transaction. Each is a queued user_binding job
  // with the same e-mail, so all of them match the bulk call.
  sqlite::with_connection(db_, [&](sqlite::Connection& conn) {
    conn.begin_immediate();
    for (int i = 0; i < jobs; ++i) {
      conn.run(
          "INSERT INTO seller_sprite_task_queue (job_id, queue_scope, status, request_json, root_dir, "
          "created_at, "
          "account_route, expected_user_email, progress_at) VALUES (?, 'S', 'queued', '{}', '/r', ?, "
          "'user_binding', 'many@example.com', ?)",
          "bulk-" + std::to_string(i), NOW, NOW);
    }
  });
  // Every job is reported failed, has status 'failed', and has its own failed progress event.
  EXPECT_EQ(store().fail_queued_user_binding_tasks({.user_email = "many@example.com", .reason = "r"}), jobs);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM seller_sprite_task_queue WHERE status = 'failed'"), jobs);
  EXPECT_EQ(
      count("SELECT COUNT(*) AS n FROM seller_sprite_task_progress_events WHERE progress_stage = 'failed'"),
      jobs);
}

}  // namespace
}  // namespace tessaro::jobhopper::testing
