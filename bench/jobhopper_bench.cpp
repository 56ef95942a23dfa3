// Two parts.
//
// Throughput: worker processes claim and finish every job of a queue file, each process on an
// account of its own, through the store, and the same work in bare SQLite: the same file (the
// store's own schema, the same queued jobs) and the same two transactions per job, with the
// store's own statements (a claim and its "claimed" event; a finish, its collection success
// event and its "succeeded" event), one connection per process, the same journal and sync
// settings, and SQLite's own busy wait. The two take turns, round after round, each on a fresh
// copy of one file; every round gives one ratio (store over bare), and the medians and spread
// of the rounds are shown with the CPU time each job cost. Runs: one process, eight processes,
// and one process on a file that already holds a backlog of finished jobs.
//
// Busy errors do not stop a worker: it counts them ("busy") and calls again, so that a run
// tells how often callers failed for the lock; the store must show none.
//
// Supervision (Google Benchmark): recovering 10 000 lapsed leases, and listing and counting a
// queue of 10 000 and of 100 000 jobs, to show which of them grow with the table.
//
// Usage: bench_jobhopper throughput [jobs per run, default 1000] [directory, default /tmp]
//                                   [rounds, default 5] [finished jobs of the backlog, 100000]
//                                   [run: all (default), 1, 8 or backlog]
//                                   [side: both (default), store or bare]
//        bench_jobhopper supervision [--benchmark_...]
// Without a part, both run with their defaults. Pin the run to cores with taskset to compare
// runs; the directory decides the disk.

#include "tessaro/seller_sprite/services/jobhopper/jobhopper.h"
#include "tessaro/seller_sprite/services/jobhopper/statements.h"

#include "tessaro/common/sqlite.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

void note_call(Clock::time_point start) {
  RunCounters& counters = *shared_counters();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  std::int64_t seen = counters.slowest_call_us.load();
  while (us > seen && !counters.slowest_call_us.compare_exchange_weak(seen, us)) {
  }
}

double cpu_seconds_of_children() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Run {
  double seconds;
  double cpu_seconds;  // of all workers together
  std::int64_t busy;
  double slowest_call_ms;
};

// Moves what the write-ahead log of `db` holds into the file, so that a run does not pay for
// what its set-up wrote.
void settle(const fs::path& db) {
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "checkpoint: %s\n", sqlite3_errmsg(conn));
    std::exit(1);
  }
  sqlite3_close(conn);
}

// Runs `work(index)` in `processes` children on `db`, released together once each has set up
// and the file has settled. The parent holds no SQLite connection when it forks: each child
// opens its own.
template <class Work>
Run run_processes(const fs::path& db, int processes, Work work) {
  tessaro::sqlite::clear_connection_cache();
  RunCounters& counters = *shared_counters();
  counters.busy = 0;
  counters.slowest_call_us = 0;
  int ready[2];
  int go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) std::exit(1);
  const double cpu_before = cpu_seconds_of_children();
  std::vector<pid_t> children;
  for (int i = 0; i < processes; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      try {
        auto body = work(i);  // set-up before the start signal
        char byte = 0;
        if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(1);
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
  settle(db);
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
  return {seconds, cpu_seconds_of_children() - cpu_before, counters.busy.load(),
          static_cast<double>(counters.slowest_call_us.load()) / 1000.0};
}

// ---- the queue file -------------------------------------------------------------------------

tessaro::host::SellerSpriteScenarioRequest request_of(const std::string& job_id) {
  tessaro::host::SellerSpriteScenarioRequest request;
  request.job_id = job_id;
  request.scenario = "keyword-research";
  request.site = "US";
  request.period = "2025-02";
  return request;
}

// Adds `finished` jobs that ran and succeeded, written as the queue writes them (row, claim and
// success events, collection success event), in one transaction.
void pile_finished_jobs(const fs::path& db, int finished) {
  tessaro::sqlite::with_connection(db, [&](tessaro::sqlite::Connection& conn) {
    conn.begin_immediate();
    const std::string at = "2025-03-04T08:00:00+08:00";
    for (int i = 0; i < finished; ++i) {
      const std::string job = "done-" + std::to_string(i);
      const std::string account = "acc-" + std::to_string(i % 8);
      conn.run(
          "INSERT INTO seller_sprite_task_queue (job_id, queue_scope, task_kind, status, request_json, "
          "root_dir, created_at, started_at, finished_at, assigned_account, assigned_account_key, "
          "worker_key, assignment_generation, result_path, row_count, progress_stage, progress_at, "
          "progress_sequence) VALUES (?, 'S', 'generic', 'succeeded', '{\"job_id\": \"' || ? || '\", "
          "\"scenario\": \"keyword-research\", \"site\": \"US\", \"period\": \"2025-02\", \"params\": {}}', "
          "'/r', ?, ?, ?, ?, ?, ?, 1, '/out', 1, 'succeeded', ?, 2)",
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

// A queue file made by the store (its schema, `jobs` jobs enqueued through it) after
// `finished` finished jobs, with everything written into the file itself: each round runs on
// a copy of it.
fs::path make_template(const fs::path& dir, int jobs, int finished) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path db = dir / "template.sqlite3";
  {
    SellerSpriteJobHopper store(db);
    if (finished > 0) pile_finished_jobs(db, finished);
    for (int i = 0; i < jobs; ++i) {
      store.enqueue(
          {.request = request_of("job-" + std::to_string(i)), .queue_scope = "S", .root_dir = "/r"});
    }
  }
  // Closing the last connection moves the write-ahead log into the file.
  tessaro::sqlite::clear_connection_cache();
  if (fs::exists(db.string() + "-wal")) {
    std::fprintf(stderr, "the template kept its write-ahead log\n");
    std::exit(1);
  }
  return db;
}

fs::path fresh_copy(const fs::path& from, const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path db = dir / "queue.sqlite3";
  fs::copy_file(from, db);
  return db;
}

// Every job done exactly once: all succeeded, each with one claim, one success event and one
// collection success event.
void check_done(const fs::path& db, int jobs, int finished) {
  const auto count = [&](const char* sql) {
    return tessaro::sqlite::with_connection(
        db, [&](tessaro::sqlite::Connection& conn) { return conn.query_one(sql)->integer("n"); });
  };
  const bool ok =
      count("SELECT COUNT(*) AS n FROM seller_sprite_task_queue WHERE status = 'succeeded'") ==
          jobs + finished &&
      count("SELECT COUNT(*) AS n FROM seller_sprite_task_progress_events") == 2 * (jobs + finished) &&
      count("SELECT COUNT(*) AS n FROM seller_sprite_collection_success_events") == jobs + finished &&
      count("SELECT COUNT(*) AS n FROM seller_sprite_task_queue WHERE assignment_generation != 1") == 0;
  tessaro::sqlite::clear_connection_cache();
  if (!ok) {
    std::fprintf(stderr, "the jobs were not done exactly once\n");
    std::exit(1);
  }
}

// ---- the store's workers --------------------------------------------------------------------

// Calls `call` until it returns without SQLite's busy error, counting each busy error.
template <class Call>
auto until_not_busy(Call call) {
  while (true) {
    const auto start = Clock::now();
    try {
      auto result = call();
      note_call(start);
      return result;
    } catch (const tessaro::sqlite::OperationalError& e) {
      if (e.code() != SQLITE_BUSY) throw;
      ++shared_counters()->busy;
    }
  }
}

// Claims and finishes jobs on account `account` until none is left; false when an attempt
// lost its job, which no run here may do.
bool store_work_off(const SellerSpriteJobHopper& store, const std::string& account) {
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

Run store_run(const fs::path& db, int processes) {
  return run_processes(db, processes, [&](int index) {
    auto store = std::make_shared<SellerSpriteJobHopper>(db);
    const std::string account = "acc-" + std::to_string(index);
    return [store, account] { return store_work_off(*store, account); };
  });
}

// ---- bare SQLite ----------------------------------------------------------------------------

// A worker's one connection with the store's statements prepared once.
class BareWorker {
 public:
  BareWorker(const fs::path& db, std::string account) : account_(std::move(account)) {
    if (sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) fail("open");
    sqlite3_busy_timeout(db_, 5000);
    begin_ = prepare("BEGIN IMMEDIATE");
    commit_ = prepare("COMMIT");
    claim_ = prepare(tessaro::jobhopper::statements::claim_generic_for_account());
    succeed_ = prepare(tessaro::jobhopper::statements::succeed_if_current());
    event_ = prepare(tessaro::jobhopper::statements::INSERT_PROGRESS_EVENT);
    success_event_ = prepare(tessaro::jobhopper::statements::INSERT_COLLECTION_SUCCESS_EVENT);
    for (int i = 0; i < sqlite3_column_count(claim_); ++i) {
      const std::string name = sqlite3_column_name(claim_, i);
      if (name == "job_id") job_id_column_ = i;
      if (name == "assignment_generation") generation_column_ = i;
      if (name == "progress_sequence") sequence_column_ = i;
    }
  }
  BareWorker(const BareWorker&) = delete;
  BareWorker& operator=(const BareWorker&) = delete;
  ~BareWorker() {
    for (sqlite3_stmt* s : {begin_, commit_, claim_, succeed_, event_, success_event_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  bool work_off() {
    while (true) {
      std::string job_id;
      std::int64_t generation = 0;
      {
        const auto start = Clock::now();
        begin();
        const std::string now = now_text();
        const std::string expiry = now_text(60);
        bind(claim_,
             {now, account_, account_, account_, "worker:" + account_, now, expiry, now, "S", account_});
        if (sqlite3_step(claim_) != SQLITE_ROW) {
          sqlite3_reset(claim_);
          step(commit_);
          return true;
        }
        job_id = text(claim_, job_id_column_);
        generation = sqlite3_column_int64(claim_, generation_column_);
        const std::int64_t sequence = sqlite3_column_int64(claim_, sequence_column_);
        if (sqlite3_step(claim_) != SQLITE_DONE) fail("claim");
        sqlite3_reset(claim_);
        insert_event(job_id, "claimed", now, sequence, generation, "{}");
        step(commit_);
        note_call(start);
      }
      const auto start = Clock::now();
      begin();
      const std::string now = now_text();
      bind(succeed_, {now, "/out"});
      sqlite3_bind_int64(succeed_, 3, 1);
      sqlite3_bind_null(succeed_, 4);
      bind(succeed_, {now, job_id, account_}, 5);
      sqlite3_bind_int64(succeed_, 8, generation);
      if (sqlite3_step(succeed_) != SQLITE_ROW) {
        std::fprintf(stderr, "%s lost %s\n", account_.c_str(), job_id.c_str());
        return false;
      }
      const std::int64_t sequence = sqlite3_column_int64(succeed_, 0);
      if (sqlite3_step(succeed_) != SQLITE_DONE) fail("finish");
      sqlite3_reset(succeed_);
      bind(success_event_, {job_id, now});
      step(success_event_);
      insert_event(job_id, "succeeded", now, sequence, generation, "{\"outcome\": \"succeeded\"}");
      step(commit_);
      note_call(start);
    }
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    std::fprintf(stderr, "bare %s: %s\n", what, sqlite3_errmsg(db_));
    std::exit(1);
  }
  sqlite3_stmt* prepare(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &statement, nullptr) != SQLITE_OK) {
      fail("prepare");
    }
    return statement;
  }
  void step(sqlite3_stmt* statement) {
    if (sqlite3_step(statement) != SQLITE_DONE) fail("step");
    sqlite3_reset(statement);
  }
  // SQLite's own busy wait; a busy error after it is counted and the transaction begun again.
  void begin() {
    while (true) {
      const int rc = sqlite3_step(begin_);
      sqlite3_reset(begin_);
      if (rc == SQLITE_DONE) return;
      if ((rc & 0xff) != SQLITE_BUSY) fail("begin");
      ++shared_counters()->busy;
    }
  }
  static void bind(sqlite3_stmt* statement, std::initializer_list<std::string> values, int first = 1) {
    int index = first;
    for (const auto& value : values) {
      sqlite3_bind_text(statement, index++, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    }
  }
  // One row of the progress timeline, as the store writes it with each claim and finish.
  void insert_event(const std::string& job_id, const char* kind, const std::string& now,
                    std::int64_t sequence, std::int64_t generation, const char* payload) {
    bind(event_, {job_id, kind, now});
    sqlite3_bind_int64(event_, 4, sequence);
    sqlite3_bind_int64(event_, 5, generation);
    sqlite3_bind_text(event_, 6, payload, -1, SQLITE_STATIC);
    step(event_);
  }
  static std::string text(sqlite3_stmt* statement, int column) {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return bytes != nullptr ? bytes : "";
  }
  // Local time with its offset, as the queue writes it.
  static std::string now_text(std::time_t ahead = 0) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::time_t then = now + ahead;
    std::tm wall{};
    const std::time_t shifted = then + local.tm_gmtoff;
    gmtime_r(&shifted, &wall);
    char buffer[96];
    const long offset = local.tm_gmtoff;
    const long magnitude = offset < 0 ? -offset : offset;
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", wall.tm_year + 1900,
                  wall.tm_mon + 1, wall.tm_mday, wall.tm_hour, wall.tm_min, wall.tm_sec,
                  offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
    return buffer;
  }

  std::string account_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* claim_ = nullptr;
  sqlite3_stmt* succeed_ = nullptr;
  sqlite3_stmt* event_ = nullptr;
  sqlite3_stmt* success_event_ = nullptr;
  int job_id_column_ = -1;
  int generation_column_ = -1;
  int sequence_column_ = -1;
};

Run bare_run(const fs::path& db, int processes) {
  return run_processes(db, processes, [&](int index) {
    auto worker = std::make_shared<BareWorker>(db, "acc-" + std::to_string(index));
    return [worker] { return worker->work_off(); };
  });
}

// ---- taking turns ---------------------------------------------------------------------------

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Which sides a run measures: both, or one of them alone (to trace its system calls).
enum class Sides { both, store, bare };

void compare(const char* name, const fs::path& dir, int processes, int jobs, int finished, int rounds,
             Sides sides) {
  const fs::path from = make_template(dir / "template", jobs, finished);
  std::vector<double> store_rates, bare_rates, ratios, store_cpu, bare_cpu;
  std::int64_t store_busy = 0, bare_busy = 0;
  double slowest = 0;
  for (int round = 0; round < rounds; ++round) {
    Run store{};
    Run bare{};
    // The disk and the cores are shared with whatever else runs: the side that goes first
    // changes every round.
    for (int turn = 0; turn < 2; ++turn) {
      const bool store_turn = (turn == 0) == (round % 2 == 0);
      if (sides != Sides::both && store_turn != (sides == Sides::store)) continue;
      if (store_turn) {
        const fs::path db = fresh_copy(from, dir / "store");
        store = store_run(db, processes);
        check_done(db, jobs, finished);
      } else {
        const fs::path db = fresh_copy(from, dir / "bare");
        bare = bare_run(db, processes);
        check_done(db, jobs, finished);
      }
    }
    // A side that did not run shows "nan".
    const auto rate = [&](const Run& run) { return run.seconds > 0 ? jobs / run.seconds : std::nan(""); };
    store_rates.push_back(rate(store));
    bare_rates.push_back(rate(bare));
    ratios.push_back(rate(store) / rate(bare));
    store_cpu.push_back(store.cpu_seconds * 1000 / jobs);
    bare_cpu.push_back(bare.cpu_seconds * 1000 / jobs);
    store_busy += store.busy;
    bare_busy += bare.busy;
    slowest = std::max(slowest, store.slowest_call_ms);
  }
  std::printf("%-30s %9.0f %9.0f %7.2f %6.2f-%-6.2f %9.3f %9.3f %6lld/%-6lld %9.1f\n", name,
              median(store_rates), median(bare_rates), median(ratios),
              *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()), median(store_cpu), median(bare_cpu),
              static_cast<long long>(store_busy), static_cast<long long>(bare_busy), slowest);
  std::fflush(stdout);
  fs::remove_all(dir);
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
  const bool named = part == "throughput" || part == "supervision";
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
  const auto argument = [&](int index, int fallback) {
    return argc > index ? std::atoi(argv[index]) : fallback;
  };
  const int jobs = argument(first, 1000);
  const fs::path base = argc > first + 1 ? fs::path(argv[first + 1]) : fs::path("/tmp");
  const int rounds = std::max(argument(first + 2, 5), 1);
  const int backlog = argument(first + 3, 100000);
  const std::string only = argc > first + 4 ? argv[first + 4] : "all";
  const std::string side = argc > first + 5 ? argv[first + 5] : "both";
  const Sides sides = side == "store" ? Sides::store : side == "bare" ? Sides::bare : Sides::both;
  const fs::path dir = base / ("bench-jobhopper-" + std::to_string(::getpid()));
  std::printf(
      "%d jobs per run, claimed and finished; %d rounds, the store and bare SQLite taking turns on copies "
      "of one file.\nratio: the store's jobs/s over bare SQLite's, median and range of the rounds; CPU: "
      "all workers' user and system time per job (their set-up, the store's migration included), median; "
      "busy: busy errors of all rounds; slowest: the "
      "store's slowest call\n",
      jobs, rounds);
  std::printf("%-30s %9s %9s %7s %13s %9s %9s %13s %9s\n", "run", "store j/s", "bare j/s", "ratio", "range",
              "store CPU", "bare CPU", "busy", "slowest");
  std::printf("%-30s %9s %9s %7s %13s %9s %9s %13s %9s\n", "", "", "", "", "", "ms/job", "ms/job",
              "store/bare", "ms");
  if (only == "all" || only == "1") compare("1 process", dir, 1, jobs, 0, rounds, sides);
  if (only == "all" || only == "8") compare("8 processes", dir, 8, jobs, 0, rounds, sides);
  if (only == "all" || only == "backlog") {
    const std::string piled = "1 process, " + std::to_string(backlog) + " finished";
    compare(piled.c_str(), dir, 1, jobs, backlog, rounds, sides);
  }
  fs::remove_all(dir);
  return 0;
}
