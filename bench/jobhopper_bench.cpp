// Jobs claimed and finished per second by 1, 2, 4 and 8 worker processes on one queue file,
// against what SQLite itself allows on the same disk: bare BEGIN IMMEDIATE / one-row UPDATE /
// COMMIT transactions, each process keeping one connection open, as many as the queue ran
// (a claim and a finish are one transaction each, so two per job).
//
// Usage: bench_jobhopper [jobs per run, default 1000] [directory, default /tmp]

#include "tessaro/seller_sprite/services/jobhopper/jobhopper.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tessaro::jobhopper::SellerSpriteJobHopper;
using Clock = std::chrono::steady_clock;

// Runs `work(index)` in `processes` children released together; returns the seconds from the
// release until the last child has exited.
template <class Work>
double run_processes(int processes, Work work) {
  int ready[2];
  int go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) std::exit(1);
  std::vector<pid_t> children;
  for (int i = 0; i < processes; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      auto body = work(i);  // set-up before the start signal
      char byte = 0;
      if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(1);
      ::_exit(body() ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(ready[1]);
  ::close(go[0]);
  for (int i = 0; i < processes; ++i) {
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1) std::exit(1);
  }
  const auto start = Clock::now();
  const std::string bytes(static_cast<std::size_t>(processes), 'x');
  if (::write(go[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::exit(1);
  bool ok = true;
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(ready[0]);
  ::close(go[1]);
  if (!ok) {
    std::fprintf(stderr, "a worker failed\n");
    std::exit(1);
  }
  return seconds;
}

double queue_rate(const fs::path& dir, int processes, int jobs) {
  fs::remove_all(dir);
  const fs::path db = dir / "queue.sqlite3";
  {
    SellerSpriteJobHopper store(db);
    for (int i = 0; i < jobs; ++i) {
      tessaro::host::SellerSpriteScenarioRequest request;
      request.job_id = "job-" + std::to_string(i);
      request.scenario = "keyword-research";
      request.site = "US";
      request.period = "2025-02";
      store.enqueue({.request = request, .queue_scope = "S", .root_dir = "/r"});
    }
  }
  const double seconds = run_processes(processes, [&](int index) {
    auto store = std::make_shared<SellerSpriteJobHopper>(db);
    const std::string account = "acc-" + std::to_string(index);
    return [store, account] {
      while (true) {
        const auto claimed = store->claim_next_generic_for_account(
            {.queue_scope = "S", .account_key = account, .assigned_account = account, .worker_key = account});
        if (!claimed) return true;
        const bool won = store->finish_task_if_current(
            {.job_id = (*claimed)["job_id"].get<std::string>(),
             .account_key = account,
             .assignment_generation = (*claimed)["assignment_generation"].get<std::int64_t>(),
             .result_path = "/out",
             .row_count = 1,
             .export_payload = nullptr});
        if (!won) return false;
      }
    };
  });
  // Every job must have been done exactly once.
  SellerSpriteJobHopper store(db);
  for (int i = 0; i < jobs; i += jobs / 10 + 1) {
    if (store.get_status("job-" + std::to_string(i))["state"] != "succeeded") {
      std::fprintf(stderr, "job-%d not done\n", i);
      std::exit(1);
    }
  }
  return jobs / seconds;
}

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

double baseline_rate(const fs::path& dir, int processes, int transactions) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string db_path = (dir / "baseline.sqlite3").string();
  sqlite3* setup = nullptr;
  sqlite3_open(db_path.c_str(), &setup);
  exec(setup, "PRAGMA journal_mode = WAL");
  exec(setup, "CREATE TABLE counters (id INTEGER PRIMARY KEY, value INTEGER NOT NULL)");
  for (int i = 0; i < processes; ++i) {
    exec(setup, ("INSERT INTO counters VALUES (" + std::to_string(i) + ", 0)").c_str());
  }
  sqlite3_close(setup);
  const int per_process = transactions / processes;
  const double seconds = run_processes(processes, [&](int index) {
    return [&db_path, index, per_process] {
      sqlite3* db = nullptr;
      if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) return false;
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* update = nullptr;
      sqlite3_prepare_v2(db, "UPDATE counters SET value = value + 1 WHERE id = ?", -1, &update, nullptr);
      for (int i = 0; i < per_process; ++i) {
        if (!exec(db, "BEGIN IMMEDIATE")) return false;
        sqlite3_bind_int(update, 1, index);
        if (sqlite3_step(update) != SQLITE_DONE) return false;
        sqlite3_reset(update);
        if (!exec(db, "COMMIT")) return false;
      }
      sqlite3_finalize(update);
      sqlite3_close(db);
      return true;
    };
  });
  return per_process * processes / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 1000;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::path("/tmp");
  const fs::path dir = base / ("bench-jobhopper-" + std::to_string(::getpid()));
  std::printf("%d jobs per run, fresh queue file each run, best of 3 rounds\n", jobs);
  std::printf("%-9s %8s %12s %14s %16s %14s\n", "processes", "jobs/s", "queue txn/s", "baseline txn/s",
              "txn/s ratio", "jobs/s ratio");
  for (const int processes : {1, 2, 4, 8}) {
    // The disk is shared with whatever else runs: the two sides take turns, and each keeps
    // its best of three rounds.
    double queue = 0;
    double baseline = 0;
    for (int round = 0; round < 3; ++round) {
      queue = std::max(queue, queue_rate(dir / "queue", processes, jobs));
      baseline = std::max(baseline, baseline_rate(dir / "baseline", processes, 2 * jobs));
    }
    std::printf("%-9d %8.0f %12.0f %14.0f %16.2f %14.2f\n", processes, queue, 2 * queue, baseline,
                2 * queue / baseline, queue / baseline);
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  return 0;
}
