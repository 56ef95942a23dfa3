// One process of the multi-process queue test. Roles:
//   produce  <db> <log> <prefix> <count> <seed>
//   work     <db> <log> <name> <seed> <accounts,comma,separated> <kinds>
//   sabotage <db> <log> <seed>
//   open     <db> <log>             (constructs a store, enqueues one job, claims one)
// <kinds> picks the claim paths a worker uses: g (generic), l (listing analysis),
// u (user-bound), s (scope-serial claim in scope Q). Workers and saboteurs stop once the file
// "producers.done" exists beside the database and no job is queued. Every action is written
// to the log as one line, with write(2), so a killed process loses nothing it logged.

#include "tessaro/common/sqlite.h"
#include "tessaro/seller_sprite/services/jobhopper/jobhopper.h"

#include <fcntl.h>
#include <unistd.h>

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

class Log {
 public:
  explicit Log(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {
    if (fd_ < 0) std::exit(2);
  }
  ~Log() { ::close(fd_); }
  void line(const std::string& text) {
    const std::string out = text + "\n";
    if (::write(fd_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) std::exit(2);
  }

 private:
  int fd_;
};

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
  return parts;
}

bool finished(const fs::path& db) {
  if (!fs::exists(db.parent_path() / "producers.done")) return false;
  const auto queued = sqlite::with_connection(db, [](sqlite::Connection& conn) {
    return conn.query_one("SELECT COUNT(*) AS n FROM seller_sprite_task_queue WHERE status = 'queued'")
        ->integer("n");
  });
  return queued == 0;
}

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
    const int pick = static_cast<int>(random() % 20);
    if (pick < 3) {
      request.scenario = "listing-analysis";
      owned.request = request;
    } else if (pick < 6) {
      const std::string bound = std::to_string(random() % 3);
      owned.account_route = "user_binding";
      owned.requested_account_id = "acct-bound-" + bound;
      owned.requested_account_key = "bound-" + bound;
    } else if (pick < 8) {
      owned.queue_scope = "Q";
    }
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

struct Claimed {
  std::string job_id;
  std::int64_t generation;
  std::string account;
  bool owned;
};

int work(const fs::path& db, Log& log, const std::string& name, unsigned seed,
         const std::vector<std::string>& accounts, const std::string& kinds) {
  SellerSpriteJobHopper store(db);
  std::mt19937 random(seed);
  const std::string owner = "owner-" + name;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int idle = 0;
  while (true) {
    if (std::chrono::steady_clock::now() > deadline) return 3;
    const char kind = kinds[random() % kinds.size()];
    const std::string account = accounts[random() % accounts.size()];
    std::optional<Json> status;
    if (kind == 'g') {
      status = store.claim_next_generic_for_account({.queue_scope = "S",
                                                     .account_key = account,
                                                     .assigned_account = account,
                                                     .worker_key = name,
                                                     .execution_owner = owner});
    } else if (kind == 'l') {
      status = store.claim_next_listing_analysis({.queue_scope = "S",
                                                  .worker_key = name,
                                                  .assigned_account = account,
                                                  .account_key = account,
                                                  .execution_owner = owner});
    } else if (kind == 's') {
      status = store.claim_next({.queue_scope = "Q",
                                 .worker_key = name,
                                 .assigned_account = account,
                                 .account_key = account,
                                 .execution_owner = owner});
    } else {
      const auto candidate = store.next_user_binding_candidate({.queue_scope = "S"});
      if (candidate && !(*candidate)["requested_account_key"].is_null()) {
        status = store.claim_user_binding_task(
            {.job_id = (*candidate)["job_id"].get<std::string>(),
             .account_id = (*candidate)["requested_account_id"].get<std::string>(),
             .account_key = (*candidate)["requested_account_key"].get<std::string>(),
             .assigned_account = "bound",
             .worker_key = name,
             .execution_owner = owner});
      }
    }
    if (!status) {
      if (++idle % 8 == 0 && finished(db)) return 0;
      continue;
    }
    idle = 0;
    Claimed job{(*status)["job_id"].get<std::string>(),
                (*status)["assignment_generation"].get<std::int64_t>(),
                (*status)["assigned_account_key"].get<std::string>(), false};
    log.line("CLAIM " + job.job_id + " " + std::to_string(job.generation) + " " + job.account);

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
    }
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
    log.line("END " + job.job_id + " " + std::to_string(job.generation) + (succeed ? " finish " : " fail ") +
             (won ? "true" : "false"));
    // The same attempt once more: it must lose.
    const bool again = store.fail_task_if_current({.job_id = job.job_id,
                                                   .account_key = job.account,
                                                   .assignment_generation = job.generation,
                                                   .error_payload = {{"code", "LATE"}}});
    log.line("STALE " + job.job_id + (again ? " true" : " false"));
  }
}

int sabotage(const fs::path& db, Log& log, unsigned seed) {
  SellerSpriteJobHopper store(db);
  std::mt19937 random(seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!finished(db)) {
    if (std::chrono::steady_clock::now() > deadline) return 3;
    const auto ids = sqlite::with_connection(db, [](sqlite::Connection& conn) {
      return conn.query_all(
          "SELECT job_id FROM seller_sprite_task_queue WHERE status IN ('queued', 'running')");
    });
    if (ids.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string role = argv[1];
  const fs::path db = argv[2];
  Log log(argv[3]);
  try {
    if (role == "produce" && argc == 7) {
      return produce(db, log, argv[4], std::atoi(argv[5]), static_cast<unsigned>(std::atoi(argv[6])));
    }
    if (role == "work" && argc == 8) {
      return work(db, log, argv[4], static_cast<unsigned>(std::atoi(argv[5])), split(argv[6]), argv[7]);
    }
    if (role == "open" && argc == 4) {
      SellerSpriteJobHopper store(db);
      const std::string job_id = "open-" + std::to_string(::getpid());
      store.enqueue({.request = {.job_id = job_id, .scenario = "keyword-research"},
                     .queue_scope = "S",
                     .root_dir = "/r"});
      const auto claimed = store.claim_next_generic_for_account(
          {.queue_scope = "S", .account_key = job_id, .assigned_account = job_id, .worker_key = job_id});
      log.line(claimed ? "CLAIM " + claimed->at("job_id").get<std::string>() : "NONE");
      return 0;
    }
    if (role == "sabotage" && argc == 5) {
      return sabotage(db, log, static_cast<unsigned>(std::atoi(argv[4])));
    }
  } catch (const sqlite::DatabaseError& e) {
    log.line(std::string("ERROR ") + e.what() + " (" + std::to_string(e.extended_code()) + ")");
    return 1;
  } catch (const std::exception& e) {
    log.line(std::string("ERROR ") + e.what());
    return 1;
  }
  return 2;
}
