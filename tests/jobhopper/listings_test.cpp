// Queue listings, the collection-storage feed, queue statistics and the bulk abort.

#include "fixture.h"

#include "tessaro/common/errors.h"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <limits>
#include <map>
#include <set>
#include <sstream>

namespace tessaro::jobhopper::testing {
namespace {

// Captures what the queue logs while it lives.
class CapturedLog {
 public:
  // Dropping the name first lets registration succeed even when a logger of that name already
  // exists, since spdlog refuses to register a duplicate name; the new logger writes every message
  // into text_.
  CapturedLog() {
    spdlog::drop("tessaro.jobhopper");
    spdlog::register_logger(std::make_shared<spdlog::logger>(
        "tessaro.jobhopper", std::make_shared<spdlog::sinks::ostream_sink_st>(text_)));
  }
  // Dropping the logger here removes the registry's hold on a sink that writes into text_, which
  // is destroyed with this object, and frees the name for the next test.
  ~CapturedLog() { spdlog::drop("tessaro.jobhopper"); }
  std::string text() const { return text_.str(); }

 private:
  // Written through the sink from the moment of construction; text() returns everything logged so
  // far.
  std::ostringstream text_;
};

// Adds helpers that write queue rows and success events straight through SQL and read listings
// back as plain job-id lists, so cases can compare whole orderings at once.
class ListingTest : public QueueTest {
 protected:
  // A succeeded job with its success event at `succeeded_at`; returns the event id.
  std::int64_t succeeded(const std::string& job_id, const std::string& succeeded_at) {
    // Status and success event are written by hand, not through the store; the SQL is built by
    // concatenation, so job ids and times must not contain quotes.
    enqueue(job_id);
    exec("UPDATE seller_sprite_task_queue SET status = 'succeeded' WHERE job_id = '" + job_id + "'");
    exec("INSERT INTO seller_sprite_collection_success_events (job_id, succeeded_at) VALUES ('" + job_id +
         "', '" + succeeded_at + "')");
    // Reads back the id the table gave the event, which is the value the feed uses as its cursor;
    // it expects a single event row for the job.
    return query("SELECT id FROM seller_sprite_collection_success_events WHERE job_id = '" + job_id + "'")
        .at(0)
        .integer("id");
  }
  // Keeps only job_id from each feed item, in the order the store returns them; the default limit
  // of 500 is passed explicitly on every call.
  std::vector<std::string> feed_ids(const std::string& cutover, std::int64_t cursor,
                                    std::int64_t limit = 500) {
    std::vector<std::string> ids;
    for (const auto& item : store().list_succeeded_for_collection_storage(
             {.cutover_at = cutover, .cursor = cursor, .limit = limit})) {
      ids.push_back(item["job_id"].get<std::string>());
    }
    return ids;
  }
  static std::vector<std::string> ids_of(const std::vector<Json>& records) {
    std::vector<std::string> ids;
    for (const auto& record : records) ids.push_back(record["job_id"].get<std::string>());
    return ids;
  }
  // Many queued jobs at once, straight into the table.
  void bulk_enqueue(int count) {
    // Calls store() before opening its own connection, so the store is set up before rows go
    // straight into its tables.
    store();
    sqlite::with_connection(db_, [&](sqlite::Connection& conn) {
      // One immediate transaction holds all the inserts, so a thousand-odd rows are written in a
      // single commit.
      conn.begin_immediate();
      for (int i = 0; i < count; ++i) {
        conn.run(
            "INSERT INTO seller_sprite_task_queue (job_id, queue_scope, status, request_json, root_dir, "
            "created_at) VALUES (?, 'S', 'succeeded', '{\"scenario\": \"s\", \"site\": \"US\", \"period\": "
            "\"p\"}', '/r', ?)",
            "bulk-" + std::to_string(i), NOW);
        // Each bulk job is both succeeded and given a success event at NOW, so the same rows serve
        // list_tasks and the collection feed.
        conn.run("INSERT INTO seller_sprite_collection_success_events (job_id, succeeded_at) VALUES (?, ?)",
                 "bulk-" + std::to_string(i), NOW);
      }
      conn.commit();
    });
  }
};

using Ids = std::vector<std::string>;

// ---- list_tasks ---------------------------------------------------------------------------

TEST_F(ListingTest, TasksComeNewestFirstByEnqueueOrder) {
  // Enqueued a, b, c, d in that order; moving a's created_at far ahead must not move it, since
  // listings follow enqueue order.
  for (const char* job : {"a", "b", "c", "d"}) enqueue(job);
  // Times play no part.
  exec("UPDATE seller_sprite_task_queue SET created_at = '2030-01-01T00:00:00+08:00' WHERE job_id = 'a'");
  // Claiming takes a, the oldest queued job, so "queued" lists only d, c, b.
  claim_generic("k1");  // a runs
  struct Case {
    std::optional<std::string> state;
    std::int64_t limit;
    Ids ids;
  };
  // A null state and an empty state both mean no filter; limits of 0 and -7 are both raised to 1,
  // giving only the newest job.
  const Case cases[] = {
      {std::nullopt, 50, {"d", "c", "b", "a"}},
      {std::string(), 50, {"d", "c", "b", "a"}},
      {std::string("queued"), 50, {"d", "c", "b"}},
      {std::string("running"), 50, {"a"}},
      {std::string("paused"), 50, {}},
      {std::nullopt, 2, {"d", "c"}},
      {std::nullopt, 0, {"d"}},
      {std::nullopt, -7, {"d"}},
  };
  for (const auto& c : cases) {
    const auto tasks = store().list_tasks({.state = c.state, .limit = c.limit});
    EXPECT_EQ(ids_of(tasks), c.ids) << c.state.value_or("null") << " " << c.limit;
    // Each listed record must equal the job's own status record, so listings and get_status share
    // one record shape.
    for (const auto& task : tasks) EXPECT_EQ(task, store().get_status(task["job_id"]));
  }
  // With no options the listing is unfiltered and returns all four jobs.
  EXPECT_EQ(ids_of(store().list_tasks()), (Ids{"d", "c", "b", "a"}));
}

// A listing reads the positions of its queued jobs in one go; they are those each job's own
// status record gives: per scope and kind, counting only waiting jobs.
TEST_F(ListingTest, ListedPositionsAreThoseOfEachJob) {
  // Jobs are spread over scope S, scope T and the listing-analysis kind in scope S, with u1
  // user-bound.
  enqueue("s1");
  enqueue("t1", "T");
  enqueue("l1", "S", "listing-analysis");
  enqueue("s2");
  enqueue_user_bound("u1", "acct", "key");
  enqueue("t2", "T");
  enqueue("l2", "S", "listing-analysis");
  enqueue("s3");
  claim_generic("k1");  // s1 runs: s2 and s3 move up
  // Two limits are tried so positions are shown not to depend on how many rows one listing
  // returns.
  for (const std::int64_t limit : {2, 50}) {
    for (const auto& task : store().list_tasks({.limit = limit})) {
      EXPECT_EQ(task["position"], store().get_status(task["job_id"])["position"]) << task["job_id"];
    }
  }
  // s1 runs, so S generic jobs count from s2; the user-bound u1 takes place 2 between s2 and s3,
  // while T jobs and listing-analysis jobs each count from 1 on their own.
  const std::map<std::string, int> expected = {{"s2", 1}, {"u1", 2}, {"s3", 3}, {"t1", 1},
                                               {"t2", 2}, {"l1", 1}, {"l2", 2}};
  for (const auto& task : store().list_tasks({.state = "queued"})) {
    EXPECT_EQ(task["position"], expected.at(task["job_id"])) << task["job_id"];
  }
}

TEST_F(ListingTest, ListingLimitsStopAtTheirCaps) {
  // 1005 succeeded rows, each with a success event, exceed both caps.
  bulk_enqueue(1005);
  // A requested limit of 10000 is capped at 500 for list_tasks.
  EXPECT_EQ(store().list_tasks({.limit = 10000}).size(), 500u);
  EXPECT_EQ(
      store().list_succeeded_for_collection_storage({.cutover_at = NOW, .cursor = 0, .limit = 5000}).size(),
      1000u);
  // The feed caps at 1000, and a limit of 0 is raised to 1.
  EXPECT_EQ(
      store().list_succeeded_for_collection_storage({.cutover_at = NOW, .cursor = 0, .limit = 0}).size(), 1u);
}

// ---- the collection-storage feed ----------------------------------------------------------

TEST_F(ListingTest, TheFeedWalksSuccessEventsAfterTheCursorFromTheCutOver) {
  // The cut-over used below, 12:00+08:00, is 04:00Z; early at 11:59:59+08:00 falls one second
  // before it.
  const std::int64_t early = succeeded("early", "2025-03-04T11:59:59+08:00");
  const std::int64_t at = succeeded("at-cutover", "2025-03-04T12:00:00+08:00");
  // 04:00:01Z is one second after the cut-over, so utc sorts after at-cutover both by instant and
  // by event id.
  const std::int64_t utc = succeeded("utc", "2025-03-04T04:00:01+00:00");
  // Its event stays in the table, but the job is set failed below, so the feed must pass over it.
  const std::int64_t gone = succeeded("aborted-later", "2025-03-04T12:30:00+08:00");
  const std::int64_t late = succeeded("late", "2025-03-05T00:00:00+08:00");
  exec("UPDATE seller_sprite_task_queue SET status = 'failed' WHERE job_id = 'aborted-later'");
  // The cursor cases rely on event ids rising in insertion order.
  ASSERT_LT(early, late);

  struct Case {
    const char* name;
    std::string cutover;
    std::int64_t cursor;
    std::int64_t limit;
    Ids ids;
  };
  // Using gone as cursor yields only late, so a cursor may be the id of an event the feed skips;
  // texts SQLite's date functions would accept, such as "now", still match nothing.
  const Case cases[] = {
      {"from the start", "2025-03-04T12:00:00+08:00", 0, 500, {"at-cutover", "utc", "late"}},
      {"a negative cursor reads from the start",
       "2025-03-04T12:00:00+08:00",
       -5,
       500,
       {"at-cutover", "utc", "late"}},
      {"the cut-over in another offset is the same instant",
       "2025-03-04T04:00:00Z",
       0,
       500,
       {"at-cutover", "utc", "late"}},
      {"a cut-over without offset counts as UTC",
       "2025-03-04 04:00:00",
       0,
       500,
       {"at-cutover", "utc", "late"}},
      {"one second earlier takes the earlier event",
       "2025-03-04T11:59:59+08:00",
       0,
       500,
       {"early", "at-cutover", "utc", "late"}},
      {"after a cursor, strictly", "2025-03-04T12:00:00+08:00", at, 500, {"utc", "late"}},
      {"after the skipped event", "2025-03-04T12:00:00+08:00", gone, 500, {"late"}},
      {"a limit", "2025-03-04T12:00:00+08:00", 0, 2, {"at-cutover", "utc"}},
      {"a limit of 0 is 1", "2025-03-04T12:00:00+08:00", 0, 0, {"at-cutover"}},
      {"an unreadable cut-over matches nothing", "yesterday", 0, 500, {}},
      {"a Julian day number is no cut-over", "2460000", 0, 500, {}},
      {"nor is SQLite's own clock", "now", 0, 500, {}},
      {"nothing after the last", "2025-03-04T12:00:00+08:00", late, 500, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(feed_ids(c.cutover, c.cursor, c.limit), c.ids) << c.name;

  // NOW as cut-over lies no later than any event here, so all four events of still-succeeded jobs
  // come back in cursor order, with the default limit.
  const auto items = store().list_succeeded_for_collection_storage({.cutover_at = NOW, .cursor = 0});
  ASSERT_EQ(items.size(), 4u);
  // Expected cursors are the event ids, in the same order as the items.
  const std::int64_t cursors[] = {early, at, utc, late};
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i]["collection_cursor"], cursors[i]);
    // The task status record with the cursor last.
    Json record = items[i];
    // Each item is the job's status record with collection_cursor appended as its last key;
    // erasing that key must leave exactly get_status's record.
    EXPECT_EQ(record.items().begin().key(), "job_id");
    EXPECT_EQ(std::prev(record.end()).key(), "collection_cursor");
    record.erase("collection_cursor");
    EXPECT_EQ(record, store().get_status(items[i]["job_id"]));
  }
}

// One job whose stored request cannot be read neither hides the jobs after it nor stops the
// feed's cursor; the log names it.
TEST_F(ListingTest, AnUnreadableJobIsSkippedWithAWarningNamingIt) {
  // Created before the store is used, so every warning the feed and listings write lands in its
  // text.
  CapturedLog log;
  // Three kinds of unreadable request: not JSON, JSON that is not an object, and an object without
  // the period key that bulk_enqueue's request carries.
  const char* bad_requests[] = {"not json", "[]", R"({"scenario": "s", "site": "US"})"};
  Ids bad;
  // Good and bad jobs alternate, so each bad event sits between good ones in cursor order.
  for (int i = 0; i < 3; ++i) {
    succeeded("good-" + std::to_string(i), NOW);
    const std::string job = "bad-" + std::to_string(i);
    succeeded(job, NOW);
    exec(std::string("UPDATE seller_sprite_task_queue SET request_json = '") + bad_requests[i] +
         "' WHERE job_id = '" + job + "'");
    bad.push_back(job);
  }
  succeeded("good-last", NOW);

  // An unpaged read returns every good job and none of the bad ones.
  EXPECT_EQ(feed_ids(NOW, 0), (Ids{"good-0", "good-1", "good-2", "good-last"}));
  // Pages are filled past the unreadable jobs, so the cursor always moves beyond them.
  std::int64_t cursor = 0;
  Ids paged;
  // With limit 1 each page holds the next readable job and its cursor jumps past any bad event
  // before it; ten pages bound the loop, while four good jobs end it on the fifth read.
  for (int page = 0; page < 10; ++page) {
    const auto items =
        store().list_succeeded_for_collection_storage({.cutover_at = NOW, .cursor = cursor, .limit = 1});
    if (items.empty()) break;
    paged.push_back(items[0]["job_id"].get<std::string>());
    cursor = items[0]["collection_cursor"].get<std::int64_t>();
  }
  EXPECT_EQ(paged, (Ids{"good-0", "good-1", "good-2", "good-last"}));

  // list_tasks also fills its limit past bad jobs: three newest readable are good-last, good-2,
  // good-1, though bad-2 lies between.
  EXPECT_EQ(ids_of(store().list_tasks({.limit = 3})), (Ids{"good-last", "good-2", "good-1"}));
  EXPECT_EQ(ids_of(store().list_tasks({.state = "succeeded", .limit = 500})),
            (Ids{"good-last", "good-2", "good-1", "good-0"}));
  const std::string text = log.text();
  for (const auto& job : bad) {
    // The trailing space keeps one job id from matching as a prefix of a longer one.
    EXPECT_NE(text.find("skipped job " + job + " "), std::string::npos) << job;
  }
  EXPECT_NE(text.find("[warning]"), std::string::npos);
  // The job itself still tells what is wrong with it.
  EXPECT_THROW(store().get_status("bad-0"), ValueError);
}

// ---- shared-pool waiting list -------------------------------------------------------------

TEST_F(ListingTest, QueuedSharedPoolJobIdsInEnqueueOrder) {
  // On an empty queue the list is empty rather than an error.
  EXPECT_TRUE(store().list_queued_shared_pool_job_ids().empty());
  enqueue("first");
  // User-bound jobs are left out, while scope T jobs are included.
  enqueue_user_bound("bound", "acct-1", "k-bound");
  enqueue("second", "T");
  enqueue("third");
  claim_generic("k1");  // first runs
  enqueue("fourth");
  // Running jobs are left out, and the order is oldest first, unlike list_tasks.
  EXPECT_EQ(store().list_queued_shared_pool_job_ids(), (Ids{"second", "third", "fourth"}));
}

// ---- statistics ---------------------------------------------------------------------------

TEST(SecondsAgoTest, KeepsNowsOffsetAndTheSecond) {
  // _seconds_ago_iso subtracts the seconds from the clock's now and writes the result with now's
  // local offset, dropping any fraction of a second.
  struct Case {
    const char* zone;
    clock::TimePoint now;
    std::int64_t seconds;
    const char* expected;
  };
  // 02:11:12.999999Z is 10:11:12+08:00, and 1800 s earlier is 09:41:12 with the fraction cut, not
  // rounded; -10 moves forward to 10:11:22. In New York, 07:30Z minus 3600 s is 06:30Z, written
  // with now's -04:00 as 02:30.
  const Case cases[] = {
      {"Asia/Shanghai", utc(2025, 3, 4, 2, 11, 12, 999999), 1800, "2025-03-04T09:41:12+08:00"},
      {"Asia/Shanghai", utc(2025, 3, 4, 2, 11, 12), 0, "2025-03-04T10:11:12+08:00"},
      {"Asia/Shanghai", utc(2025, 3, 4, 2, 11, 12), -10, "2025-03-04T10:11:22+08:00"},
      // An hour before a daylight-saving change is still written with now's offset.
      {"America/New_York", utc(2025, 3, 9, 7, 30, 0), 3600, "2025-03-09T02:30:00-04:00"},
      {"UTC", utc(2025, 3, 4, 2, 11, 12), 86400, "2025-03-03T02:11:12+00:00"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    clock::ScopedClock fixed(c.now);
    EXPECT_EQ(detail::_seconds_ago_iso(c.seconds), c.expected) << c.zone << " " << c.seconds;
  }
  ScopedTimeZone zone("Asia/Shanghai");
  clock::ScopedClock fixed(utc(2025, 3, 4, 2, 11, 12, 500000));
  // _utc_now_iso always writes UTC with +00:00, whatever the local zone, and drops the half
  // second.
  EXPECT_EQ(detail::_utc_now_iso(), "2025-03-04T02:11:12+00:00");
  // Results outside the representable time range, including the int64 extremes where the
  // subtraction itself would overflow, raise RangeError instead of returning text.
  for (const std::int64_t seconds :
       {std::int64_t{64'000'000'000}, std::int64_t{-254'000'000'000},
        std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_THROW(detail::_seconds_ago_iso(seconds), RangeError) << seconds;
  }
}

TEST_F(ListingTest, StatisticsOfAnEmptyQueue) {
  // On an empty queue, by_state is an empty object and both oldest times are null; the cutoff
  // equals the 1800-second case of the next test, so that is the default stale length.
  const Json status = store().queue_status();
  EXPECT_EQ(
      write_json(status, JsonForm::spaced),
      R"({"db_path": ")" + db_.string() +
          R"(", "total": 0, "by_state": {}, "oldest_queued_at": null, "oldest_running_started_at": null, )"
          R"("stale_running_count": 0, "stale_running_cutoff": "2025-03-04T09:41:12+08:00"})");
}

TEST_F(ListingTest, StatisticsCountStatesOldestTimesAndStaleJobs) {
  // by_state lists only states some job has.
  enqueue("q1");
  EXPECT_EQ(store().queue_status()["by_state"], (Json{{"queued", 1}}));
  for (const char* job : {"q2", "r1", "r2", "r3", "r-unstarted", "s1", "f1"}) enqueue(job);
  // q1 at 02:00Z is 10:00+08:00, later as an instant than q2 at 01:30Z, though earlier as text.
  exec("UPDATE seller_sprite_task_queue SET created_at = '2025-03-04T02:00:00+00:00' WHERE job_id = 'q1'");
  // Earlier as an instant, later as text.
  exec("UPDATE seller_sprite_task_queue SET created_at = '2025-03-04T09:30:00+08:00' WHERE job_id = 'q2'");
  // Earlier as an instant, later as text.
  exec(
      "UPDATE seller_sprite_task_queue SET status = 'running', started_at = '2025-03-04T08:00:00+08:00' "
      "WHERE job_id = 'r1'");
  exec(
      "UPDATE seller_sprite_task_queue SET status = 'running', started_at = '2025-03-04T00:30:00+00:00' "
      "WHERE job_id = 'r2'");
  // r3 starts exactly at NOW, so it is counted only when the cutoff is NOW, showing the comparison
  // includes the cutoff.
  exec(
      "UPDATE seller_sprite_task_queue SET status = 'running', started_at = '2025-03-04T10:11:12+08:00' "
      "WHERE job_id = 'r3'");
  // A running job without a start counts in by_state but never as stale or as oldest running.
  exec(
      "UPDATE seller_sprite_task_queue SET status = 'running', started_at = NULL WHERE job_id = "
      "'r-unstarted'");
  exec("UPDATE seller_sprite_task_queue SET status = 'succeeded' WHERE job_id = 's1'");
  exec("UPDATE seller_sprite_task_queue SET status = 'failed' WHERE job_id = 'f1'");

  struct Case {
    std::int64_t stale_seconds;
    const char* cutoff;
    std::int64_t stale;
  };
  // 7000 s before 10:11:12+08:00 is 08:14:32+08:00, that is 00:14:32Z: r1 at 00:00Z is before it,
  // r2 at 00:30Z after.
  const Case cases[] = {
      {1800, "2025-03-04T09:41:12+08:00", 2},  // r1 (00:00Z) and r2 (00:30Z)
      {7000, "2025-03-04T08:14:32+08:00", 1},  // r1 only
      {0, NOW, 3},                             // every running job with a start, r3 at the cut-off
      {-10, NOW, 3},                           // a negative length is 0
  };
  for (const auto& c : cases) {
    const Json status = store().queue_status({.stale_running_seconds = c.stale_seconds});
    EXPECT_EQ(status["stale_running_cutoff"], c.cutoff);
    EXPECT_EQ(status["stale_running_count"], c.stale) << c.stale_seconds;
    // Totals, counts and oldest times do not depend on the stale length; oldest values are the
    // stored text of the earliest instant.
    EXPECT_EQ(status["total"], 8);
    EXPECT_EQ(status["by_state"], (Json{{"failed", 1}, {"queued", 2}, {"running", 4}, {"succeeded", 1}}));
    EXPECT_EQ(status["oldest_queued_at"], "2025-03-04T09:30:00+08:00");
    EXPECT_EQ(status["oldest_running_started_at"], "2025-03-04T08:00:00+08:00");
  }
}

// ---- bulk abort ---------------------------------------------------------------------------

class AbortTest : public ListingTest {
 protected:
  // queued q1 (enqueued 09:00) and q2, with tool runs; running r1 (tool run running);
  // succeeded s1 (with its success event and a succeeded tool run); failed f1.
  void SetUp() override {
    // These four jobs carry tool runs; f1 is a plain job without one.
    for (const char* job : {"r1", "q1", "q2", "s1"}) {
      store().enqueue_owned_mcp_run(
          {.request = make_request(job), .queue_scope = "S", .root_dir = "/r", .user_email = "u@x"});
    }
    enqueue("f1");
    // r1 was enqueued first, so it is the job claimed.
    claim_generic("k1");  // r1
    store().mark_mcp_run_running("r1");
    // s1 is made succeeded by hand with its success event, then its tool run is finished with 5
    // rows and an export.
    exec("UPDATE seller_sprite_task_queue SET status = 'succeeded' WHERE job_id = 's1'");
    exec("INSERT INTO seller_sprite_collection_success_events (job_id, succeeded_at) VALUES ('s1', '" +
         std::string(NOW) + "')");
    store().finish_mcp_run_success("s1", 5, {{"format", "csv"}, {"filename", "s1.csv"}});
    // f1 gets an old error so a later abort can be seen to replace it.
    exec(
        "UPDATE seller_sprite_task_queue SET status = 'failed', error_json = '{\"code\": \"OLD\"}' "
        "WHERE job_id = 'f1'");
    // q1's enqueue time is set to 09:00+08:00 so the age-bound cases can tell it from q2.
    exec("UPDATE seller_sprite_task_queue SET created_at = '2025-03-04T09:00:00+08:00' WHERE job_id = 'q1'");
  }
  // Snapshot of every job's status keyed by job id, used to compare before and after an abort.
  std::map<std::string, std::string> states() {
    std::map<std::string, std::string> result;
    for (const auto& row : query("SELECT job_id, status FROM seller_sprite_task_queue")) {
      result[*row.text("job_id")] = *row.text("status");
    }
    return result;
  }
};

// With no options only queued jobs are aborted, and the return value is how many were.
TEST_F(AbortTest, ByDefaultEveryQueuedJobIsAbortedWithItsToolRun) {
  const auto before = row_of("q1");
  // The clock moves to 02:20Z, so the abort times read 10:20 in the +08:00 offset.
  clock::ScopedClock later(utc(2025, 3, 4, 2, 20, 0));
  EXPECT_EQ(store().fail_tasks(), 2);
  EXPECT_EQ(
      states(),
      (std::map<std::string, std::string>{
          {"q1", "failed"}, {"q2", "failed"}, {"r1", "running"}, {"s1", "succeeded"}, {"f1", "failed"}}));
  const auto row = row_of("q1");
  const std::string error = R"({"code": "SELLER_SPRITE_QUEUE_ABORTED", "message": "人工终止队列任务"})";
  EXPECT_EQ(row.text("error_json"), error);
  EXPECT_EQ(row.text("finished_at"), "2025-03-04T10:20:00+08:00");
  EXPECT_EQ(row.text("progress_at"), "2025-03-04T10:20:00+08:00");
  EXPECT_EQ(row.text("progress_stage"), "failed");
  // The abort adds one progress step but leaves the assignment generation unchanged.
  EXPECT_EQ(row.integer("progress_sequence"), before.integer("progress_sequence") + 1);
  EXPECT_EQ(row.integer("assignment_generation"), before.integer("assignment_generation"));
  // Credential and session fields are cleared on the aborted row.
  for (const char* cleared : {"credential_scope", "expected_user_email", "session_id", "jwt"}) {
    EXPECT_TRUE(row.is_null(cleared)) << cleared;
  }
  EXPECT_TRUE(row.is_null("last_error_code"));
  // The new progress event carries the row's new sequence and unchanged generation.
  const Json last = events("q1").back();
  EXPECT_EQ(last["stage"], "failed");
  EXPECT_EQ(last["sequence"], row.integer("progress_sequence"));
  EXPECT_EQ(last["assignment_generation"], row.integer("assignment_generation"));
  EXPECT_EQ(last["metadata"], (Json{{"outcome", "failed"}}));
  // The job's tool run is failed with the same error and finish time.
  const Json run = store().get_mcp_run("q1");
  EXPECT_EQ(run["result_state"], "failed");
  EXPECT_EQ(run["error_json"], parse_json(error));
  EXPECT_EQ(run["finished_at"], "2025-03-04T10:20:00+08:00");
  EXPECT_EQ(store().get_status("q2")["error"]["message"], "人工终止队列任务");
  // Nothing left to match: nothing written.
  const auto events_before = count("SELECT COUNT(*) AS n FROM seller_sprite_task_progress_events");
  // A second default abort finds no queued job, returns 0 and adds no progress events.
  EXPECT_EQ(store().fail_tasks(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM seller_sprite_task_progress_events"), events_before);
}

TEST_F(AbortTest, IdsAndTheAgeBoundNarrowTheSelection) {
  struct Case {
    const char* name;
    FailTasksOptions options;
    std::set<std::string> aborted;
  };
  // An empty id list or empty bound means no filter; ids and bound only narrow the chosen state,
  // duplicates count once, and a bound equal to q1's enqueue time still takes q1.
  const Case cases[] = {
      {"an empty id list is no list", {.job_ids = Ids{}}, {"q1", "q2"}},
      {"ids outside the state are not aborted", {.job_ids = Ids{"q2", "r1", "s1", "nope"}}, {"q2"}},
      {"an id given twice counts once", {.job_ids = Ids{"q1", "q1"}}, {"q1"}},
      {"an empty bound is no bound", {.before = ""}, {"q1", "q2"}},
      {"a bound equal to the enqueue time", {.before = "2025-03-04T09:00:00+08:00"}, {"q1"}},
      {"the bound in another offset", {.before = "2025-03-04T01:00:00Z"}, {"q1"}},
      {"one second before", {.before = "2025-03-04T08:59:59+08:00"}, {}},
      {"ids and bound together", {.job_ids = Ids{"q2"}, .before = "2025-03-04T09:00:00+08:00"}, {}},
      {"another state", {.state = "running"}, {"r1"}},
      {"a state no job has", {.state = "paused"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from this snapshot; the reset below restores status and clears error_json,
    // which is all the checks read.
    const auto saved = states();
    EXPECT_EQ(store().fail_tasks(c.options), static_cast<std::int64_t>(c.aborted.size()));
    for (const auto& [job, state] : states()) {
      const bool aborted = c.aborted.count(job) != 0;
      EXPECT_EQ(state, aborted ? "failed" : saved.at(job)) << job;
      const Json error = store().get_status(job)["error"];
      // A job counts as aborted exactly when it carries the abort code; f1's old error does not
      // match.
      EXPECT_EQ(aborted, error.is_object() && error["code"] == "SELLER_SPRITE_QUEUE_ABORTED") << job;
    }
    // Back to the set-up for the next case.
    for (const auto& [job, state] : saved) {
      exec("UPDATE seller_sprite_task_queue SET status = '" + state +
           "', error_json = NULL WHERE job_id = '" + job + "'");
    }
  }
}

TEST_F(AbortTest, AnUnreadableBoundIsRefusedWithNothingChanged) {
  // A bound that cannot be read raises ValueError.
  EXPECT_THROW(store().fail_tasks({.before = "last week"}), ValueError);
  // A malformed id also raises ValueError, and q1 is still queued, so nothing is written before
  // the input is checked.
  EXPECT_THROW(store().fail_tasks({.job_ids = Ids{"q1", "\xfe"}}), ValueError);
  EXPECT_EQ(row_of("q1").text("status"), "queued");
}

TEST_F(AbortTest, AnAbortedRunningJobKeepsItsAttemptButLosesIt) {
  const auto before = row_of("r1");
  // An empty reason is kept as an empty message, not replaced by the default text.
  EXPECT_EQ(store().fail_tasks({.state = "running", .reason = ""}), 1);
  const auto row = row_of("r1");
  EXPECT_EQ(row.text("status"), "failed");
  // Lease and assignment fields stay as they were on the aborted job.
  for (const char* kept : {"execution_owner", "heartbeat_at", "lease_expires_at", "assigned_account",
                           "assigned_account_key", "worker_key", "started_at"}) {
    EXPECT_EQ(row.text(kept), before.text(kept)) << kept;
  }
  EXPECT_EQ(row.integer("assignment_generation"), before.integer("assignment_generation"));
  EXPECT_EQ(store().get_status("r1")["error"],
            parse_json(R"({"code": "SELLER_SPRITE_QUEUE_ABORTED", "message": ""})"));
  // With the same generation, finishing is still refused once the job is failed.
  EXPECT_FALSE(
      store().finish_task_if_current({.job_id = "r1",
                                      .account_key = "k1",
                                      .assignment_generation = before.integer("assignment_generation"),
                                      .result_path = "/r",
                                      .row_count = 1,
                                      .export_payload = nullptr}));
  // Its account is free again.
  EXPECT_EQ(claim_generic("k1")["job_id"], "q1");
}

TEST_F(AbortTest, FailedAndSucceededJobsCanBeAbortedAgain) {
  // An already failed job can be aborted again, replacing its old error with one carrying the
  // given reason.
  EXPECT_EQ(store().fail_tasks({.state = "failed", .reason = "again"}), 1);
  const auto row = row_of("f1");
  EXPECT_EQ(row.text("error_json"), R"({"code": "SELLER_SPRITE_QUEUE_ABORTED", "message": "again"})");
  EXPECT_EQ(row.integer("progress_sequence"), 1);
  EXPECT_EQ(events("f1").back()["stage"], "failed");

  // Before the abort s1 is in the feed; afterwards its event row remains but the feed skips it, as
  // it lists only succeeded jobs.
  EXPECT_EQ(feed_ids(NOW, 0), (Ids{"s1"}));
  EXPECT_EQ(store().fail_tasks({.state = "succeeded"}), 1);
  EXPECT_EQ(row_of("s1").text("status"), "failed");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM seller_sprite_collection_success_events"), 1);
  EXPECT_TRUE(feed_ids(NOW, 0).empty());
  // The succeeded tool run is overwritten, its row count and export kept.
  const Json run = store().get_mcp_run("s1");
  EXPECT_EQ(run["result_state"], "failed");
  EXPECT_EQ(run["result_row_count"], 5);
  EXPECT_EQ(run["result_export_filename"], "s1.csv");
}

TEST_F(AbortTest, ManyIdsGoThroughInOneCall) {
  // 1200 bulk rows are set back to queued, so the abort selects them by state and id.
  bulk_enqueue(1200);
  exec("UPDATE seller_sprite_task_queue SET status = 'queued' WHERE job_id LIKE 'bulk-%'");
  Ids ids;
  for (int i = 0; i < 1200; ++i) ids.push_back("bulk-" + std::to_string(i));
  // The id list holds 1201 entries with bulk-7 twice; the count returned is 1200 since a repeat
  // counts once.
  ids.push_back("bulk-7");
  EXPECT_EQ(store().fail_tasks({.job_ids = ids}), 1200);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM seller_sprite_task_queue WHERE status = 'failed' AND "
                  "job_id LIKE 'bulk-%' AND progress_sequence = 1"),
            1200);
  // q1 is queued too but not named, so it stays queued.
  EXPECT_EQ(row_of("q1").text("status"), "queued");
}

}  // namespace
}  // namespace tessaro::jobhopper::testing
