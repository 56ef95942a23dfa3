// One process of the multi-process queue tests. Roles:
//   produce   <db> <log> <prefix> <count> <seed>
//   work      <db> <log> <name> <seed> <accounts,comma,separated> <kinds> [<lease s> <pace ms>]
//   sabotage  <db> <log> <seed>
//   open      <db> <log>             (constructs a store, enqueues one job, claims one)
//   claim     <db> <log> <account> <lease s>   (claims the oldest generic job of scope S)
//   recover   <db> <log> <go-file>   (one recover_expired_running_tasks)
//   release   <db> <log> <go-file> <owner>
//   renew     <db> <log> <go-file> <owner> <rounds> <job:account:generation,...>
//   quarantine <db> <log> <go-file>
//   hold      <db> <log> <release-file>   (holds the write lock until the file exists)
//   drain     <db> <log> <account> <go-file>   (claims, reports and finishes generic jobs of
//             scope S back to back until none is left)
//   supervise <db> <log> <owners,comma,separated> <lease s>
// <kinds> picks the claim paths a worker uses: g (generic), l (listing analysis),
// u (user-bound), s (scope-serial claim in scope Q). Workers and saboteurs stop once the file
// "producers.done" exists beside the database and no job is queued (and, when the file
// "supervised" exists there too, none runs). A supervisor renews the leases of every owner
// without a file "<owner>.killed" beside the database and recovers lapsed leases. Roles with a
// go-file wait for it before they act. Every action is written to the log as one line, with
// write(2), so a killed process loses nothing it logged. With JOBHOPPER_HELPER_NOW (seconds
// since the epoch) in the environment the process's clock stands still at that instant.

#include "tessaro/common/clock.h"
#include "tessaro/common/sqlite.h"
#include "tessaro/seller_sprite/services/jobhopper/jobhopper.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tessaro;
using namespace tessaro::jobhopper;
namespace fs = std::filesystem;

// Appends text lines to one log file that several helper processes may share; O_APPEND places each
// write at the file's current end, so lines from different processes follow one another instead of
// overwriting.
class Log {
 public:
  // The file is created with owner-only permissions if it is missing, and O_CLOEXEC keeps the
  // descriptor out of any child process. A failed open exits with status 2, the same status main
  // returns for bad arguments.
  explicit Log(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {
    if (fd_ < 0) std::exit(2);
  }
  ~Log() { ::close(fd_); }
  void line(const std::string& text) {
    // The newline is attached before writing so that the whole line goes out in one write call.
    const std::string out = text + "\n";
    // A short or failed write ends the process with status 2 rather than letting it carry on with
    // a gap in its log.
    if (::write(fd_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) std::exit(2);
  }

 private:
  int fd_;
};

// Splits on commas: "a,,b" gives "a", "", "b". An empty input gives no parts, and a trailing comma
// adds no empty last part, because getline fails once nothing is left to read.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
  return parts;
}

// Returns true only when producers.done exists and the count is zero. The marker is checked first,
// so no query runs while producers may still be adding jobs. When "supervised" also exists,
// running jobs count as pending too, because the supervisor may still requeue a running job whose
// lease lapses.
bool finished(const fs::path& db) {
  if (!fs::exists(db.parent_path() / "producers.done")) return false;
  const bool supervised = fs::exists(db.parent_path() / "supervised");
  // Uses a separate connection just for this count; the lambda's integer becomes waiting.
  const auto waiting = sqlite::with_connection(db, [&](sqlite::Connection& conn) {
    return conn
        .query_one(supervised
                       ? "SELECT COUNT(*) AS n FROM seller_sprite_task_queue WHERE status IN ('queued', "
                         "'running')"
                       : "SELECT COUNT(*) AS n FROM seller_sprite_task_queue WHERE status = 'queued'")
        ->integer("n");
  });
  return waiting == 0;
}

void wait_for_file(const fs::path& path) {
  // Polls every 100 µs for up to 60 s. On timeout it exits with status 3, which is also what the
  // looping roles return when their own deadline passes, so a stuck test fails instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) std::exit(3);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// Enqueues count jobs named "<prefix>-<i>" for i from 0 to count-1. The mix of kinds comes from a
// generator seeded with seed, so the same seed always produces the same sequence of kinds.
int produce(const fs::path& db, Log& log, const std::string& prefix, int count, unsigned seed) {
  SellerSpriteJobHopper store(db);
  std::mt19937 random(seed);
  for (int i = 0; i < count; ++i) {
    SellerSpriteScenarioRequest request;
    request.job_id = prefix + "-" + std::to_string(i);
    request.scenario = "keyword-research";
    request.site = "US";
    request.period = "2025-02";
    request.params = {{"index", i}};
    EnqueueOwnedMcpRunOptions owned{
        .request = request, .queue_scope = "S", .root_dir = "/r", .user_email = "p@x"};
    // pick falls in 0..19. Values 0–2 give a listing analysis, 3–5 a user-bound job, 6–7 a generic
    // job in scope Q, and 8–19 a generic keyword job in scope S.
    const int pick = static_cast<int>(random() % 20);
    if (pick < 3) {
      request.scenario = "listing-analysis";
      // owned copied request when it was built, so the changed scenario has to be copied in again.
      owned.request = request;
    } else if (pick < 6) {
      // A draw of 2 gives the id "acct-bound-2" and the key "bound-2"; only three bound accounts
      // exist.
      const std::string bound = std::to_string(random() % 3);
      owned.account_route = "user_binding";
      owned.requested_account_id = "acct-bound-" + bound;
      owned.requested_account_key = "bound-" + bound;
    } else if (pick < 8) {
      owned.queue_scope = "Q";
    }
    // Jobs 0, 4, 8 and so on take the owned entry point, the only one given user_email. The rest
    // go through plain enqueue with the same request, scope, root and routing fields, so both
    // entry points see every kind of job.
    if (i % 4 == 0) {
      store.enqueue_owned_mcp_run(owned);
      log.line("ENQ " + request.job_id + " owned");
    } else {
      store.enqueue({.request = owned.request,
                     .queue_scope = owned.queue_scope,
                     .root_dir = owned.root_dir,
                     .account_route = owned.account_route,
                     .requested_account_id = owned.requested_account_id,
                     .requested_account_key = owned.requested_account_key});
      log.line("ENQ " + request.job_id + " plain");
    }
  }
  return 0;
}

// The worker's handle on its current attempt. After a successful failover, generation and account
// are replaced, and every later guarded call uses the new values.
struct Claimed {
  std::string job_id;
  std::int64_t generation;
  std::string account;
  bool owned;
};

// Repeatedly claims through a randomly drawn path and account, then reports progress, sometimes
// fails the job over, ends it, and finally tries one stale failure. It returns 0 once finished(db)
// holds, or 3 after 60 s.
int work(const fs::path& db, Log& log, const std::string& name, unsigned seed,
         const std::vector<std::string>& accounts, const std::string& kinds, double lease_seconds,
         int pace_ms) {
  SellerSpriteJobHopper store(db);
  std::mt19937 random(seed);
  const std::string owner = "owner-" + name;
  // A job takes some time between its steps, so that leases matter while it runs.
  const auto pause = [&] {
    // Sleeps between 1 and pace_ms milliseconds; a pace of 0 disables pausing.
    if (pace_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1 + random() % pace_ms));
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Counts claim attempts in a row that got nothing. finished is queried only on every eighth such
  // attempt, so its database read does not run after each empty claim.
  int idle = 0;
  while (true) {
    if (std::chrono::steady_clock::now() > deadline) return 3;
    // Each position in kinds is equally likely, so a repeated letter weighs more: with "ggl" the
    // generic path gets two draws in three.
    const char kind = kinds[random() % kinds.size()];
    const std::string account = accounts[random() % accounts.size()];
    std::optional<Json> status;
    if (kind == 'g') {
      status = store.claim_next_generic_for_account({.queue_scope = "S",
                                                     .account_key = account,
                                                     .assigned_account = account,
                                                     .worker_key = name,
                                                     .execution_owner = owner,
                                                     .lease_seconds = lease_seconds});
    } else if (kind == 'l') {
      status = store.claim_next_listing_analysis({.queue_scope = "S",
                                                  .worker_key = name,
                                                  .assigned_account = account,
                                                  .account_key = account,
                                                  .execution_owner = owner,
                                                  .lease_seconds = lease_seconds});
    } else if (kind == 's') {
      // The 's' path claims through claim_next in scope Q, the scope produce gives to picks 6 and
      // 7.
      status = store.claim_next({.queue_scope = "Q",
                                 .worker_key = name,
                                 .assigned_account = account,
                                 .account_key = account,
                                 .execution_owner = owner,
                                 .lease_seconds = lease_seconds});
    } else {
      // The user-bound path first asks for a candidate and claims only when the candidate names a
      // requested account key, passing the candidate's own account id and key. No candidate, or a
      // null key, leaves status empty and counts as idle.
      const auto candidate = store.next_user_binding_candidate({.queue_scope = "S"});
      if (candidate && !(*candidate)["requested_account_key"].is_null()) {
        status = store.claim_user_binding_task(
            {.job_id = (*candidate)["job_id"].get<std::string>(),
             .account_id = (*candidate)["requested_account_id"].get<std::string>(),
             .account_key = (*candidate)["requested_account_key"].get<std::string>(),
             .assigned_account = "bound",
             .worker_key = name,
             .execution_owner = owner,
             .lease_seconds = lease_seconds});
      }
    }
    if (!status) {
      // An empty claim never ends the loop by itself; the queue must also be finished.
      if (++idle % 8 == 0 && finished(db)) return 0;
      continue;
    }
    idle = 0;
    // The claim result supplies the generation and the assigned account key. Together with owner,
    // these identify the attempt in every later call.
    Claimed job{(*status)["job_id"].get<std::string>(),
                (*status)["assignment_generation"].get<std::int64_t>(),
                (*status)["assigned_account_key"].get<std::string>(), false};
    log.line("CLAIM " + job.job_id + " " + std::to_string(job.generation) + " " + job.account);
    pause();

    // One to three reports are sent, the first with stage "requesting" and the rest with
    // "processing". A report the store refuses is logged as "lost", for example after the lease
    // lapsed and the job was recovered.
    const int reports = 1 + static_cast<int>(random() % 3);
    for (int r = 0; r < reports; ++r) {
      const bool ok = store.update_task_progress({.job_id = job.job_id,
                                                  .account_key = job.account,
                                                  .assignment_generation = job.generation,
                                                  .execution_owner = owner,
                                                  .stage = r == 0 ? "requesting" : "processing",
                                                  .metadata = {{"poll_attempt", r}}});
      log.line(std::string("PROGRESS ") + job.job_id + " " + std::to_string(job.generation) +
               (ok ? " ok" : " lost"));
      pause();
    }
    // One claim in five tries a failover to a randomly drawn account, which can be the current
    // one. Only on "reassigned" is moved.status read; the worker then adopts the returned
    // generation and the replacement account for the end calls.
    if (random() % 5 == 0) {
      const std::string replacement = accounts[random() % accounts.size()];
      const auto moved = store.reassign_task_for_failover({.job_id = job.job_id,
                                                           .current_account_key = job.account,
                                                           .current_generation = job.generation,
                                                           .replacement_account_key = replacement,
                                                           .replacement_account = replacement,
                                                           .worker_key = name,
                                                           .error_code = "ACCOUNT_LOCKED",
                                                           .retry_reason = "stress"});
      if (moved.outcome == "reassigned") {
        const auto generation = (*moved.status)["assignment_generation"].get<std::int64_t>();
        log.line("FAILOVER " + job.job_id + " " + std::to_string(job.generation) + " " +
                 std::to_string(generation) + " " + replacement);
        job.generation = generation;
        job.account = replacement;
      } else {
        log.line("FAILOVER_REFUSED " + job.job_id + " " + moved.outcome);
      }
    }
    // Seven attempts in ten finish with one row and a result path under /out; the other three fail
    // with code STRESS. won records whether the store accepted the end for this exact job, account
    // and generation.
    const bool succeed = random() % 10 < 7;
    bool won = false;
    if (succeed) {
      won = store.finish_task_and_mcp_run_if_current({.job_id = job.job_id,
                                                      .account_key = job.account,
                                                      .assignment_generation = job.generation,
                                                      .result_path = "/out/" + job.job_id,
                                                      .row_count = 1,
                                                      .export_payload = {{"format", "csv"}},
                                                      .mcp_export_payload = nullptr});
    } else {
      won = store.fail_task_if_current({.job_id = job.job_id,
                                        .account_key = job.account,
                                        .assignment_generation = job.generation,
                                        .error_payload = {{"code", "STRESS"}, {"message", "模拟失败"}}});
    }
    // The line has the form "END <job> <generation> finish|fail true|false", carrying the
    // generation after any failover.
    log.line("END " + job.job_id + " " + std::to_string(job.generation) + (succeed ? " finish " : " fail ") +
             (won ? "true" : "false"));
    // The same attempt once more: it must lose.
    const bool again = store.fail_task_if_current({.job_id = job.job_id,
                                                   .account_key = job.account,
                                                   .assignment_generation = job.generation,
                                                   .error_payload = {{"code", "LATE"}}});
    // This uses the same STALE tag as sabotage's forged reports, so one scan of the log for "STALE
    // ... true" covers both.
    log.line("STALE " + job.job_id + (again ? " true" : " false"));
  }
}

// Until finished holds, picks one queued or running job at random and either cancels it (one time
// in four) or sends a progress report as an owner that never claimed it. It sleeps 2 ms when
// nothing is pending and 500 µs after each action, and returns 3 after 60 s.
int sabotage(const fs::path& db, Log& log, unsigned seed) {
  SellerSpriteJobHopper store(db);
  std::mt19937 random(seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!finished(db)) {
    if (std::chrono::steady_clock::now() > deadline) return 3;
    // The ids come from a separate read, so a job may have changed state before the store call
    // acts on it; both calls therefore meet jobs in any state.
    const auto ids = sqlite::with_connection(db, [](sqlite::Connection& conn) {
      return conn.query_all(
          "SELECT job_id FROM seller_sprite_task_queue WHERE status IN ('queued', 'running')");
    });
    if (ids.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    // ids is non-empty here, so the modulo has a nonzero divisor.
    const std::string job_id = *ids[random() % ids.size()].text("job_id");
    if (random() % 4 == 0) {
      const bool failed =
          store.fail_queued_task({.job_id = job_id, .error_payload = {{"code", "CANCELLED"}}});
      log.line("FAILQ " + job_id + (failed ? " true" : " false"));
    } else {
      // A writer that never held the job: every compare-and-set must lose.
      const bool won = store.update_task_progress({.job_id = job_id,
                                                   .account_key = "nobody",
                                                   .assignment_generation = 1,
                                                   .execution_owner = "nobody",
                                                   .stage = "processing"});
      log.line("STALE " + job_id + (won ? " true" : " false"));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return 0;
}

// Claims the oldest generic job of scope S and logs the lease it got.
int claim(const fs::path& db, Log& log, const std::string& account, double lease_seconds) {
  SellerSpriteJobHopper store(db);
  const auto status = store.claim_next_generic_for_account({.queue_scope = "S",
                                                            .account_key = account,
                                                            .assigned_account = account,
                                                            .worker_key = account,
                                                            .execution_owner = "owner-" + account,
                                                            .lease_seconds = lease_seconds});
  // "NONE" means the store handed out no job.
  if (!status) {
    log.line("NONE");
    return 0;
  }
  // Logs the job, its generation and the lease expiry text exactly as the store returned them.
  log.line("CLAIM " + (*status)["job_id"].get<std::string>() + " " +
           std::to_string((*status)["assignment_generation"].get<std::int64_t>()) + " " +
           (*status)["lease_expires_at"].get<std::string>());
  return 0;
}

// Renews the listed attempts again and again, logging each call's count.
int renew(const fs::path& db, Log& log, const fs::path& go, const std::string& owner, int rounds,
          const std::string& attempts_text) {
  SellerSpriteJobHopper store(db);
  std::vector<Json> attempts;
  // Each item reads "job:account:generation". The account is everything between the first and the
  // last colon, so "j1:acct:a:7" gives job "j1", account "acct:a" and generation 7.
  for (const auto& item : split(attempts_text)) {
    const auto first = item.find(':');
    const auto second = item.rfind(':');
    attempts.push_back({{"job_id", item.substr(0, first)},
                        {"account_key", item.substr(first + 1, second - first - 1)},
                        {"assignment_generation", std::stoll(item.substr(second + 1))}});
  }
  // Parsing happens before the wait, so the renewals begin as soon as the go-file appears.
  wait_for_file(go);
  for (int round = 0; round < rounds; ++round) {
    const auto renewed = store.renew_active_execution_leases(
        {.execution_owner = owner, .attempts = attempts, .lease_seconds = 60});
    log.line("RENEW " + std::to_string(renewed));
    // Room for the other writers: SQLite's busy wait does not queue them.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return 0;
}

// Takes the write lock and holds it, with a change made, until `release` exists; then rolls
// the change back.
int hold(const fs::path& db, Log& log, const fs::path& release) {
  // Uses a raw connection with no store, so nothing but this transaction touches the database.
  auto conn = sqlite::Connection::open(db);
  // An immediate transaction takes the write lock at once; other writers wait or get a busy error
  // until the rollback.
  conn->begin_immediate();
  // Changing every row makes the transaction hold a real write. The later rollback restores
  // row_count.
  conn->exec("UPDATE seller_sprite_task_queue SET row_count = row_count + 1");
  // HOLDING is logged only after the lock is held, so a test can wait for this line before
  // starting the contending processes.
  log.line("HOLDING");
  wait_for_file(release);
  conn->rollback();
  log.line("RELEASED");
  return 0;
}

// Works jobs off as fast as the queue hands them out; any error (a busy one included) ends the
// process through main's handler.
int drain(const fs::path& db, Log& log, const std::string& account, const fs::path& go) {
  SellerSpriteJobHopper store(db);
  wait_for_file(go);
  const std::string owner = "owner-" + account;
  int done = 0;
  while (true) {
    // No lease length is given, so the options type's default applies.
    const auto status = store.claim_next_generic_for_account({.queue_scope = "S",
                                                              .account_key = account,
                                                              .assigned_account = account,
                                                              .worker_key = account,
                                                              .execution_owner = owner});
    // The loop stops at the first empty claim, whatever the reason the store had for returning
    // nothing.
    if (!status) break;
    const std::string job = (*status)["job_id"].get<std::string>();
    const std::int64_t generation = (*status)["assignment_generation"].get<std::int64_t>();
    const bool reported = store.update_task_progress({.job_id = job,
                                                      .account_key = account,
                                                      .assignment_generation = generation,
                                                      .execution_owner = owner,
                                                      .stage = "requesting"});
    const bool won = store.finish_task_if_current({.job_id = job,
                                                   .account_key = account,
                                                   .assignment_generation = generation,
                                                   .result_path = "/out/" + job,
                                                   .row_count = 1,
                                                   .export_payload = nullptr});
    // "DONE" needs both the progress report and the finish to succeed; otherwise the line is
    // "LOST". done counts both outcomes.
    log.line(std::string(reported && won ? "DONE " : "LOST ") + job);
    ++done;
  }
  log.line("DRAINED " + std::to_string(done));
  return 0;
}

bool killed(const fs::path& db, const std::string& owner) {
  // Once "<owner>.killed" exists beside the database, supervise stops renewing that owner, so its
  // leases can lapse and be recovered.
  return fs::exists(db.parent_path() / (owner + ".killed"));
}

// Keeps the leases of the live owners and requeues the jobs whose lease lapsed, until all
// work is done. Renewals alternate between the owner-wide and the per-attempt form.
int supervise(const fs::path& db, Log& log, const std::vector<std::string>& owners, double lease_seconds) {
  SellerSpriteJobHopper store(db);
  // This 80 s deadline is longer than the 60 s given to workers and saboteurs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(80);
  // Even rounds use the owner-wide renewal and odd rounds the per-attempt one, so both forms run
  // against the same workers.
  for (std::uint64_t round = 0; !finished(db); ++round) {
    if (std::chrono::steady_clock::now() > deadline) return 3;
    for (const auto& owner : owners) {
      if (killed(db, owner)) continue;
      if (round % 2 == 0) {
        store.renew_execution_leases({.execution_owner = owner, .lease_seconds = lease_seconds});
        continue;
      }
      // Odd rounds read this owner's running attempts straight from the table and renew exactly
      // those. An owner with none sends an empty list.
      const auto rows = sqlite::with_connection(db, [&](sqlite::Connection& conn) {
        return conn.query_all(
            "SELECT job_id, assigned_account_key, assignment_generation FROM seller_sprite_task_queue "
            "WHERE status = 'running' AND execution_owner = ?",
            owner);
      });
      std::vector<Json> attempts;
      for (const auto& row : rows) {
        attempts.push_back({{"job_id", row.text("job_id").value_or("")},
                            {"account_key", row.text("assigned_account_key").value_or("")},
                            {"assignment_generation", row.integer("assignment_generation")}});
      }
      store.renew_active_execution_leases(
          {.execution_owner = owner, .attempts = attempts, .lease_seconds = lease_seconds});
    }
    // Recovery runs after every round of renewals, so live owners have just been extended before
    // lapsed leases are reclaimed. Only a nonzero count is logged, and rounds are 20 ms apart.
    const auto recovered = store.recover_expired_running_tasks();
    if (recovered > 0) log.line("RECOVER " + std::to_string(recovered));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// The store is built before the wait, so only the single call happens after the go-file appears.
int one_call(const std::string& role, const fs::path& db, Log& log, const fs::path& go,
             const std::string& argument) {
  SellerSpriteJobHopper store(db);
  wait_for_file(go);
  if (role == "recover") {
    log.line("RECOVERED " + std::to_string(store.recover_expired_running_tasks()));
  } else if (role == "release") {
    // A moment after the renewals began.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Logs how many running tasks of owner argument the store released.
    log.line("RELEASED " + std::to_string(store.release_running_tasks({.execution_owner = argument})));
  } else {
    // Quarantines the fixed account "acct", credential version v1, for 600 s.
    store.quarantine_account({.account_key = "acct",
                              .credential_version = "v1",
                              .reason = "login failed",
                              .error_code = "LOGIN_FAILED",
                              .ttl_seconds = 600});
    log.line("QUARANTINED");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::tzset();
  // fixed_clock lives until main returns, so the clock stays fixed for every role. The variable
  // holds whole seconds since the epoch; text atoll cannot convert becomes 0.
  std::unique_ptr<clock::ScopedClock> fixed_clock;
  if (const char* now = std::getenv("JOBHOPPER_HELPER_NOW")) {
    fixed_clock =
        std::make_unique<clock::ScopedClock>(clock::TimePoint(std::chrono::seconds(std::atoll(now))));
  }
  // With fewer than three arguments after the program name, the process exits 2 before any log is
  // opened.
  if (argc < 4) return 2;
  const std::string role = argv[1];
  const fs::path db = argv[2];
  // The log is opened before dispatch, so every error caught below can be written to it.
  Log log(argv[3]);
  try {
    // Each role requires an exact argument count; a mismatch falls through to the final return of
    // 2.
    if (role == "produce" && argc == 7) {
      return produce(db, log, argv[4], std::atoi(argv[5]), static_cast<unsigned>(std::atoi(argv[6])));
    }
    if (role == "work" && (argc == 8 || argc == 10)) {
      // Without the two optional arguments, the lease is 60 s and the pace is 0, so the worker
      // never pauses.
      const double lease = argc == 10 ? std::atof(argv[8]) : 60.0;
      const int pace = argc == 10 ? std::atoi(argv[9]) : 0;
      return work(db, log, argv[4], static_cast<unsigned>(std::atoi(argv[5])), split(argv[6]), argv[7], lease,
                  pace);
    }
    if (role == "claim" && argc == 6) return claim(db, log, argv[4], std::atof(argv[5]));
    // recover and quarantine use no extra argument, so an empty string is passed.
    if ((role == "recover" || role == "quarantine") && argc == 5) return one_call(role, db, log, argv[4], "");
    if (role == "release" && argc == 6) return one_call(role, db, log, argv[4], argv[5]);
    if (role == "renew" && argc == 8) return renew(db, log, argv[4], argv[5], std::atoi(argv[6]), argv[7]);
    if (role == "hold" && argc == 5) return hold(db, log, argv[4]);
    if (role == "drain" && argc == 6) return drain(db, log, argv[4], argv[5]);
    if (role == "supervise" && argc == 6) return supervise(db, log, split(argv[4]), std::atof(argv[5]));
    if (role == "open" && argc == 4) {
      SellerSpriteJobHopper store(db);
      // The process id keeps job ids distinct when several open processes share a database. The
      // same id also serves as this process's account and worker key.
      const std::string job_id = "open-" + std::to_string(::getpid());
      store.enqueue({.request = {.job_id = job_id, .scenario = "keyword-research"},
                     .queue_scope = "S",
                     .root_dir = "/r"});
      const auto claimed = store.claim_next_generic_for_account(
          {.queue_scope = "S", .account_key = job_id, .assigned_account = job_id, .worker_key = job_id});
      // The claim is not limited to the job just enqueued; the logged id shows which job it got.
      log.line(claimed ? "CLAIM " + claimed->at("job_id").get<std::string>() : "NONE");
      return 0;
    }
    if (role == "sabotage" && argc == 5) {
      return sabotage(db, log, static_cast<unsigned>(std::atoi(argv[4])));
    }
  } catch (const sqlite::DatabaseError& e) {
    // Database errors are logged with their extended result code, and the process exits 1.
    log.line(std::string("ERROR ") + e.what() + " (" + std::to_string(e.extended_code()) + ")");
    return 1;
  } catch (const std::exception& e) {
    // Any other exception is logged by message and also exits 1.
    log.line(std::string("ERROR ") + e.what());
    return 1;
  }
  // Reached when the role is unknown or its argument count does not match.
  return 2;
}
