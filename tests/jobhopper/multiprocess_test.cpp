// Several processes enqueue, claim, report, fail over, finish and fail jobs on one queue file
// at once, some of them killed on the way, with a supervisor renewing and recovering leases;
// afterwards the file must tell one consistent story.

#include "fixture.h"
#include "processes.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace tessaro::jobhopper::testing {
namespace {

class MultiProcessTest : public QueueTest {
 protected:
  static constexpr unsigned VICTIM_JOBS = 20;
  // The lease of supervised runs, in seconds.
  static constexpr const char* LEASE = "2";

  fs::path log_of(const std::string& name) { return dir_ / (name + ".log"); }

  // Runs producers, workers and a saboteur together. With `kill_one`, a worker on an account of
  // its own is first killed with SIGKILL while it works. With `supervised`, jobs hold short
  // leases that a supervisor renews for the live owners and recovers once they lapse, and one
  // of the workers is killed as well while it holds a job.
  void run(bool kill_one, bool supervised = false) {
    store();  // a migrated file before anyone starts
    if (supervised) std::ofstream(dir_ / "supervised").put('\n');
    const auto worker_args = [&](std::vector<std::string> args, const char* pace) {
      if (supervised) args.insert(args.end(), {LEASE, pace});
      return args;
    };
    if (kill_one) {
      // The victim runs alone with jobs of its own and is stopped while it holds one (after
      // the claim, before the job's end); everyone else then works on the file it left.
      std::ofstream setup(log_of("setup"));
      for (unsigned j = 0; j < VICTIM_JOBS; ++j) {
        enqueue("victim-" + std::to_string(j));
        setup << "ENQ victim-" << j << " plain\n";
      }
      setup.close();
      // Supervised, the victim dwells on each step, so that it is killed holding its job.
      const pid_t victim = spawn(worker_args(
          {"work", db_.string(), log_of("victim").string(), "victim", "999", "solo", "g"}, "200"));
      const bool holding = wait_for_line(log_of("victim"), {"CLAIM", "PROGRESS"});
      ::kill(victim, SIGKILL);
      std::ofstream(dir_ / "owner-victim.killed").put('\n');
      int status = 0;
      ::waitpid(victim, &status, 0);
      EXPECT_TRUE(WIFSIGNALED(status));
      EXPECT_TRUE(holding) << "the victim never held its job";
    }
    std::vector<pid_t> producers;
    for (int p = 0; p < 2; ++p) {
      const std::string name = "producer-" + std::to_string(p);
      producers.push_back(spawn({"produce", db_.string(), log_of(name).string(), "p" + std::to_string(p),
                                 "50", std::to_string(11 + p)}));
    }
    std::map<std::string, pid_t> workers;
    const char* kinds[] = {"glus", "gl", "gus", "glu", "gs"};
    std::string owners = "owner-victim";
    for (int w = 0; w < 5; ++w) {
      const std::string name = "worker-" + std::to_string(w);
      workers[name] = spawn(worker_args({"work", db_.string(), log_of(name).string(), name,
                                         std::to_string(100 + w), "acc-0,acc-1,acc-2,acc-3", kinds[w]},
                                        "3"));
      owners += ",owner-" + name;
    }
    workers["saboteur"] = spawn({"sabotage", db_.string(), log_of("saboteur").string(), "7"});
    std::string casualty;
    if (supervised) {
      workers["supervisor"] =
          spawn({"supervise", db_.string(), log_of("supervisor").string(), owners, LEASE});
      // One worker dies in the middle of the run, holding a job.
      casualty = "worker-1";
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      bool holding = false;
      while (!holding && std::chrono::steady_clock::now() < deadline) {
        const auto lines = read_log(log_of(casualty));
        const auto claimed =
            std::count_if(lines.begin(), lines.end(), [](const LogLine& l) { return l.word == "CLAIM"; });
        holding = claimed >= 3 && (lines.back().word == "CLAIM" || lines.back().word == "PROGRESS");
        if (!holding) std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      ::kill(workers[casualty], SIGKILL);
      std::ofstream(dir_ / ("owner-" + casualty + ".killed")).put('\n');
      EXPECT_TRUE(holding) << casualty << " never held a job";
    }
    for (const pid_t pid : producers) EXPECT_EQ(wait_for(pid), 0);
    std::ofstream(dir_ / "producers.done").put('\n');
    for (const auto& [name, pid] : workers)
      EXPECT_EQ(wait_for(pid), name == casualty ? 128 + SIGKILL : 0) << name;
  }

  void check_consistency(bool killed, bool supervised = false) {
    // Logs of every process, and what they did.
    std::set<std::string> enqueued;
    std::map<std::pair<std::string, std::int64_t>, std::string> holder;  // (job, generation) -> account
    std::map<std::string, int> wins;
    std::map<std::string, int> cancellations;
    std::vector<std::pair<std::string, std::int64_t>> lost_reports;  // (job, generation)
    int claims = 0;
    int failovers = 0;
    int cancelled = 0;
    std::int64_t recovered = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().extension() != ".log") continue;
      for (const auto& line : read_log(entry.path())) {
        ASSERT_NE(line.word, "ERROR") << entry.path();
        if (line.word == "ENQ") {
          EXPECT_TRUE(enqueued.insert(line.fields[0]).second);
        } else if (line.word == "CLAIM" || line.word == "FAILOVER") {
          const bool claim = line.word == "CLAIM";
          ++(claim ? claims : failovers);
          const auto key = std::make_pair(line.fields[0], std::stoll(line.fields[claim ? 1 : 2]));
          // No generation of a job is handed out twice.
          EXPECT_TRUE(holder.emplace(key, line.fields[claim ? 2 : 3]).second) << line.fields[0];
        } else if (line.word == "END" && line.fields[3] == "true") {
          ++wins[line.fields[0]];
        } else if (line.word == "FAILQ" && line.fields[1] == "true") {
          ++cancelled;
          ++cancellations[line.fields[0]];
        } else if (line.word == "STALE") {
          EXPECT_EQ(line.fields[1], "false") << "a stale write won for " << line.fields[0];
        } else if (line.word == "PROGRESS" && line.fields[2] != "ok") {
          lost_reports.emplace_back(line.fields[0], std::stoll(line.fields[1]));
        } else if (line.word == "RECOVER") {
          recovered += std::stoll(line.fields[0]);
        }
      }
    }
    EXPECT_EQ(enqueued.size(), 100u + (killed ? VICTIM_JOBS : 0u));
    // The run exercised what it is meant to: claims on every path, failovers, cancellations.
    EXPECT_GT(claims, 40);
    EXPECT_GT(failovers, 0);
    std::cerr << "claims " << claims << ", failovers " << failovers << ", cancelled " << cancelled
              << ", recovered " << recovered << "\n";
    for (const auto& [job, count] : wins) EXPECT_EQ(count, 1) << job;

    const auto rows = query(
        "SELECT job_id, queue_scope, status, assigned_account_key, assignment_generation, "
        "progress_sequence, export_json FROM seller_sprite_task_queue");
    EXPECT_EQ(rows.size(), enqueued.size());
    std::map<std::string, sqlite::Row> jobs;
    for (const auto& row : rows) jobs.emplace(row.text("job_id").value(), row);
    int still_running = 0;
    for (const auto& [job_id, row] : jobs) {
      EXPECT_TRUE(enqueued.count(job_id)) << job_id;
      const std::string status = row.text("status").value();
      if (status == "running") {
        ++still_running;
        EXPECT_TRUE(killed && !supervised) << job_id;
        EXPECT_EQ(row.text("assigned_account_key"), "solo") << job_id;
      } else {
        EXPECT_TRUE(status == "succeeded" || status == "failed") << job_id << " " << status;
      }
    }
    EXPECT_LE(still_running, 1);

    // The timeline, in the database's own commit order.
    const auto events = query(
        "SELECT id, job_id, progress_stage, progress_sequence, assignment_generation "
        "FROM seller_sprite_task_progress_events ORDER BY id");
    std::map<std::string, std::vector<const sqlite::Row*>> by_job;
    for (const auto& e : events) by_job[*e.text("job_id")].push_back(&e);
    struct Interval {
      std::int64_t from;
      std::int64_t to;
      std::string job;
    };
    std::map<std::pair<std::string, std::string>, std::vector<Interval>> held;  // (scope, account)
    std::set<std::pair<std::string, std::int64_t>> requeued_attempts;           // (job, generation before)
    constexpr std::int64_t open_end = std::numeric_limits<std::int64_t>::max();
    for (const auto& [job_id, row] : jobs) {
      const auto& timeline = by_job[job_id];
      const std::string status = row.text("status").value();
      // Sequences 1..n without gaps; exactly one ending event for an ended job.
      int endings = 0;
      std::set<std::int64_t> generations;
      std::optional<Interval> current;
      std::string current_account;
      for (std::size_t i = 0; i < timeline.size(); ++i) {
        const auto& e = *timeline[i];
        EXPECT_EQ(e.integer("progress_sequence"), static_cast<std::int64_t>(i) + 1) << job_id;
        const std::string stage = *e.text("progress_stage");
        const std::int64_t generation = e.integer("assignment_generation");
        const bool starts = stage == "claimed" || stage == "reassigned";
        const bool ends = stage == "succeeded" || stage == "failed";
        // Only the supervisor's recovery of lapsed leases puts a job back.
        const bool requeued = stage == "queued";
        if (requeued) {
          EXPECT_TRUE(supervised) << job_id;
          requeued_attempts.emplace(job_id, generation - 1);
        }
        if (ends) ++endings;
        if ((starts || ends || requeued) && current) {
          current->to = e.integer("id");
          held[{row.text("queue_scope").value(), current_account}].push_back(*current);
          current.reset();
        }
        if (starts) {
          EXPECT_TRUE(generations.insert(generation).second) << job_id << " generation " << generation;
          auto found = holder.find({job_id, generation});
          if (found != holder.end()) {
            current_account = found->second;
          } else {
            // Only a killed worker can have committed a claim it never logged: the job is
            // still running under it, or the supervisor has put it back since.
            const bool still_held = status == "running" && generation == row.integer("assignment_generation");
            const bool put_back =
                i + 1 < timeline.size() && timeline[i + 1]->text("progress_stage") == "queued";
            EXPECT_TRUE(killed && (still_held || (supervised && put_back)))
                << job_id << " generation " << generation;
            current_account = row.text("assigned_account_key").value();
          }
          current = Interval{e.integer("id"), open_end, job_id};
        }
      }
      if (current) held[{row.text("queue_scope").value(), current_account}].push_back(*current);
      EXPECT_EQ(static_cast<std::int64_t>(timeline.size()), row.integer("progress_sequence")) << job_id;
      EXPECT_EQ(endings, status == "running" ? 0 : 1) << job_id;
    }
    // No account held two jobs of one scope at the same time.
    for (auto& [account, intervals] : held) {
      std::sort(intervals.begin(), intervals.end(),
                [](const Interval& a, const Interval& b) { return a.from < b.from; });
      for (std::size_t i = 1; i < intervals.size(); ++i) {
        EXPECT_GE(intervals[i].from, intervals[i - 1].to)
            << account.second << " ran " << intervals[i - 1].job << " and " << intervals[i].job << " at once";
      }
    }
    // Every requeue came from a lapsed lease, and a report is lost only by an attempt that
    // lost its job that way.
    EXPECT_EQ(static_cast<std::int64_t>(requeued_attempts.size()), recovered);
    for (const auto& report : lost_reports) {
      EXPECT_TRUE(requeued_attempts.count(report)) << report.first << " generation " << report.second;
    }
    if (supervised && killed) {
      // The victim's job went back once its lease lapsed, and then ended once.
      const auto victim = read_log(log_of("victim"));
      ASSERT_FALSE(victim.empty());
      const auto& last = victim.back();
      ASSERT_TRUE(last.word == "CLAIM" || last.word == "PROGRESS");
      const std::pair<std::string, std::int64_t> attempt(last.fields[0], std::stoll(last.fields[1]));
      EXPECT_TRUE(requeued_attempts.count(attempt)) << attempt.first;
      EXPECT_NE(jobs.at(attempt.first).text("status"), "running");
      // Ended by a worker, or cancelled while it waited again.
      EXPECT_EQ(wins[attempt.first] + cancellations[attempt.first], 1) << attempt.first;
    }
    // Succeeded jobs, and only they, have their collection-success event.
    std::set<std::string> succeeded;
    for (const auto& [job_id, row] : jobs) {
      if (row.text("status") == "succeeded") succeeded.insert(job_id);
    }
    std::set<std::string> with_event;
    for (const auto& e : query("SELECT job_id FROM seller_sprite_collection_success_events")) {
      with_event.insert(*e.text("job_id"));
    }
    EXPECT_EQ(with_event, succeeded);
    EXPECT_EQ(query("PRAGMA integrity_check").at(0).text("integrity_check"), "ok");
    // A store can still be opened and written once everyone is gone.
    SellerSpriteJobHopper after(db_);
    EXPECT_EQ(after.get_status(jobs.begin()->first)["job_id"], jobs.begin()->first);
  }
};

// One store serves several threads at once, each call on a connection of its own thread.
TEST_F(MultiProcessTest, ThreadsShareOneStore) {
  for (int i = 0; i < 120; ++i) enqueue("job-" + std::to_string(i));
  std::vector<std::thread> threads;
  std::vector<int> done(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string account = "acc-" + std::to_string(t);
      while (auto claimed = store().claim_next_generic_for_account({.queue_scope = "S",
                                                                    .account_key = account,
                                                                    .assigned_account = account,
                                                                    .worker_key = account})) {
        done[t] += store().finish_task_if_current(
                       {.job_id = (*claimed)["job_id"].get<std::string>(),
                        .account_key = account,
                        .assignment_generation = (*claimed)["assignment_generation"].get<std::int64_t>(),
                        .result_path = "/out",
                        .row_count = 1,
                        .export_payload = nullptr})
                       ? 1
                       : 0;
      }
      sqlite::clear_connection_cache();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(done[0] + done[1] + done[2] + done[3], 120);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM seller_sprite_task_queue WHERE status = 'succeeded'"), 120);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM seller_sprite_task_progress_events"), 240);
}

// Processes that start together on a file that does not exist yet all get a migrated queue.
TEST_F(MultiProcessTest, ProcessesCreatingTheFileTogetherAllSucceed) {
  db_ = dir_ / "fresh" / "queue.sqlite3";
  std::vector<pid_t> pids;
  for (int i = 0; i < 8; ++i) pids.push_back(spawn({"open", db_.string(), log_of("open").string()}));
  for (const pid_t pid : pids) EXPECT_EQ(wait_for(pid), 0);
  EXPECT_EQ(read_log(log_of("open")).size(), 8u);
  for (const auto& line : read_log(log_of("open"))) {
    std::string text;
    for (const auto& field : line.fields) text += field + " ";
    EXPECT_EQ(line.word, "CLAIM") << text;
  }
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM seller_sprite_task_queue WHERE status = 'running'"), 8);
  EXPECT_EQ(query("PRAGMA user_version").at(0).integer("user_version"), 8);
  EXPECT_EQ(query("PRAGMA journal_mode").at(0).text("journal_mode"), "wal");
  EXPECT_EQ(query("PRAGMA integrity_check").at(0).text("integrity_check"), "ok");
}

TEST_F(MultiProcessTest, ConcurrentProcessesKeepTheQueueConsistent) {
  run(false);
  check_consistency(false);
}

TEST_F(MultiProcessTest, AClaimerKilledMidWorkLeavesAConsistentFile) {
  run(true);
  check_consistency(true);
}

// Workers die while a supervisor renews the leases of the live ones and recovers lapsed
// leases: the dead workers' jobs go back to the queue and are finished exactly once.
TEST_F(MultiProcessTest, ASupervisorRecoversTheJobsOfKilledWorkers) {
  run(true, true);
  check_consistency(true, true);
}

}  // namespace
}  // namespace tessaro::jobhopper::testing

namespace tessaro::jobhopper::testing {
namespace {

// Eight processes claim, report and finish back to back, each taking the write lock again
// right after it let go of it: none of them may be starved into "database is locked" while
// the others go on, and every job is done exactly once.
TEST_F(MultiProcessTest, EightBusyProcessesNeverFailForTheLock) {
  constexpr int JOBS = 400;
  constexpr int PROCESSES = 8;
  for (int j = 0; j < JOBS; ++j) enqueue("job-" + std::to_string(j));
  std::vector<pid_t> pids;
  for (int p = 0; p < PROCESSES; ++p) {
    const std::string name = "drain-" + std::to_string(p);
    pids.push_back(spawn(
        {"drain", db_.string(), log_of(name).string(), "acc-" + std::to_string(p), (dir_ / "go").string()}));
  }
  std::ofstream(dir_ / "go").put('\n');
  std::set<std::string> done;
  for (int p = 0; p < PROCESSES; ++p) {
    EXPECT_EQ(wait_for(pids[p]), 0) << "drain-" << p;
    for (const auto& line : read_log(log_of("drain-" + std::to_string(p)))) {
      std::string text = line.word;
      for (const auto& field : line.fields) text += " " + field;
      EXPECT_TRUE(line.word == "DONE" || line.word == "DRAINED") << text;
      if (line.word == "DONE") {
        EXPECT_TRUE(done.insert(line.fields.at(0)).second) << text;
      }
    }
  }
  EXPECT_EQ(done.size(), static_cast<std::size_t>(JOBS));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM seller_sprite_task_queue WHERE status = 'succeeded'"), JOBS);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM seller_sprite_task_progress_events"), 3 * JOBS);
}

}  // namespace
}  // namespace tessaro::jobhopper::testing
