// Time texts, vocabulary helpers, the task status record, enqueueing and the progress
// timeline.

#include "fixture.h"

#include "tessaro/common/errors.h"
#include "tests/support/errors.h"

#include <cmath>
#include <limits>

namespace tessaro::jobhopper::testing {
namespace {

using namespace detail;

// ---- time texts ---------------------------------------------------------------------------

struct TimeCase {
  // The zone name that ScopedTimeZone sets for the case.
  const char* zone;
  // The fixed UTC instant the clock is set to.
  clock::TimePoint now;
  double ahead;  // NaN: _now_iso
  // The expected text, always to the second with a numeric offset.
  const char* expected;
};

TEST(TimeTextTest, LocalTimeWithOffsetToTheSecond) {
  // NaN marks the cases that call _now_iso instead of _future_iso.
  const double now = std::numeric_limits<double>::quiet_NaN();
  // 02:11:12.999999 UTC prints as 02:11:12, so fractions are cut, not rounded; 30.999 s after
  // 10:11:12 gives 10:11:42 for the same reason, and Kolkata shows that half-hour offsets are
  // kept.
  const TimeCase cases[] = {
      {"UTC", utc(2025, 3, 4, 2, 11, 12, 999999), now, "2025-03-04T02:11:12+00:00"},
      {"Asia/Shanghai", utc(2025, 3, 4, 2, 11, 12), now, "2025-03-04T10:11:12+08:00"},
      {"America/New_York", utc(2025, 1, 15, 12, 0, 0), now, "2025-01-15T07:00:00-05:00"},
      {"America/New_York", utc(2025, 7, 15, 12, 0, 0), now, "2025-07-15T08:00:00-04:00"},
      {"Asia/Kolkata", utc(2025, 3, 4, 0, 0, 0), now, "2025-03-04T05:30:00+05:30"},
      {"Asia/Shanghai", utc(2025, 3, 4, 2, 11, 12), 60, "2025-03-04T10:12:12+08:00"},
      {"Asia/Shanghai", utc(2025, 3, 4, 2, 11, 12), 30.999, "2025-03-04T10:11:42+08:00"},
      // Zero, negative and NaN leases all become 0.01 s.
      {"Asia/Shanghai", utc(2025, 3, 4, 2, 11, 12), 0, "2025-03-04T10:11:12+08:00"},
      {"Asia/Shanghai", utc(2025, 3, 4, 2, 11, 12), -5, "2025-03-04T10:11:12+08:00"},
      {"Asia/Shanghai", utc(2025, 3, 4, 2, 11, 12, 995000), 0, "2025-03-04T10:11:13+08:00"},
      // The offset of now is kept across a daylight-saving change within the interval.
      {"America/New_York", utc(2025, 3, 9, 6, 30, 0), 3600, "2025-03-09T02:30:00-05:00"},
  };
  // For the 0.01 s floor, 02:11:12.995 plus 0.01 is 02:11:13.005, which prints 10:11:13. In the
  // daylight-saving case, 06:30 UTC on 9 March is 01:30 at -05:00; an hour later the zone is at
  // -04:00, yet the text keeps -05:00 and prints 02:30.
  for (const auto& c : cases) {
    // Each case sets its own zone and clock, and both are restored when the iteration ends.
    ScopedTimeZone zone(c.zone);
    clock::ScopedClock fixed(c.now);
    const std::string text = std::isnan(c.ahead) ? _now_iso() : _future_iso(c.ahead);
    EXPECT_EQ(text, c.expected) << c.zone << " +" << c.ahead;
  }
  ScopedTimeZone zone("Asia/Shanghai");
  clock::ScopedClock fixed(utc(2025, 3, 4, 2, 11, 12, 995000));
  // A NaN lease also takes the 0.01 s floor: .995 becomes 13.005 and prints as 10:11:13.
  EXPECT_EQ(_future_iso(std::numeric_limits<double>::quiet_NaN()), "2025-03-04T10:11:13+08:00");
}

TEST(TimeTextTest, LeasesBeyondTheCalendarAreRangeErrors) {
  // The UTC zone keeps the offset at +00:00, so the year bound below is exact.
  ScopedTimeZone zone("UTC");
  clock::ScopedClock fixed(utc(2025, 3, 4, 2, 11, 12));
  // Positive infinity, 1e300 and about 9.46e11 seconds, roughly 30,000 years, all land past year
  // 9999 and raise RangeError.
  EXPECT_THROW(_future_iso(std::numeric_limits<double>::infinity()), RangeError);
  EXPECT_THROW(_future_iso(1e300), RangeError);
  EXPECT_THROW(_future_iso(300.0 * 365 * 86400 * 100), RangeError);  // beyond year 9999
  // Negative infinity is no error: like other negative leases it becomes 0.01 s and prints the
  // current second.
  EXPECT_EQ(_future_iso(-std::numeric_limits<double>::infinity()), "2025-03-04T02:11:12+00:00");
  // The last second of year 9999, and one past it.
  EXPECT_EQ(_future_iso(251661246527.0), "9999-12-31T23:59:59+00:00");
  // One second more passes 9999-12-31T23:59:59, so the boundary is exact.
  EXPECT_THROW(_future_iso(251661246528.0), RangeError);
}

// Texts written under different offsets sort wrongly as text; the queue compares instants.
TEST(TimeTextTest, StoredTimesCompareAsInstantsAcrossOffsets) {
  // Runs the generated SQL on an in-memory database, so only the text _instant_sql builds is under
  // test.
  const auto row = sqlite::with_connection(":memory:", [](sqlite::Connection& conn) {
    // The same two bound parameters are compared once as instants through _instant_sql and once as
    // raw text.
    const std::string sql =
        "SELECT " + _instant_sql("?1") + " < " + _instant_sql("?2") + " AS earlier, ?1 < ?2 AS text_order";
    return *conn.query_one(sql, "2025-03-04T10:00:00+08:00", "2025-03-04T03:00:00+00:00");
  });
  EXPECT_EQ(row.integer("earlier"), 1);     // 02:00Z is before 03:00Z
  EXPECT_EQ(row.integer("text_order"), 0);  // as text it would sort after
}

// ---- vocabulary ---------------------------------------------------------------------------

TEST(VocabularyTest, StageOwnerAndTaskKind) {
  // succeeded maps to "finished", while the other known states and any unknown status come back
  // unchanged.
  const std::pair<const char*, const char*> stages[] = {{"queued", "queued"},
                                                        {"running", "running"},
                                                        {"succeeded", "finished"},
                                                        {"failed", "failed"},
                                                        {"odd", "odd"}};
  for (const auto& [status, stage] : stages) EXPECT_EQ(_stage_for_status(status), stage);

  // A given owner is kept as is, spaces included; only an empty or missing owner falls back to
  // "worker:" plus the worker key, even when that key is empty.
  EXPECT_EQ(_claim_owner(" owner ", "w1"), " owner ");
  EXPECT_EQ(_claim_owner(std::string(), "w1"), "worker:w1");
  EXPECT_EQ(_claim_owner(std::nullopt, "w1"), "worker:w1");
  EXPECT_EQ(_claim_owner(std::nullopt, ""), "worker:");

  // Scenario matching trims whitespace, including an ideographic space and a newline, and ignores
  // case; the underscore spelling and any other scenario, empty included, are generic.
  const std::pair<const char*, std::string_view> kinds[] = {
      {"listing-analysis", TASK_KIND_LISTING_ANALYSIS},
      {"  Listing-Analysis\u3000", TASK_KIND_LISTING_ANALYSIS},
      {"LISTING-ANALYSIS\n", TASK_KIND_LISTING_ANALYSIS},
      {"listing_analysis", TASK_KIND_GENERIC},
      {"keyword-research", TASK_KIND_GENERIC},
      {"", TASK_KIND_GENERIC},
  };
  for (const auto& [scenario, kind] : kinds) {
    EXPECT_EQ(_task_kind_for_request(make_request("j", scenario)), kind) << scenario;
  }
}

// ---- task status record -------------------------------------------------------------------

using StatusRecordTest = QueueTest;

TEST_F(StatusRecordTest, AQueuedJobReadsBackWithEveryKeyInOrder) {
  // The fixture's enqueue returns the status record, so the last check compares it with
  // get_status.
  const Json status = enqueue("job-1");
  std::vector<std::string> keys;
  for (const auto& item : status.items()) keys.push_back(item.key());
  // Thirty keys in a fixed order, from identity and state through timing, routing and assignment
  // to results.
  const std::vector<std::string> expected = {"job_id",
                                             "scenario",
                                             "site",
                                             "period",
                                             "state",
                                             "stage",
                                             "progress_stage",
                                             "progress_at",
                                             "progress_sequence",
                                             "position",
                                             "created_at",
                                             "started_at",
                                             "finished_at",
                                             "root_dir",
                                             "task_kind",
                                             "assigned_account",
                                             "assigned_account_key",
                                             "worker_key",
                                             "assignment_generation",
                                             "failover_count",
                                             "last_error_code",
                                             "retry_reason",
                                             "execution_owner",
                                             "heartbeat_at",
                                             "lease_expires_at",
                                             "remote_task_id",
                                             "result_path",
                                             "row_count",
                                             "export",
                                             "error"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(status["state"], "queued");
  EXPECT_EQ(status["stage"], "queued");
  EXPECT_EQ(status["progress_stage"], "queued");
  EXPECT_EQ(status["progress_sequence"], 0);
  // The only queued job of its scope and kind is first.
  EXPECT_EQ(status["position"], 1);
  EXPECT_EQ(status["created_at"], NOW);
  EXPECT_EQ(status["progress_at"], NOW);
  EXPECT_EQ(status["site"], "US");
  EXPECT_EQ(status["root_dir"], "/data/jobs");
  EXPECT_EQ(status["task_kind"], "generic");
  EXPECT_TRUE(status["export"].is_null());
  EXPECT_TRUE(status["error"].is_null());
  EXPECT_EQ(store().get_status("job-1"), status);
}

TEST_F(StatusRecordTest, StagesFollowTheStateAndTheStoredStage) {
  struct Case {
    const char* status;
    const char* stored_stage;  // nullptr: empty text
    const char* stage;
    const char* progress_stage;
  };
  // For running, a stored progress stage replaces the state in both fields; for succeeded, stage
  // is always finished while progress_stage shows the stored text; an empty stored stage falls
  // back to the state's stage, and an unknown state such as paused passes through.
  const Case cases[] = {
      {"running", "reassigned", "reassigned", "reassigned"},
      {"running", nullptr, "running", "running"},
      {"succeeded", "succeeded", "finished", "succeeded"},
      {"succeeded", nullptr, "finished", "finished"},
      {"failed", nullptr, "failed", "failed"},
      {"paused", nullptr, "paused", "paused"},
  };
  enqueue("job-1");
  for (const auto& c : cases) {
    // Both columns are rewritten on the only row before each read, so no WHERE clause is needed.
    exec(std::string("UPDATE seller_sprite_task_queue SET status = '") + c.status + "', progress_stage = '" +
         (c.stored_stage != nullptr ? c.stored_stage : "") + "'");
    const Json status = store().get_status("job-1");
    EXPECT_EQ(status["state"], c.status);
    EXPECT_EQ(status["stage"], c.stage) << c.status;
    EXPECT_EQ(status["progress_stage"], c.progress_stage) << c.status;
    // Position is null for every state other than queued.
    EXPECT_TRUE(status["position"].is_null());
  }
}

TEST_F(StatusRecordTest, NullCountersReadAsZeroAndPayloadsParse) {
  enqueue("job-1");
  // A legacy row can hold nulls where the current layout has defaults.
  exec(
      "CREATE TABLE loose AS SELECT * FROM seller_sprite_task_queue; DROP TABLE seller_sprite_task_queue; "
      "ALTER TABLE loose RENAME TO seller_sprite_task_queue");
  // The table recreated by CREATE TABLE AS has no defaults or constraints, so this update can
  // store NULL and '' in the counters and an empty export text.
  exec(
      "UPDATE seller_sprite_task_queue SET status = 'failed', assignment_generation = NULL, failover_count = "
      "'', "
      "progress_sequence = NULL, row_count = NULL, export_json = '', "
      "error_json = '{\"code\": \"X\", \"message\": \"失败\"}'");
  const Json status = store().get_status("job-1");
  // NULL and '' both read as 0.
  for (const char* key : {"assignment_generation", "failover_count", "progress_sequence", "row_count"}) {
    EXPECT_EQ(status[key], 0) << key;
  }
  // An empty export text reads as null, while the error text is parsed into an object.
  EXPECT_TRUE(status["export"].is_null());
  EXPECT_EQ(status["error"], parse_json(R"({"code": "X", "message": "失败"})"));
}

TEST_F(StatusRecordTest, AMissingJobIsAValueErrorNamingIt) {
  store();
  // The message ends with the job id.
  EXPECT_EQ(tests::error_of([&] { (void)store().get_status("abc"); }), "ValueError:任务不存在：abc");
}

TEST_F(StatusRecordTest, PositionsCountQueuedJobsOfTheSameScopeAndKindByInsertion) {
  enqueue("g1");
  enqueue("other-scope", "T");
  enqueue("l1", "S", "listing-analysis");
  enqueue_user_bound("u1", "acct-1", "k1");
  enqueue("g2");
  // created_at plays no part.
  exec("UPDATE seller_sprite_task_queue SET created_at = '2000-01-01T00:00:00+08:00' WHERE job_id = 'g2'");
  // Positions count queued jobs per scope and kind in insertion order: g1, u1 and g2 share scope S
  // and the generic kind, so they are 1, 2 and 3, while other-scope and l1 are each alone in
  // theirs; the user-bound u1 counts with the pooled jobs.
  const std::pair<const char*, int> expected[] = {
      {"g1", 1}, {"other-scope", 1}, {"l1", 1}, {"u1", 2}, {"g2", 3}};
  for (const auto& [job, position] : expected) {
    EXPECT_EQ(store().get_status(job)["position"], position) << job;
  }
  claim_generic("k9");  // takes g1
  // A claimed job has no position, and those behind it move up: g2 goes from 3 to 2.
  EXPECT_TRUE(store().get_status("g1")["position"].is_null());
  EXPECT_EQ(store().get_status("g2")["position"], 2);
  // Failing the queued u1 takes it out of the count too, so g2 becomes first.
  EXPECT_TRUE(store().fail_queued_task({.job_id = "u1", .error_payload = {{"code", "X"}}}));
  EXPECT_EQ(store().get_status("g2")["position"], 1);
}

// ---- enqueueing ---------------------------------------------------------------------------

using EnqueueTest = QueueTest;

TEST_F(EnqueueTest, StoresTheRequestAndRoutingAsGiven) {
  // The scenario has surrounding spaces and mixed case, yet it still routes to the
  // listing-analysis kind.
  auto request = make_request("job-1", " Listing-Analysis ");
  const Json status = store().enqueue({.request = request,
                                       .queue_scope = "S",
                                       .root_dir = fs::path("/data") / "jobs",
                                       .runtime_auth_required = true,
                                       .expected_user_email = "",
                                       .account_route = "elsewhere"});
  EXPECT_EQ(status["task_kind"], "listing_analysis");
  const auto row = row_of("job-1");
  // request_json keeps the scenario exactly as given, untrimmed, with spaced separators and
  // non-ASCII unescaped.
  EXPECT_EQ(
      row.text("request_json"),
      R"({"job_id": "job-1", "scenario": " Listing-Analysis ", "site": "US", "period": "2025-02", "params": {"keyword": "蓝牙耳机"}})");
  EXPECT_EQ(row.integer("runtime_auth_required"), 1);
  // An empty expected email is stored as empty text, not turned into null.
  EXPECT_EQ(row.text("expected_user_email"), "");
  EXPECT_EQ(row.text("account_route"), "elsewhere");
  EXPECT_TRUE(row.is_null("session_id"));
  EXPECT_TRUE(row.is_null("jwt"));
  // The path joined from "/data" and "jobs" is stored as "/data/jobs".
  EXPECT_EQ(row.text("root_dir"), "/data/jobs");

  // Without routing options a job goes to the shared pool, with auth not required and no scope,
  // email or requested key.
  enqueue("job-2");
  const auto plain = row_of("job-2");
  EXPECT_EQ(plain.text("account_route"), "shared_pool");
  EXPECT_EQ(plain.integer("runtime_auth_required"), 0);
  EXPECT_TRUE(plain.is_null("credential_scope"));
  EXPECT_TRUE(plain.is_null("expected_user_email"));
  EXPECT_TRUE(plain.is_null("requested_account_key"));
}

TEST_F(EnqueueTest, AnOwnedRunWritesItsToolRunRecordWithTheSameTime) {
  const Json status = store().enqueue_owned_mcp_run({.request = make_request("job-1"),
                                                     .queue_scope = "S",
                                                     .root_dir = "/r",
                                                     .user_email = "owner@example.com"});
  EXPECT_EQ(status["state"], "queued");
  const auto job = row_of("job-1");
  // expected_user_email defaults to the owning user's email, and runtime auth stays off.
  EXPECT_EQ(job.text("expected_user_email"), "owner@example.com");
  EXPECT_EQ(job.integer("runtime_auth_required"), 0);
  const auto runs = query("SELECT * FROM seller_sprite_mcp_runs");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].text("mode"), "browser-route");
  EXPECT_EQ(runs[0].text("result_state"), "queued");
  EXPECT_EQ(runs[0].text("params_json"), R"({"keyword": "蓝牙耳机"})");
  EXPECT_EQ(runs[0].text("scenario"), "keyword-research");
  // The run's created_at and updated_at equal the job's created_at and progress_at, all NOW.
  for (const char* column : {"created_at", "updated_at"}) EXPECT_EQ(runs[0].text(column), NOW);
  EXPECT_EQ(job.text("created_at"), NOW);
  EXPECT_EQ(job.text("progress_at"), NOW);

  // An explicit expected_user_email overrides the owner's email.
  store().enqueue_owned_mcp_run({.request = make_request("job-2"),
                                 .queue_scope = "S",
                                 .root_dir = "/r",
                                 .user_email = "owner@example.com",
                                 .expected_user_email = "other@example.com"});
  EXPECT_EQ(row_of("job-2").text("expected_user_email"), "other@example.com");
}

TEST_F(EnqueueTest, ADuplicateJobIdChangesNothing) {
  store().enqueue_owned_mcp_run({.request = make_request("job-1"),
                                 .queue_scope = "S",
                                 .root_dir = "/r",
                                 .user_email = "a@example.com"});
  // A second job-1 fails on the job id, and the stored row keeps scope S rather than T.
  EXPECT_THROW(enqueue("job-1", "T"), sqlite::IntegrityError);
  EXPECT_EQ(row_of("job-1").text("queue_scope"), "S");
  // A tool-run record without its job: the second insert fails and takes the job row with it.
  exec("DELETE FROM seller_sprite_task_queue");
  EXPECT_THROW(
      store().enqueue_owned_mcp_run(
          {.request = make_request("job-1"), .queue_scope = "S", .root_dir = "/r", .user_email = "b@x"}),
      sqlite::IntegrityError);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM seller_sprite_task_queue"), 0);
  EXPECT_EQ(query("SELECT user_email FROM seller_sprite_mcp_runs")[0].text("user_email"), "a@example.com");
}

// ---- progress timeline --------------------------------------------------------------------

TEST(ProgressMetadataTest, KeepsOnlyKnownKeysAndWords) {
  struct Case {
    const char* input;
    const char* kept;
  };
  // Only poll_attempt, poll_total, poll_status and outcome survive, written in that order.
  // Counters must be non-negative JSON integers, so booleans, 2.0 and "3" drop while the uint64
  // maximum stays. poll_status is trimmed, upper-cased and checked against known words, so
  // "unknown", empty, null and non-strings drop. outcome is trimmed and lower-cased, and
  // "finished" is not among its words.
  const Case cases[] = {
      {"null", "{}"},
      {R"({"other": 1})", "{}"},
      {R"({"outcome": "SUCCEEDED", "other": "x", "poll_status": " running ", "poll_total": 10, "poll_attempt": 3})",
       R"({"poll_attempt": 3, "poll_total": 10, "poll_status": "RUNNING", "outcome": "succeeded"})"},
      {R"({"poll_attempt": 0})", R"({"poll_attempt": 0})"},
      {R"({"poll_attempt": -1, "poll_total": true})", "{}"},
      {R"({"poll_attempt": 2.0, "poll_total": "3"})", "{}"},
      {R"({"poll_attempt": 18446744073709551615})", R"({"poll_attempt": 18446744073709551615})"},
      {R"({"poll_status": null})", "{}"},
      {R"({"poll_status": ""})", "{}"},
      {R"({"poll_status": 0})", "{}"},
      {R"({"poll_status": "unknown"})", "{}"},
      {R"({"poll_status": "canceled"})", R"({"poll_status": "CANCELED"})"},
      {R"({"poll_status": "cancelled"})", R"({"poll_status": "CANCELLED"})"},
      {R"({"poll_status": "ſucceß"})", R"({"poll_status": "SUCCESS"})"},
      {R"({"outcome": "Queued "})", R"({"outcome": "queued"})"},
      {R"({"outcome": "finished"})", "{}"},
  };
  // Each input is parsed, sanitized and written spaced; "ſucceß" becomes "SUCCESS" because full
  // upper-casing turns ſ into S and ß into SS.
  for (const auto& c : cases) {
    EXPECT_EQ(write_json(_sanitize_task_progress_metadata(parse_json(c.input)), JsonForm::spaced), c.kept)
        << c.input;
  }
}

class ProgressTest : public QueueTest {
 protected:
  // Every test starts with job-1 claimed by key k1, which writes timeline event 1 with stage
  // "claimed"; the accepted reports below show it at generation 1 for owner-1.
  void SetUp() override {
    enqueue("job-1");
    claimed_ = claim_generic("k1");
  }
  // Reports a stage for job-1, by default with the current attempt's values, and returns whether
  // the report was recorded.
  bool report(const std::string& stage, std::int64_t generation = 1, const std::string& key = "k1",
              const std::string& owner = "owner-1", const Json& metadata = nullptr) {
    return store().update_task_progress({.job_id = "job-1",
                                         .account_key = key,
                                         .assignment_generation = generation,
                                         .execution_owner = owner,
                                         .stage = stage,
                                         .metadata = metadata});
  }
  // The claimed job record from SetUp.
  Json claimed_;
};

TEST_F(ProgressTest, OnlyTheAttemptHoldingTheJobMayReport) {
  struct Case {
    const char* name;
    std::int64_t generation;
    const char* key;
    const char* owner;
    bool recorded;
  };
  // A report is recorded only when generation, account key and owner all match the holder, and an
  // older generation is refused just like a newer one.
  const Case cases[] = {
      {"other owner", 1, "k1", "owner-2", false},      {"older generation", 0, "k1", "owner-1", false},
      {"newer generation", 2, "k1", "owner-1", false}, {"other account", 1, "k2", "owner-1", false},
      {"current attempt", 1, "k1", "owner-1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(report("remote_poll", c.generation, c.key, c.owner), c.recorded) << c.name;
  }
  // The four refusals wrote nothing, so the timeline holds the claim event and the one accepted
  // report as sequence 2, and the job row's progress_sequence matches.
  const auto timeline = events("job-1");
  ASSERT_EQ(timeline.size(), 2u);
  EXPECT_EQ(timeline[1]["sequence"], 2);
  EXPECT_EQ(row_of("job-1").integer("progress_sequence"), 2);
  // An ended job takes no more reports.
  ASSERT_TRUE(store().finish_task_if_current({.job_id = "job-1",
                                              .account_key = "k1",
                                              .assignment_generation = 1,
                                              .result_path = "/r",
                                              .row_count = 1,
                                              .export_payload = nullptr}));
  // After finishing, even the current attempt's report is refused, and an unknown job returns
  // false instead of raising.
  EXPECT_FALSE(report("processing"));
  EXPECT_FALSE(store().update_task_progress({.job_id = "nope",
                                             .account_key = "k1",
                                             .assignment_generation = 1,
                                             .execution_owner = "owner-1",
                                             .stage = "processing"}));
}

TEST_F(ProgressTest, TheTimelineListsEveryChangeInOrder) {
  // The stage is trimmed and lower-cased, and metadata keys outside the known set, like "secret",
  // are dropped before storing.
  EXPECT_TRUE(report(" Remote_Poll ", 1, "k1", "owner-1",
                     {{"poll_attempt", 3}, {"poll_status", "running"}, {"secret", "token"}}));
  EXPECT_TRUE(report("remote_poll"));
  EXPECT_TRUE(report("succeeded"));  // a terminal word changes only the progress fields
  EXPECT_EQ(row_of("job-1").text("status"), "running");
  const auto timeline = events("job-1");
  ASSERT_EQ(timeline.size(), 4u);
  // Sequences run from 1 to 4 without gaps, and since the clock does not move, each event carries
  // generation 1 and the same time.
  const char* stages[] = {"claimed", "remote_poll", "remote_poll", "succeeded"};
  for (std::size_t i = 0; i < timeline.size(); ++i) {
    EXPECT_EQ(timeline[i]["sequence"], static_cast<int>(i) + 1);
    EXPECT_EQ(timeline[i]["stage"], stages[i]);
    EXPECT_EQ(timeline[i]["assignment_generation"], 1);
    EXPECT_EQ(timeline[i]["progress_at"], NOW);
    EXPECT_EQ(timeline[i]["job_id"], "job-1");
  }
  // The claim event carries empty metadata.
  EXPECT_EQ(timeline[0]["metadata"], Json::object());
  EXPECT_EQ(timeline[1]["metadata"], parse_json(R"({"poll_attempt": 3, "poll_status": "RUNNING"})"));
  // The stored metadata text is the sanitized object, with poll_status upper-cased.
  EXPECT_EQ(
      query("SELECT metadata_json FROM seller_sprite_task_progress_events WHERE progress_sequence = 2")[0]
          .text("metadata_json"),
      R"({"poll_attempt": 3, "poll_status": "RUNNING"})");
}

TEST_F(ProgressTest, UnknownStagesAndBadMetadataAreRefusedBeforeAnyWrite) {
  // An empty, "finished" or unknown stage raises a ValueError whose message ends with the stage;
  // "finished" names a status stage but is not accepted as a progress stage.
  for (const char* stage : {"", "finished", "bogus"}) {
    EXPECT_EQ(tests::error_of([&] { report(stage); }),
              "ValueError:" + std::string("不支持的卖家精灵任务进度阶段：") + stage);
  }
  // Metadata that is not an object is a TypeError.
  EXPECT_THROW(report("processing", 1, "k1", "owner-1", Json::array({1})), TypeError);
  // Only the claim event exists, so none of the refused reports wrote anything.
  EXPECT_EQ(events("job-1").size(), 1u);
}

TEST_F(ProgressTest, ListingLimitsAreClamped) {
  // Six reports plus the claim make seven events.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(report("processing"));
  // A limit of 0 or -5 is raised to 1, 3 returns 3 and 501 returns all 7; each listing starts from
  // the oldest event, "claimed".
  const std::pair<std::int64_t, std::size_t> limits[] = {{0, 1}, {-5, 1}, {3, 3}, {501, 7}};
  for (const auto& [limit, size] : limits) {
    const auto listed = store().list_task_progress_events({.job_id = "job-1", .limit = limit});
    ASSERT_EQ(listed.size(), size) << limit;
    EXPECT_EQ(listed.front()["stage"], "claimed");
  }
  // An unknown job lists as empty rather than raising.
  EXPECT_TRUE(store().list_task_progress_events({.job_id = "unknown"}).empty());
}

}  // namespace
}  // namespace tessaro::jobhopper::testing

namespace tessaro::jobhopper::testing {
namespace {

// Non-finite numbers are stored as bare NaN and Infinity; the jobs holding them must stay
// readable, and the migration must not take them for unparseable requests.
TEST_F(StatusRecordTest, NonFiniteNumbersReadBackAndSurviveTheMigration) {
  auto request = make_request("job-1");
  // A NaN in params and negative infinity as the period have no standard JSON spelling.
  request.params["ratio"] = std::numeric_limits<double>::quiet_NaN();
  request.period = -std::numeric_limits<double>::infinity();
  store().enqueue({.request = request, .queue_scope = "S", .root_dir = "/r"});
  const auto stored = row_of("job-1").text("request_json");
  ASSERT_TRUE(stored);
  // The stored text holds the bare token -Infinity.
  EXPECT_NE(stored->find(R"("period": -Infinity)"), std::string::npos);
  // A second store opened on the same database must leave the job queued.
  SellerSpriteJobHopper again(db_);
  EXPECT_EQ(row_of("job-1").text("status"), "queued");
  // The period reads back as an infinite double.
  EXPECT_TRUE(std::isinf(store().get_status("job-1")["period"].get<double>()));

  // Non-finite numbers in the error payload, including one nested in an array, round trip through
  // the stored error text, while the words NaN and Infinity inside a string stay a string.
  ASSERT_TRUE(store().fail_queued_task({.job_id = "job-1",
                                        .error_payload = {{"code", "X"},
                                                          {"score", std::numeric_limits<double>::infinity()},
                                                          {"note", "NaN and Infinity in text stay text"},
                                                          {"list", {1, std::nan("")}}}}));
  const Json error = store().get_status("job-1")["error"];
  EXPECT_EQ(error["score"].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(error["note"], "NaN and Infinity in text stay text");
  EXPECT_TRUE(std::isnan(error["list"][1].get<double>()));
  // A stored string can never be taken for a non-finite number, whatever it holds.
  for (const std::string& text :
       {std::string("\0tessaro-non-finite:NaN", 23), std::string("\0tessaro-non-finite-0:NaN", 25),
        std::string("\0tessaro-non-finite-0:", 22)}) {
    // Each probe text starts with a NUL character followed by marker-like text; stored next to a
    // real NaN, the string must come back byte for byte and the number must still be NaN.
    const Json stored = {{"text", text}, {"n", std::nan("")}};
    const Json back = detail::parse_stored_json(detail::stored_json(stored));
    EXPECT_EQ(back["text"], text);
    EXPECT_TRUE(std::isnan(back["n"].get<double>()));
  }
  // A text that is broken for other reasons still fails as before.
  EXPECT_THROW(detail::parse_stored_json("{\"a\": NaN"), ValueError);
  // An unclosed object and an unknown bare word both stay ValueErrors, so accepting NaN does not
  // loosen the rest of the parser.
  EXPECT_THROW(detail::parse_stored_json("{\"a\": nope}"), ValueError);
}

}  // namespace
}  // namespace tessaro::jobhopper::testing
