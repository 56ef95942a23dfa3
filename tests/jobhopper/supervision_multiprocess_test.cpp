// Queue supervision across processes sharing one file: recoveries racing each other,
// quarantines racing each other, renewal racing a requeue, a writer holding the lock past the
// busy wait, and schedulers in different time zones.

#include "fixture.h"
#include "processes.h"

#include "tessaro/common/errors.h"

#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <thread>

namespace tessaro::jobhopper::testing {
namespace {

// The fixture's clock, for the helpers.
const clock::TimePoint T0 = utc(2025, 3, 4, 2, 11, 12);

class SupervisionProcessTest : public QueueTest {
 protected:
  fs::path log_of(const std::string& name) { return dir_ / (name + ".log"); }
  fs::path go() { return dir_ / ("go-" + std::to_string(round_)); }
  std::map<std::string, std::string> at(clock::TimePoint now, const std::string& zone = "Asia/Shanghai") {
    return {{"TZ", zone}, {"JOBHOPPER_HELPER_NOW", epoch_text(now)}};
  }
  // Starts every process of one round (waiting for `go()`), then lets them all go at once.
  void race(const std::vector<std::vector<std::string>>& processes) {
    std::vector<pid_t> pids;
    for (const auto& args : processes) pids.push_back(spawn(args, at(T0)));
    std::ofstream(go()).put('\n');
    for (const pid_t pid : pids) EXPECT_EQ(wait_for(pid), 0);
    ++round_;
  }
  std::vector<std::int64_t> numbers(const std::string& log, const std::string& word) {
    std::vector<std::int64_t> values;
    for (const auto& line : read_log(log_of(log))) {
      EXPECT_EQ(line.word, word) << log;
      if (line.word == word) values.push_back(std::stoll(line.fields.at(0)));
    }
    return values;
  }
  // `count` running jobs of owner-1 whose leases lapsed at 10:00, each on an account of its own.
  void lapsed_running_jobs(int count) {
    store();
    sqlite::with_connection(db_, [&](sqlite::Connection& conn) {
      conn.begin_immediate();
      conn.exec("DELETE FROM seller_sprite_task_queue; DELETE FROM seller_sprite_task_progress_events");
      for (int i = 0; i < count; ++i) {
        conn.run(
            "INSERT INTO seller_sprite_task_queue (job_id, queue_scope, status, request_json, root_dir, "
            "created_at, started_at, execution_owner, heartbeat_at, lease_expires_at, assigned_account_key) "
            "VALUES (?, 'S', 'running', '{\"scenario\": \"s\", \"site\": \"US\", \"period\": \"p\"}', '/r', "
            "?, ?, "
            "'owner-1', ?, '2025-03-04T10:00:00+08:00', ?)",
            "job-" + std::to_string(i), NOW, NOW, NOW, "k" + std::to_string(i));
      }
      conn.commit();
    });
  }
  // Every row of every table, in order: what "nothing changed" is checked against.
  std::string snapshot() {
    std::string text;
    for (const char* table :
         {"seller_sprite_task_queue", "seller_sprite_mcp_runs", "seller_sprite_task_progress_events",
          "seller_sprite_collection_success_events", "seller_sprite_runtime_heartbeats",
          "seller_sprite_account_events", "seller_sprite_account_quarantine"}) {
      text += std::string(table) + "\n";
      for (const auto& row : query(std::string("SELECT * FROM ") + table + " ORDER BY rowid")) {
        for (std::size_t i = 0; i < row.size(); ++i) text += detail::as_text(row.at(i)) + "|";
        text += "\n";
      }
    }
    return text;
  }

  int round_ = 0;
};

// Each round gives two recover processes the same 200 lapsed jobs at once; between them they must
// requeue every job exactly once.
TEST_F(SupervisionProcessTest, TwoRecoveriesAtOnceRequeueEachJobOnce) {
  constexpr int jobs = 200;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Rebuilding the rows each round makes every round start from 200 running jobs and no progress
    // events.
    lapsed_running_jobs(jobs);
    fs::remove(log_of("a"));
    fs::remove(log_of("b"));
    race({{"recover", db_.string(), log_of("a").string(), go().string()},
          {"recover", db_.string(), log_of("b").string(), go().string()}});
    const auto a = numbers("a", "RECOVERED");
    const auto b = numbers("b", "RECOVERED");
    // A process logs one RECOVERED line, so two lines are expected across the two logs.
    ASSERT_EQ(a.size() + b.size(), 2u);
    // The two counts must add up to the job count, for example 200 + 0 or 120 + 80; a job
    // recovered by both would push the sum past 200.
    EXPECT_EQ(a.at(0) + b.at(0), jobs);
    // Generation 1 and progress sequence 1 on every row show that no job was requeued twice.
    EXPECT_EQ(
        count("SELECT COUNT(*) AS n FROM seller_sprite_task_queue WHERE status = 'queued' "
              "AND assignment_generation = 1 AND progress_sequence = 1 AND retry_reason = 'lease_expired'"),
        jobs);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT job_id) AS n FROM seller_sprite_task_progress_events "
                    "WHERE progress_stage = 'queued'"),
              jobs);
    // Exactly one event per job, together with the distinct count above, rules out a second queued
    // event for any job.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM seller_sprite_task_progress_events"), jobs);
  }
}

// Two processes quarantine the same key at the same instant; the single row must count both
// failures, so neither increment is lost.
TEST_F(SupervisionProcessTest, TwoQuarantinesOfOneKeyAtOnceCountTwice) {
  store();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Only the quarantine table is cleared, so each round starts without a row for the key.
    exec("DELETE FROM seller_sprite_account_quarantine");
    race({{"quarantine", db_.string(), log_of("a").string(), go().string()},
          {"quarantine", db_.string(), log_of("b").string(), go().string()}});
    const auto rows = query("SELECT * FROM seller_sprite_account_quarantine");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].integer("failure_count"), 2);
    // The processes run in Asia/Shanghai, yet first_failed_at is T0 written in UTC; expires_at is
    // ten minutes later.
    EXPECT_EQ(rows[0].text("first_failed_at"), "2025-03-04T02:11:12+00:00");
    EXPECT_EQ(rows[0].text("expires_at"), "2025-03-04T02:21:12+00:00");
  }
}

// Renewal and requeue exclude each other: a renewal round renews every attempt or none, and
// no requeued job is left with a lease.
TEST_F(SupervisionProcessTest, RenewalRacingARequeueNeverLeavesALeaseOnAQueuedJob) {
  constexpr int jobs = 20;
  store();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Clearing the queue lets each round claim a fresh set of 20 jobs.
    exec("DELETE FROM seller_sprite_task_queue");
    std::string attempts;
    for (int i = 0; i < jobs; ++i) {
      // The round number in the id keeps round two's jobs from reusing round one's ids.
      const std::string job = "r" + std::to_string(round) + "-" + std::to_string(i);
      enqueue(job);
      const Json claimed = claim_generic("k" + std::to_string(i));
      // The attempts argument is a comma-separated list of job:key:generation, for example
      // "r0-0:k0:g" where g is the generation the claim returned.
      attempts += (i ? "," : "") + job + ":k" + std::to_string(i) + ":" +
                  std::to_string(claimed["assignment_generation"].get<std::int64_t>());
    }
    fs::remove(log_of("renew"));
    fs::remove(log_of("release"));
    // The renew helper is given 150 renewal rounds over those attempts, while release requeues
    // owner-1's running jobs.
    race({{"renew", db_.string(), log_of("renew").string(), go().string(), "owner-1", "150", attempts},
          {"release", db_.string(), log_of("release").string(), go().string(), "owner-1"}});
    // The release takes all 20 jobs in one step, never some of them.
    EXPECT_EQ(numbers("release", "RELEASED"), std::vector<std::int64_t>{jobs});
    const auto renewals = numbers("renew", "RENEW");
    ASSERT_EQ(renewals.size(), 150u);
    for (std::size_t i = 0; i < renewals.size(); ++i) {
      // A renewal round sees either all 20 attempts still leased or none, never a partial set.
      EXPECT_TRUE(renewals[i] == jobs || renewals[i] == 0) << i << ": " << renewals[i];
      if (i > 0) {
        // The counts may only fall, so once a round renews 0 no later round renews 20; that would
        // be a renewal after the requeue.
        EXPECT_LE(renewals[i], renewals[i - 1]) << "a renewal after the requeue";
      }
    }
    // Every requeued job has its heartbeat, lease and owner cleared, whichever process won the
    // race.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM seller_sprite_task_queue WHERE status = 'queued' "
                    "AND heartbeat_at IS NULL AND lease_expires_at IS NULL AND execution_owner IS NULL"),
              jobs);
    // This output is informational only; how many renewals win the race changes from run to run.
    std::cerr << "renewals before the requeue: "
              << std::count(renewals.begin(), renewals.end(), static_cast<std::int64_t>(jobs)) << "\n";
  }
}

// A process holds the write lock longer than the five-second busy wait: every writer fails
// with the busy error and changes nothing, while readers go on reading.
TEST_F(SupervisionProcessTest, WritersFailBusyBehindAHeldLockAndReadersStillRead) {
  // job-1 is an owned run with an expected email, and job-2 is a generic job; the claim below
  // takes job-1 with key k1, which leaves job-2 as the only queued shared-pool job.
  store().enqueue_owned_mcp_run(
      {.request = make_request("job-1"), .queue_scope = "S", .root_dir = "/r", .user_email = "u@x"});
  enqueue("job-2");
  claim_generic("k1");
  // Setting job-1's lease to 10:00 +08:00 (02:00:00Z) makes it lapsed by the clock set below.
  exec(
      "UPDATE seller_sprite_task_queue SET lease_expires_at = '2025-03-04T10:00:00+08:00' WHERE job_id = "
      "'job-1'");
  // A one-second ttl makes the quarantine of key "a" lapse well before 02:30.
  store().quarantine_account(
      {.account_key = "a", .credential_version = "v", .reason = "r", .error_code = "E", .ttl_seconds = 1});
  // At 02:30:00Z job-1's lease lapsed 30 minutes earlier, so recovery would change it if it could
  // write.
  clock::ScopedClock later(utc(2025, 3, 4, 2, 30, 0));  // the quarantine and job-1's lease have lapsed
  // The snapshot is taken before the holder starts, so any committed change shows up in the
  // comparison at the end.
  const std::string before = snapshot();

  // The hold helper takes the write lock, logs HOLDING and keeps the lock until the release file
  // appears.
  const pid_t holder = spawn({"hold", db_.string(), log_of("hold").string(), (dir_ / "release").string()});
  // Writers start only once the lock is held; otherwise some could commit first.
  ASSERT_TRUE(wait_for_line(log_of("hold"), {"HOLDING"}));

  using Write = std::function<void(const SellerSpriteJobHopper&)>;
  const std::vector<std::pair<const char*, Write>> writers = {
      {"fail_tasks", [](const auto& s) { s.fail_tasks(); }},
      {"recover_expired_running_tasks", [](const auto& s) { s.recover_expired_running_tasks(); }},
      {"release_running_tasks",
       [](const auto& s) { s.release_running_tasks({.execution_owner = "owner-1"}); }},
      {"reset_running_tasks", [](const auto& s) { s.reset_running_tasks(); }},
      {"renew_execution_leases",
       [](const auto& s) { s.renew_execution_leases({.execution_owner = "owner-1", .lease_seconds = 60}); }},
      {"renew_active_execution_leases",
       [](const auto& s) {
         s.renew_active_execution_leases(
             {.execution_owner = "owner-1",
              .attempts = {{{"job_id", "job-1"}, {"account_key", "k1"}, {"assignment_generation", 1}}},
              .lease_seconds = 60});
       }},
      {"is_account_quarantined",
       [](const auto& s) {
         (void)s.is_account_quarantined({.account_key = "a", .credential_version = "v"});
       }},
      {"quarantine_account",
       [](const auto& s) {
         s.quarantine_account({.account_key = "b",
                               .credential_version = "v",
                               .reason = "r",
                               .error_code = "E",
                               .ttl_seconds = 60});
       }},
      {"save_listing_analysis_task_id",
       [](const auto& s) {
         s.save_listing_analysis_task_id(
             {.job_id = "job-1", .task_id = "t", .execution_owner = "owner-1", .assignment_generation = 1});
       }},
      {"mark_mcp_run_running", [](const auto& s) { s.mark_mcp_run_running("job-1"); }},
      {"record_account_event",
       [](const auto& s) {
         s.record_account_event({.event_type = "login",
                                 .account_key = "a",
                                 .account_name = std::nullopt,
                                 .masked_username = std::nullopt,
                                 .job_id = "job-1",
                                 .worker_key = std::nullopt,
                                 .assignment_generation = 1,
                                 .execution_mode = std::nullopt,
                                 .login_stage = std::nullopt,
                                 .error_code = std::nullopt,
                                 .error_summary = std::nullopt,
                                 .replacement_account_key = std::nullopt,
                                 .duration_ms = std::nullopt,
                                 .failover_count = std::nullopt,
                                 .next_action = std::nullopt,
                                 .metadata = nullptr});
       }},
  };
  // Each thread writes only its own slot, so the threads need no lock to share this vector.
  std::vector<std::string> outcomes(writers.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < writers.size(); ++i) {
    // Running the writers in parallel lets their busy waits overlap instead of adding up to one
    // wait per writer.
    threads.emplace_back([&, i] {
      try {
        writers[i].second(store());
        outcomes[i] = "no error";
      } catch (const sqlite::OperationalError& e) {
        // Only SQLITE_BUSY counts as "busy"; any other SQLite error keeps its message so a failed
        // expectation shows what happened.
        outcomes[i] = e.code() == SQLITE_BUSY ? "busy" : std::string("error ") + e.what();
      } catch (const std::exception& e) {
        outcomes[i] = std::string("other error ") + e.what();
      }
      sqlite::clear_connection_cache();
    });
  }
  // Meanwhile every read answers from what was last committed.
  EXPECT_EQ(store().list_tasks().size(), 2u);
  // job-1 still counts as running although its lease lapsed, because no recovery could commit
  // while the lock is held.
  EXPECT_EQ(store().queue_status()["by_state"], (Json{{"queued", 1}, {"running", 1}}));
  EXPECT_EQ(store().get_mcp_run("job-1")["result_state"], "queued");
  EXPECT_EQ(store().get_task_context("job-1")["expected_user_email"], "u@x");
  EXPECT_EQ(store().running_account_keys({.queue_scope = "S"}), (std::set<std::string>{"k1"}));
  EXPECT_EQ(store().list_queued_shared_pool_job_ids(), (std::vector<std::string>{"job-2"}));
  // No account event is visible, because record_account_event cannot commit either.
  EXPECT_TRUE(store().list_account_events().empty());
  for (auto& thread : threads) thread.join();
  // Every writer, the quarantine check included, must have failed with the busy error.
  for (std::size_t i = 0; i < writers.size(); ++i) EXPECT_EQ(outcomes[i], "busy") << writers[i].first;

  // Creating the release file lets the holder drop the lock and exit.
  std::ofstream(dir_ / "release").put('\n');
  EXPECT_EQ(wait_for(holder), 0);
  EXPECT_EQ(read_log(log_of("hold")).back().word, "RELEASED");
  // An unchanged snapshot shows that neither the failed writers nor the holder left a committed
  // change.
  EXPECT_EQ(snapshot(), before);
  // Once the lock is free the same writes go through.
  EXPECT_EQ(store().recover_expired_running_tasks(), 1);
  // Key "a"'s one-second quarantine lapsed long before 02:30, so the key is no longer quarantined.
  EXPECT_FALSE(store().is_account_quarantined({.account_key = "a", .credential_version = "v"}));
}

// Schedulers in other time zones, in processes of their own, write and judge leases on one
// file: each lease is judged as the instant it names.
TEST_F(SupervisionProcessTest, ProcessesInOtherTimeZonesJudgeLeasesAlike) {
  enqueue("live");
  enqueue("lapsed");
  // The go file is created once up front, so every recover helper passes its gate at once.
  std::ofstream(dir_ / "go").put('\n');
  const auto run = [&](const std::string& name, std::vector<std::string> args, clock::TimePoint now,
                       const std::string& zone) {
    // The database and log paths are inserted after the helper name, so {"claim", "ny", "60"}
    // becomes {"claim", db, log, "ny", "60"}.
    args.insert(args.begin() + 1, {db_.string(), log_of(name).string()});
    EXPECT_EQ(wait_for(spawn(args, at(now, zone))), 0) << name;
    const auto lines = read_log(log_of(name));
    // With no log line, an empty LogLine makes the field checks fail instead of crashing.
    return lines.empty() ? LogLine{} : lines.back();
  };
  // New York takes "live" for a minute, Tokyo takes "lapsed" for no time at all.
  const LogLine live = run("ny-claim", {"claim", "ny", "60"}, T0, "America/New_York");
  // The fields are job, generation and lease end: T0 (02:11:12Z) plus 60 s is 02:12:12Z, written
  // with New York's offset as 21:12:12-05:00 on the day before.
  EXPECT_EQ(live.fields, (std::vector<std::string>{"live", "1", "2025-03-03T21:12:12-05:00"}));
  const LogLine lapsed = run("tokyo-claim", {"claim", "tokyo", "0"}, T0, "Asia/Tokyo");
  // A zero-second lease ends at T0 itself, written with Tokyo's offset as 11:11:12+09:00.
  EXPECT_EQ(lapsed.fields, (std::vector<std::string>{"lapsed", "1", "2025-03-04T11:11:12+09:00"}));
  // 18 seconds later New York takes back Tokyo's lapsed lease, and Tokyo keeps New York's
  // live one (text order would judge both the other way).
  const auto later = T0 + std::chrono::seconds(18);
  const std::string go_file = (dir_ / "go").string();
  // At 02:11:30Z, Tokyo's lease (02:11:12Z) has lapsed, although its text sorts after New York's
  // "2025-03-03T21:11:30-05:00".
  EXPECT_EQ(run("ny-recover", {"recover", go_file}, later, "America/New_York").fields,
            (std::vector<std::string>{"1"}));
  EXPECT_EQ(row_of("lapsed").text("status"), "queued");
  EXPECT_EQ(row_of("live").text("status"), "running");
  // New York's lease ends at 02:12:12Z, after 02:11:30Z, so nothing is recovered, although its
  // text "2025-03-03…" sorts before Tokyo's "2025-03-04…".
  EXPECT_EQ(run("tokyo-recover", {"recover", go_file}, later, "Asia/Tokyo").fields,
            (std::vector<std::string>{"0"}));
  EXPECT_EQ(row_of("live").text("status"), "running");
  // In UTC the New York lease lapses in the second it names.
  EXPECT_EQ(run("utc-early", {"recover", go_file}, T0 + std::chrono::seconds(59), "UTC").fields,
            (std::vector<std::string>{"0"}));
  // At exactly 02:12:12Z the lease counts as lapsed, so the bound is inclusive.
  EXPECT_EQ(run("utc-recover", {"recover", go_file}, T0 + std::chrono::seconds(60), "UTC").fields,
            (std::vector<std::string>{"1"}));
  EXPECT_EQ(row_of("live").text("status"), "queued");
  // The UTC process writes progress_at as its own now, 02:12:12, with a +00:00 offset.
  EXPECT_EQ(row_of("live").text("progress_at"), "2025-03-04T02:12:12+00:00");
}

}  // namespace
}  // namespace tessaro::jobhopper::testing
