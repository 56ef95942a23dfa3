// Three parts.
//
// Throughput: jobs claimed and finished per second by 1, 2, 4 and 8 worker processes on one
// queue file, against what SQLite itself allows on the same disk: bare BEGIN IMMEDIATE /
// one-row UPDATE / COMMIT transactions, each process keeping one connection open, as many as
// the queue ran (a claim and a finish are one transaction each, so two per job). Workers do
// not stop at a busy error: they count it ("busy") and call again, and the slowest single call
// is shown, so that a run tells how often, and how long, callers waited for the lock.
//
// Piled: one process claims and finishes jobs on a file that already holds 1 000, 10 000 and
// 100 000 finished jobs (with their timelines and success events), to show whether a claim
// and a finish grow with the history the file keeps.
//
// Supervision (Google Benchmark): recovering 10 000 lapsed leases, and listing and counting a
// queue of 10 000 and of 100 000 jobs, to show which of them grow with the table.
//
// Usage: bench_jobhopper [throughput|piled [jobs per run, default 1000] [directory, default /tmp]]
//        bench_jobhopper supervision [--benchmark_...]
// Without a part, all three run with their defaults.

#include "tessaro/seller_sprite/services/jobhopper/jobhopper.h"

#include "tessaro/common/sqlite.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <new>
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
      try {
        ::_exit(body() ? 0 : 1);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "worker %d: %s\n", i, e.what());
        ::_exit(2);
      }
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

// What the workers of one run share across processes.
struct RunCounters {
  std::atomic<std::int64_t> busy;
  std::atomic<std::int64_t> slowest_call_us;
};

RunCounters* shared_counters() {
  static RunCounters* counters = [] {
    void* memory =
        ::mmap(nullptr, sizeof(RunCounters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) std::exit(1);
    return new (memory) RunCounters{};
  }();
  return counters;
}

// Calls `call` until it returns without SQLite's busy error, counting each busy error and
// noting the slowest single call.
template <class Call>
auto until_not_busy(Call call) {
  RunCounters& counters = *shared_counters();
  while (true) {
    const auto start = Clock::now();
    try {
      auto result = call();
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
      std::int64_t seen = counters.slowest_call_us.load();
      while (us > seen && !counters.slowest_call_us.compare_exchange_weak(seen, us)) {
      }
      return result;
    } catch (const tessaro::sqlite::OperationalError& e) {
      if (e.code() != SQLITE_BUSY) throw;
      ++counters.busy;
    }
  }
}

struct QueueRun {
  double jobs_per_second;
  std::int64_t busy;
  double slowest_call_ms;
};

void enqueue_jobs(const SellerSpriteJobHopper& store, int first, int count) {
  for (int i = first; i < first + count; ++i) {
    tessaro::host::SellerSpriteScenarioRequest request;
    request.job_id = "job-" + std::to_string(i);
    request.scenario = "keyword-research";
    request.site = "US";
    request.period = "2025-02";
    store.enqueue({.request = request, .queue_scope = "S", .root_dir = "/r"});
  }
}

// Claims and finishes jobs on account `account` until none is left; false when an attempt
// lost its job, which no run here may do.
bool work_off(const SellerSpriteJobHopper& store, const std::string& account) {
  while (true) {
    const auto claimed = until_not_busy([&] {
      return store.claim_next_generic_for_account(
          {.queue_scope = "S", .account_key = account, .assigned_account = account, .worker_key = account});
    });
    if (!claimed) return true;
    const bool won = until_not_busy([&] {
      return store.finish_task_if_current(
          {.job_id = (*claimed)["job_id"].get<std::string>(),
           .account_key = account,
           .assignment_generation = (*claimed)["assignment_generation"].get<std::int64_t>(),
           .result_path = "/out",
           .row_count = 1,
           .export_payload = nullptr});
    });
    if (!won) {
      std::fprintf(stderr, "%s lost %s\n", account.c_str(), (*claimed)["job_id"].get<std::string>().c_str());
      return false;
    }
  }
}

void check_done(const fs::path& db, int first, int jobs) {
  SellerSpriteJobHopper store(db);
  for (int i = first; i < first + jobs; i += jobs / 10 + 1) {
    if (store.get_status("job-" + std::to_string(i))["state"] != "succeeded") {
      std::fprintf(stderr, "job-%d not done\n", i);
      std::exit(1);
    }
  }
}

QueueRun queue_rate(const fs::path& dir, int processes, int jobs) {
  fs::remove_all(dir);
  const fs::path db = dir / "queue.sqlite3";
  enqueue_jobs(SellerSpriteJobHopper(db), 0, jobs);
  RunCounters& counters = *shared_counters();
  counters.busy = 0;
  counters.slowest_call_us = 0;
  const double seconds = run_processes(processes, [&](int index) {
    auto store = std::make_shared<SellerSpriteJobHopper>(db);
    const std::string account = "acc-" + std::to_string(index);
    return [store, account] { return work_off(*store, account); };
  });
  // Every job must have been done exactly once.
  check_done(db, 0, jobs);
  return {jobs / seconds, counters.busy.load(),
          static_cast<double>(counters.slowest_call_us.load()) / 1000.0};
}

// ---- piled ----------------------------------------------------------------------------------

// A queue file holding `finished` jobs that ran and succeeded, written as the queue writes
// them (row, claim and success events, collection success event), in one transaction.
void pile_finished_jobs(const fs::path& db, int finished) {
  { SellerSpriteJobHopper store(db); }
  tessaro::sqlite::with_connection(db, [&](tessaro::sqlite::Connection& conn) {
    conn.begin_immediate();
    const std::string at = "2025-03-04T08:00:00+08:00";
    for (int i = 0; i < finished; ++i) {
      const std::string job = "done-" + std::to_string(i);
      const std::string account = "acc-" + std::to_string(i % 8);
      conn.run(
          "INSERT INTO seller_sprite_task_queue (job_id, queue_scope, task_kind, status, request_json, "
          "root_dir, created_at, started_at, finished_at, assigned_account, assigned_account_key, "
          "worker_key, "
          "assignment_generation, result_path, row_count, progress_stage, progress_at, progress_sequence) "
          "VALUES (?, 'S', 'generic', 'succeeded', '{\"job_id\": \"' || ? || '\", \"scenario\": "
          "\"keyword-research\", \"site\": \"US\", \"period\": \"2025-02\", \"params\": {}}', '/r', ?, ?, ?, "
          "?, ?, ?, 1, '/out', 1, 'succeeded', ?, 2)",
          job, job, at, at, at, account, account, account, at);
      conn.run(
          "INSERT INTO seller_sprite_task_progress_events (job_id, progress_stage, progress_at, "
          "progress_sequence, assignment_generation, metadata_json) VALUES (?, 'claimed', ?, 1, 1, '{}'), "
          "(?, 'succeeded', ?, 2, 1, '{\"outcome\": \"succeeded\"}')",
          job, at, job, at);
      conn.run("INSERT INTO seller_sprite_collection_success_events (job_id, succeeded_at) VALUES (?, ?)",
               job, at);
    }
    conn.commit();
  });
}

double piled_rate(const fs::path& dir, int finished, int jobs) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path db = dir / "queue.sqlite3";
  pile_finished_jobs(db, finished);
  SellerSpriteJobHopper store(db);
  enqueue_jobs(store, 0, jobs);
  const auto start = Clock::now();
  if (!work_off(store, "acc-0")) {
    std::fprintf(stderr, "an attempt lost its job\n");
    std::exit(1);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  check_done(db, 0, jobs);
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
        // Plain SQLite starves waiters as well (its busy wait sleeps up to 100 ms a try): the
        // baseline waits on, so that it measures throughput, not its own failures.
        while (!exec(db, "BEGIN IMMEDIATE")) {
          if (sqlite3_errcode(db) != SQLITE_BUSY) return false;
        }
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

// ---- supervision ----------------------------------------------------------------------------

namespace supervision {

fs::path& directory() {
  static fs::path dir;
  return dir;
}

constexpr int EXPIRED = 10000;

// A queue file of `total` jobs with a history: the oldest mostly ended (succeeded and failed
// by turns), then 200 running on accounts of their own, then the newest 1000 waiting. The
// recovery benchmark has files of its own (`use`), whose first EXPIRED rows it puts back to
// running each time.
const fs::path& queue_file(int total, const std::string& use = "listing") {
  static std::map<std::pair<int, std::string>, fs::path> files;
  auto& path = files[{total, use}];
  if (!path.empty()) return path;
  path = directory() / ("queue-" + use + "-" + std::to_string(total) + ".sqlite3");
  fs::remove(path);
  { SellerSpriteJobHopper store(path); }
  tessaro::sqlite::with_connection(path, [&](tessaro::sqlite::Connection& conn) {
    conn.begin_immediate();
    for (int i = 1; i <= total; ++i) {
      const char* status =
          i > total - 1000 ? "queued" : (i > total - 1200 ? "running" : (i % 2 ? "succeeded" : "failed"));
      const int minute = i / 60 % 60;
      const int second = i % 60;
      char time[40];
      std::snprintf(time, sizeof time, "2025-03-04T%02d:%02d:%02d+08:00", 8 + i / 3600 % 12, minute, second);
      const std::string job = "job-" + std::to_string(i);
      const bool running = std::strcmp(status, "running") == 0;
      const auto when_running = [&](std::string value) {
        return running ? std::optional<std::string>(std::move(value)) : std::nullopt;
      };
      conn.run(
          "INSERT INTO seller_sprite_task_queue (job_id, queue_scope, status, request_json, root_dir, "
          "created_at, "
          "started_at, assigned_account_key, execution_owner, lease_expires_at) VALUES (?, 'S', ?, "
          "'{\"job_id\": \"x\", \"scenario\": \"keyword-research\", \"site\": \"US\", \"period\": "
          "\"2025-02\", \"params\": {}}', '/r', ?, ?, ?, ?, ?)",
          job, status, time,
          std::strcmp(status, "queued") == 0 ? std::nullopt : std::optional<std::string>(time),
          when_running("k" + std::to_string(i)), when_running("owner"),
          when_running("2099-01-01T00:00:00+08:00"));
      conn.run(
          "INSERT INTO seller_sprite_mcp_runs (job_id, user_email, scenario, mode, params_json, "
          "result_state, "
          "created_at, updated_at) VALUES (?, 'u@x', 'keyword-research', 'browser-route', '{}', 'running', "
          "?, ?)",
          job, time, time);
    }
    conn.commit();
  });
  return path;
}

void BM_recover_expired_running_tasks(benchmark::State& state) {
  const auto& path = queue_file(static_cast<int>(state.range(0)), "recovery");
  SellerSpriteJobHopper store(path);
  for (auto _ : state) {
    state.PauseTiming();
    tessaro::sqlite::with_connection(path, [](tessaro::sqlite::Connection& conn) {
      conn.begin_immediate();
      conn.run(
          "UPDATE seller_sprite_task_queue SET status = 'running', execution_owner = 'gone', "
          "lease_expires_at = '2025-03-04T08:00:00+08:00', assigned_account_key = 'x' || id WHERE id <= ?",
          EXPIRED);
      conn.run("UPDATE seller_sprite_mcp_runs SET result_state = 'running'");
      conn.exec("DELETE FROM seller_sprite_task_progress_events");
      conn.commit();
    });
    state.ResumeTiming();
    if (store.recover_expired_running_tasks() != EXPIRED) state.SkipWithError("not every lease recovered");
  }
  state.counters["jobs"] = EXPIRED;
}

void BM_list_tasks(benchmark::State& state) {
  SellerSpriteJobHopper store(queue_file(static_cast<int>(state.range(0))));
  static const char* states[] = {nullptr, "queued", "running", "failed", "paused"};
  const char* wanted = states[state.range(1)];
  const std::int64_t limit = state.range(2);
  for (auto _ : state) {
    auto tasks = store.list_tasks(
        {.state = wanted ? std::optional<std::string>(wanted) : std::nullopt, .limit = limit});
    benchmark::DoNotOptimize(tasks);
  }
  state.SetLabel(std::string(wanted ? wanted : "any state") + ", limit " + std::to_string(limit));
}

void BM_queue_status(benchmark::State& state) {
  SellerSpriteJobHopper store(queue_file(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto status = store.queue_status();
    benchmark::DoNotOptimize(status);
  }
}

BENCHMARK(BM_recover_expired_running_tasks)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
// (jobs in the file, state filter: 0 none, 1 queued, 2 running, 3 failed, 4 one no job has,
// limit)
BENCHMARK(BM_list_tasks)
    ->ArgsProduct({{10000, 100000}, {0, 1, 2, 3, 4}, {50}})
    ->Args({100000, 0, 500})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_queue_status)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace supervision

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::string part = argc > 1 ? argv[1] : "";
  const bool named = part == "throughput" || part == "piled" || part == "supervision";
  const bool throughput = part.empty() || part == "throughput" || !named;
  const bool piled = part.empty() || part == "piled" || !named;
  const bool supervise = part.empty() || part == "supervision";
  const int first = named ? 2 : 1;

  if (supervise) {
    supervision::directory() =
        fs::path("/tmp") / ("bench-jobhopper-supervision-" + std::to_string(::getpid()));
    fs::create_directories(supervision::directory());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(supervision::directory());
  }
  if (part == "supervision") return 0;
  const int jobs = argc > first ? std::atoi(argv[first]) : 1000;
  const fs::path base = argc > first + 1 ? fs::path(argv[first + 1]) : fs::path("/tmp");
  const fs::path dir = base / ("bench-jobhopper-" + std::to_string(::getpid()));
  if (throughput) {
    std::printf("%d jobs per run, fresh queue file each run, best of 3 rounds (busy: all 3 rounds)\n", jobs);
    std::printf("%-9s %8s %12s %14s %12s %12s %8s %16s\n", "processes", "jobs/s", "queue txn/s",
                "baseline txn/s", "txn/s ratio", "jobs/s ratio", "busy", "slowest call ms");
    for (const int processes : {1, 2, 4, 8}) {
      // The disk is shared with whatever else runs: the two sides take turns, and each keeps
      // its best of three rounds.
      double queue = 0;
      double baseline = 0;
      std::int64_t busy = 0;
      double slowest = 0;
      for (int round = 0; round < 3; ++round) {
        const QueueRun run = queue_rate(dir / "queue", processes, jobs);
        queue = std::max(queue, run.jobs_per_second);
        busy += run.busy;
        slowest = std::max(slowest, run.slowest_call_ms);
        baseline = std::max(baseline, baseline_rate(dir / "baseline", processes, 2 * jobs));
      }
      std::printf("%-9d %8.0f %12.0f %14.0f %12.2f %12.2f %8lld %16.1f\n", processes, queue, 2 * queue,
                  baseline, 2 * queue / baseline, queue / baseline, static_cast<long long>(busy), slowest);
      std::fflush(stdout);
    }
  }
  if (piled) {
    std::printf("\none process, %d jobs claimed and finished on a file already holding N finished jobs\n",
                jobs);
    std::printf("%-16s %8s\n", "finished jobs N", "jobs/s");
    for (const int finished : {1000, 10000, 100000}) {
      std::printf("%-16d %8.0f\n", finished, piled_rate(dir / "piled", finished, jobs));
      std::fflush(stdout);
    }
  }
  fs::remove_all(dir);
  return 0;
}
