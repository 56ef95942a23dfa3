// The queue on a real file, driven by a small program read from the input: enqueue, claim,
// progress, finish and fail with fuzzed records and texts. Every call ends normally or with
// one of the project's errors; whatever a call accepted reads back equal; a value nested past
// the bound is refused by name with nothing written; every job stays readable.
//
// Input: a sequence of operations, each an opcode byte (low four bits: the operation; high
// four: which job, account or variant it takes), a two-byte length and that many bytes of
// argument text (a JSON text for the record arguments, NaN and Infinity allowed, else a plain
// text).

#include "fuzz_support.h"
#include "tessaro/common/json.h"
#include "tessaro/common/sqlite.h"
#include "tessaro/seller_sprite/services/jobhopper/jobhopper.h"

#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tessaro::Json;
using tessaro::fuzz::check;
using tessaro::fuzz::completes;
using tessaro::jobhopper::SellerSpriteJobHopper;

// One queue file for the whole run, on memory when the machine has it, emptied before each
// input; removed when the program exits.
struct Queue {
  fs::path dir;
  std::unique_ptr<SellerSpriteJobHopper> store;

  Queue() {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir = base / ("fuzz-jobhopper-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    store = std::make_unique<SellerSpriteJobHopper>(dir / "queue.sqlite3");
  }
  // Runs at exit, after the thread's cached connections are gone: only the files remain.
  ~Queue() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  void empty() const {
    tessaro::sqlite::with_connection(store->db_path(), [](tessaro::sqlite::Connection& conn) {
      conn.begin_immediate();
      for (const char* table :
           {"seller_sprite_task_queue", "seller_sprite_collection_success_events", "seller_sprite_mcp_runs",
            "seller_sprite_account_events", "seller_sprite_account_quarantine",
            "seller_sprite_task_progress_events", "seller_sprite_runtime_heartbeats"}) {
        conn.exec(std::string("DELETE FROM ") + table);
      }
      conn.commit();
    });
  }

  // Every row of the queue and its timeline, as text: equal means nothing was written.
  std::string contents() const {
    return tessaro::sqlite::with_connection(store->db_path(), [](tessaro::sqlite::Connection& conn) {
      std::string text;
      for (const char* sql : {"SELECT * FROM seller_sprite_task_queue ORDER BY id",
                              "SELECT * FROM seller_sprite_task_progress_events ORDER BY id",
                              "SELECT * FROM seller_sprite_mcp_runs ORDER BY job_id"}) {
        for (const auto& row : conn.query_all(sql)) {
          for (std::size_t i = 0; i < row.size(); ++i) {
            const auto& value = row.at(i);
            if (const auto* t = std::get_if<std::string>(&value)) text += *t;
            if (const auto* n = std::get_if<std::int64_t>(&value)) text += std::to_string(*n);
            text += '|';
          }
          text += '\n';
        }
      }
      return text;
    });
  }
};

Queue& queue() {
  static Queue instance;
  return instance;
}

// Equal as the queue stores them: NaN equals NaN, and integers keep their text.
bool same(const Json& a, const Json& b) {
  return tessaro::write_json(a, tessaro::JsonForm::spaced) ==
         tessaro::write_json(b, tessaro::JsonForm::spaced);
}

// The argument text as a record: the parsed text when it is one, else the value under "v"
// (the text itself when it does not parse).
Json record_from(std::string_view text) {
  Json value;
  if (!completes([&] { value = tessaro::parse_json_allowing_non_finite(text); })) value = std::string(text);
  if (value.is_object()) return value;
  return Json{{"v", std::move(value)}};
}

Json nested(std::size_t depth) {
  Json inner = 0;
  for (std::size_t level = 1; level < depth; ++level) inner = Json::array({std::move(inner)});
  return Json{{"v", std::move(inner)}};
}

struct Attempt {
  std::string job_id;
  std::string account;
  std::int64_t generation;
};

constexpr const char* STAGES[] = {"claimed", "requesting", "remote_poll", " Uploading ", "nope", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Queue& q = queue();
  q.empty();
  const SellerSpriteJobHopper& store = *q.store;
  std::vector<std::string> jobs;
  std::vector<Attempt> running;
  int next_job = 0;

  std::size_t at = 0;
  for (int step = 0; step < 24 && at + 3 <= size; ++step) {
    const std::uint8_t op = data[at];
    const std::size_t length = std::min<std::size_t>(size - at - 3, data[at + 1] | (data[at + 2] << 8));
    const std::string text(reinterpret_cast<const char*>(data) + at + 3, length);
    at += 3 + length;
    const unsigned pick = op >> 4;

    switch ((op & 0x0F) % 9) {
      case 0: {  // enqueue, params from the text
        tessaro::host::SellerSpriteScenarioRequest request;
        request.job_id = "j" + std::to_string(next_job++);
        request.scenario = pick % 3 == 0 ? "listing-analysis" : "keyword-research";
        request.site = "US";
        request.period = text.size() < 16 ? Json(text) : Json(nullptr);
        request.params = record_from(text);
        const bool owned = pick % 2 == 1;
        const bool queued = completes([&] {
          if (owned) {
            store.enqueue_owned_mcp_run(
                {.request = request, .queue_scope = "S", .root_dir = "/r", .user_email = "u@example.com"});
          } else {
            store.enqueue({.request = request, .queue_scope = "S", .root_dir = "/r"});
          }
        });
        if (!queued) break;
        jobs.push_back(request.job_id);
        tessaro::host::SellerSpriteScenarioRequest back;
        check(completes([&] { back = store.get_request(request.job_id); }),
              "an enqueued request is unreadable");
        check(same(back.to_dict(), request.to_dict()), "the request does not read back equal");
        break;
      }
      case 1: {  // claim for one of three accounts
        const std::string account = "acc-" + std::to_string(pick % 3);
        std::optional<Json> claimed;
        check(completes([&] {
                claimed = pick % 2 == 0 ? store.claim_next_generic_for_account({.queue_scope = "S",
                                                                                .account_key = account,
                                                                                .assigned_account = account,
                                                                                .worker_key = account})
                                        : store.claim_next_listing_analysis({.queue_scope = "S",
                                                                             .worker_key = account,
                                                                             .assigned_account = account,
                                                                             .account_key = account});
              }),
              "a claim failed");
        if (!claimed) break;
        check(claimed->at("state") == "running" && claimed->at("assigned_account_key") == account,
              "a claim returned a job it does not hold");
        running.push_back({claimed->at("job_id").get<std::string>(), account,
                           claimed->at("assignment_generation").get<std::int64_t>()});
        break;
      }
      case 2: {  // progress with fuzzed metadata and stage
        if (running.empty()) break;
        const Attempt& attempt = running[pick % running.size()];
        completes([&] {
          store.update_task_progress({.job_id = attempt.job_id,
                                      .account_key = attempt.account,
                                      .assignment_generation = attempt.generation,
                                      .execution_owner = "worker:" + attempt.account,
                                      .stage = pick % 7 == 6 ? text : STAGES[pick % 6],
                                      .metadata = record_from(text)});
        });
        break;
      }
      case 3:    // finish with a fuzzed export record
      case 4: {  // fail with a fuzzed error record
        if (running.empty()) break;
        const std::size_t index = pick % running.size();
        const Attempt attempt = running[index];
        const Json payload = record_from(text);
        bool ended = false;
        const bool finishing = (op & 0x0F) % 9 == 3;
        if (!completes([&] {
              ended = finishing ? store.finish_task_if_current({.job_id = attempt.job_id,
                                                                .account_key = attempt.account,
                                                                .assignment_generation = attempt.generation,
                                                                .result_path = "/out",
                                                                .row_count = 1,
                                                                .export_payload = payload})
                                : store.fail_task_if_current({.job_id = attempt.job_id,
                                                              .account_key = attempt.account,
                                                              .assignment_generation = attempt.generation,
                                                              .error_payload = payload});
            })) {
          break;
        }
        check(ended, "the attempt holding a job lost it");
        running.erase(running.begin() + static_cast<std::ptrdiff_t>(index));
        Json status;
        check(completes([&] { status = store.get_status(attempt.job_id); }), "an ended job is unreadable");
        check(status.at("state") == (finishing ? "succeeded" : "failed"), "the job's end was not recorded");
        check(same(status.at(finishing ? "export" : "error"), payload),
              "the payload does not read back equal");
        break;
      }
      case 5: {  // fail a queued job, or a job id from the text
        const std::string job = pick % 2 == 0 && !jobs.empty() ? jobs[pick % jobs.size()] : text;
        completes([&] { store.fail_queued_task({.job_id = job, .error_payload = record_from(text)}); });
        break;
      }
      case 6: {  // a stale attempt must change nothing
        if (running.empty()) break;
        const Attempt& attempt = running[pick % running.size()];
        const std::string before = q.contents();
        bool won = false;
        completes([&] {
          won = store.fail_task_if_current({.job_id = attempt.job_id,
                                            .account_key = attempt.account,
                                            .assignment_generation = attempt.generation + 1,
                                            .error_payload = record_from(text)});
        });
        check(!won && q.contents() == before, "a stale attempt changed the job");
        break;
      }
      case 7: {  // a value nested around the bound
        const std::size_t depth = tessaro::MAX_JSON_DEPTH - 3 + (pick + text.size()) % 6;
        const Json deep = nested(depth);
        const std::string before = q.contents();
        const bool stored_in_request = pick % 2 == 0;
        const std::size_t bound = stored_in_request ? tessaro::MAX_JSON_DEPTH - 1 : tessaro::MAX_JSON_DEPTH;
        std::string refused;
        try {
          if (stored_in_request) {
            tessaro::host::SellerSpriteScenarioRequest request;
            request.job_id = "j" + std::to_string(next_job++);
            request.scenario = "keyword-research";
            request.params = deep;
            store.enqueue({.request = request, .queue_scope = "S", .root_dir = "/r"});
            jobs.push_back(request.job_id);
            check(same(store.get_request(request.job_id).params, deep), "deep params do not read back equal");
          } else if (!running.empty()) {
            const Attempt attempt = running.back();
            store.fail_task_if_current({.job_id = attempt.job_id,
                                        .account_key = attempt.account,
                                        .assignment_generation = attempt.generation,
                                        .error_payload = deep});
            running.pop_back();
            check(same(store.get_status(attempt.job_id).at("error"), deep),
                  "a deep error does not read back");
          } else {
            break;
          }
        } catch (const tessaro::ValueError& e) {
          refused = e.what();
        } catch (const std::exception& e) {
          tessaro::fuzz::fail(std::string("deep value: ") + e.what());
        }
        check(refused.empty() == (depth <= bound), "the depth bound is off");
        if (!refused.empty()) {
          check(refused == (stored_in_request ? "params_too_deep" : "error_payload_too_deep"), refused);
          check(q.contents() == before, "a refused value left a write");
        }
        break;
      }
      default: {  // read everything back
        for (const auto& job : jobs) {
          check(completes([&] { (void)store.get_status(job); }), "a job became unreadable");
          check(completes([&] { (void)store.list_task_progress_events({.job_id = job}); }),
                "a timeline became unreadable");
        }
        check(completes([&] { (void)store.list_tasks({.limit = 500}); }), "the listing failed");
        break;
      }
    }
  }
  return 0;
}
