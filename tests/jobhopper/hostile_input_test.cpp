// Values from the host that would take the queue apart: lists and records nested deep enough
// to exhaust the stack of the writers and readers, and stored texts built to make the reader
// of non-finite numbers slow or wrong.

#include "fixture.h"

#include "tessaro/common/errors.h"

#include <cmath>
#include <functional>
#include <limits>

namespace tessaro::jobhopper::testing {
namespace {

// A record `depth` levels deep: {"v": [[...[1]...]]}.
Json nested_record(std::size_t depth) {
  // Each pass wraps the value in one more array. For depth 3 the loop runs for levels 1 and 2,
  // giving {"v": [[1]]}, with the record itself counting as the outer level. Depth 1 gives {"v":
  // 1}.
  Json inner = 1;
  for (std::size_t level = 1; level < depth; ++level) inner = Json::array({std::move(inner)});
  return Json{{"v", std::move(inner)}};
}

// `entry` and `argument` name the case. `argument` also forms the expected refusal text, such as
// "params_too_deep".
struct DepthCase {
  const char* entry;
  const char* argument;
  // The deepest value the call takes: less than MAX_JSON_DEPTH where the value is stored
  // inside the request record.
  std::size_t bound;
  // Makes the call with `value` as the argument under test; job-1 is running on account
  // "acc" at generation 1 and has a tool-run record, job-2 is queued.
  std::function<void(SellerSpriteJobHopper&, const Json& value)> call;
  // After a successful call: what the file gives back for the argument (null: not stored).
  std::function<Json(SellerSpriteJobHopper&)> read_back;
};

// GoogleTest finds this printer by lookup in the parameter's namespace and uses it in failure
// messages, so a failing case reads "enqueue(params)" rather than raw bytes.
void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.entry << "(" << c.argument << ")"; }

// Only params, site and period are replaced. Any other member name leaves the default request
// unchanged, because each line compares against one fixed name.
SellerSpriteScenarioRequest request_with(const std::string& job_id, const std::string& member,
                                         const Json& value) {
  auto request = make_request(job_id);
  if (member == "params") request.params = value;
  if (member == "site") request.site = value;
  if (member == "period") request.period = value;
  return request;
}

// `member` is captured by value because the returned function is kept in DEPTH_CASES long after
// this call returns.
std::function<void(SellerSpriteJobHopper&, const Json&)> enqueue_with(const std::string& member) {
  return [member](SellerSpriteJobHopper& store, const Json& value) {
    store.enqueue({.request = request_with("job-new", member, value), .queue_scope = "S", .root_dir = "/r"});
  };
}

// Reads the member back through the stored request record, as the store rebuilds it, rather than
// from the value that was passed in.
Json stored_request_member(SellerSpriteJobHopper& store, const std::string& member) {
  return store.get_request("job-new").to_dict()[member];
}

// Covers each JSON-valued argument of each store entry. A null `read_back` means the case only
// checks that the call is taken and that readers still work.
const DepthCase DEPTH_CASES[] = {
    {"enqueue", "params", MAX_JSON_DEPTH - 1, enqueue_with("params"),
     [](auto& store) { return stored_request_member(store, "params"); }},
    {"enqueue", "site", MAX_JSON_DEPTH - 1, enqueue_with("site"),
     [](auto& store) { return store.get_status("job-new")["site"]; }},
    {"enqueue", "period", MAX_JSON_DEPTH - 1, enqueue_with("period"),
     [](auto& store) { return store.get_status("job-new")["period"]; }},
    {"enqueue_owned_mcp_run", "params", MAX_JSON_DEPTH - 1,
     [](auto& store, const Json& value) {
       // The job enqueued here is job-new. Its tool-run record holds the params under params_json.
       store.enqueue_owned_mcp_run({.request = request_with("job-new", "params", value),
                                    .queue_scope = "S",
                                    .root_dir = "/r",
                                    .user_email = "u@example.com"});
     },
     [](auto& store) { return store.get_mcp_run("job-new")["params_json"]; }},
    {"create_mcp_run", "params", MAX_JSON_DEPTH - 1,
     [](auto& store, const Json& value) {
       // job-2 is queued and has no tool run yet, so this call creates its first one.
       store.create_mcp_run(request_with("job-2", "params", value), "u@example.com");
     },
     [](auto& store) { return store.get_mcp_run("job-2")["params_json"]; }},
    {"update_task_progress", "metadata", MAX_JSON_DEPTH,
     [](auto& store, const Json& value) {
       // Progress is accepted only for the current attempt: account acc, generation 1 and owner-1,
       // all as SetUp claimed it.
       ASSERT_TRUE(store.update_task_progress({.job_id = "job-1",
                                               .account_key = "acc",
                                               .assignment_generation = 1,
                                               .execution_owner = "owner-1",
                                               .stage = "requesting",
                                               .metadata = value}));
     },
     nullptr},
    {"finish_task", "export_payload", MAX_JSON_DEPTH,
     [](auto& store, const Json& value) {
       // Unlike the _if_current cases below, this call names no account or generation.
       store.finish_task({.job_id = "job-1", .result_path = "/out", .row_count = 1, .export_payload = value});
     },
     [](auto& store) { return store.get_status("job-1")["export"]; }},
    {"finish_task_if_current", "export_payload", MAX_JSON_DEPTH,
     [](auto& store, const Json& value) {
       ASSERT_TRUE(store.finish_task_if_current({.job_id = "job-1",
                                                 .account_key = "acc",
                                                 .assignment_generation = 1,
                                                 .result_path = "/out",
                                                 .row_count = 1,
                                                 .export_payload = value}));
     },
     [](auto& store) { return store.get_status("job-1")["export"]; }},
    {"finish_task_and_mcp_run_if_current", "export_payload", MAX_JSON_DEPTH,
     [](auto& store, const Json& value) {
       // Each of the two payloads is tested on its own, with the other one null.
       ASSERT_TRUE(store.finish_task_and_mcp_run_if_current({.job_id = "job-1",
                                                             .account_key = "acc",
                                                             .assignment_generation = 1,
                                                             .result_path = "/out",
                                                             .row_count = 1,
                                                             .export_payload = value,
                                                             .mcp_export_payload = nullptr}));
     },
     [](auto& store) { return store.get_status("job-1")["export"]; }},
    {"finish_task_and_mcp_run_if_current", "mcp_export_payload", MAX_JSON_DEPTH,
     [](auto& store, const Json& value) {
       // Only the tool-run payload is deep here. It has no reader in this table.
       ASSERT_TRUE(store.finish_task_and_mcp_run_if_current({.job_id = "job-1",
                                                             .account_key = "acc",
                                                             .assignment_generation = 1,
                                                             .result_path = "/out",
                                                             .row_count = 1,
                                                             .export_payload = nullptr,
                                                             .mcp_export_payload = value}));
     },
     nullptr},
    {"fail_task", "error_payload", MAX_JSON_DEPTH,
     [](auto& store, const Json& value) { store.fail_task({.job_id = "job-1", .error_payload = value}); },
     [](auto& store) { return store.get_status("job-1")["error"]; }},
    {"fail_task_if_current", "error_payload", MAX_JSON_DEPTH,
     [](auto& store, const Json& value) {
       ASSERT_TRUE(store.fail_task_if_current(
           {.job_id = "job-1", .account_key = "acc", .assignment_generation = 1, .error_payload = value}));
     },
     [](auto& store) { return store.get_status("job-1")["error"]; }},
    {"fail_task_and_mcp_run_if_current", "error_payload", MAX_JSON_DEPTH,
     [](auto& store, const Json& value) {
       // `update_mcp_run` is set so the error also reaches the tool run's error_json, which is
       // where it is read back.
       ASSERT_TRUE(store.fail_task_and_mcp_run_if_current({.job_id = "job-1",
                                                           .account_key = "acc",
                                                           .assignment_generation = 1,
                                                           .error_payload = value,
                                                           .update_mcp_run = true}));
     },
     [](auto& store) { return store.get_mcp_run("job-1")["error_json"]; }},
    {"fail_queued_task", "error_payload", MAX_JSON_DEPTH,
     [](auto& store, const Json& value) {
       // job-2 is still queued, which is the state fail_queued_task acts on.
       ASSERT_TRUE(store.fail_queued_task({.job_id = "job-2", .error_payload = value}));
     },
     [](auto& store) { return store.get_status("job-2")["error"]; }},
    {"record_account_event", "metadata", MAX_JSON_DEPTH,
     [](auto& store, const Json& value) {
       // The event starts value-initialised; only its type and metadata are set.
       RecordAccountEventOptions event{};
       event.event_type = "login";
       event.metadata = value;
       store.record_account_event(event);
     },
     [](auto& store) { return store.list_account_events().at(0)["metadata"]; }},
    {"renew_active_execution_leases", "attempts", MAX_JSON_DEPTH,
     [](auto& store, Json value) {
       // The value is taken by copy so the keys that match job-1's attempt can be added. The deep
       // "v" member stays in the attempt as an extra key.
       value["job_id"] = "job-1";
       value["account_key"] = "acc";
       value["assignment_generation"] = 1;
       // Renewal returns the number of attempts renewed, so 1 shows the deep attempt still matched
       // job-1.
       EXPECT_EQ(store.renew_active_execution_leases(
                     {.execution_owner = "owner-1", .attempts = {value}, .lease_seconds = 60}),
                 1);
     },
     nullptr},
    {"finish_mcp_run_success", "export_payload", MAX_JSON_DEPTH,
     [](auto& store, const Json& value) { store.finish_mcp_run_success("job-1", 1, value); }, nullptr},
    {"finish_mcp_run_failed", "error_payload", MAX_JSON_DEPTH,
     [](auto& store, const Json& value) { store.finish_mcp_run_failed("job-1", value); },
     [](auto& store) { return store.get_mcp_run("job-1")["error_json"]; }},
};

// Each instance runs on its own fresh database, built by QueueTest before SetUp runs.
class DepthBoundTest : public QueueTest, public ::testing::WithParamInterface<DepthCase> {
 protected:
  void SetUp() override {
    // job-1 gets an owned tool run, which the mcp_run cases update and read.
    store().enqueue_owned_mcp_run({.request = make_request("job-1"),
                                   .queue_scope = "S",
                                   .root_dir = "/r",
                                   .user_email = "u@example.com"});
    // The claim must give generation 1, because every _if_current case names generation 1.
    ASSERT_EQ(claim_generic("acc")["assignment_generation"], 1);
    // job-2 stays queued for fail_queued_task and create_mcp_run.
    enqueue("job-2");
  }

  // Every row of every table, as text: equal before and after means nothing was written.
  std::string contents() {
    std::string text;
    // Tables are listed by name so that the text comes out in the same order on both passes.
    for (const auto& table : query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
      const std::string name = detail::as_text(table.at(0));
      text += name + ":";
      // Ordering by rowid makes identical contents give identical text.
      for (const auto& row : query("SELECT * FROM " + name + " ORDER BY rowid")) {
        for (std::size_t i = 0; i < row.size(); ++i) text += detail::as_text(row.at(i)) + "|";
        text += "\n";
      }
    }
    return text;
  }
};

TEST_P(DepthBoundTest, OneLevelOverTheBoundIsRefusedBeforeAnyWrite) {
  const DepthCase& c = GetParam();
  // Snapshot taken before the call, to be compared after the refusal.
  const std::string before = contents();
  try {
    // bound + 1 levels is the shallowest value that must be refused.
    c.call(store(), nested_record(c.bound + 1));
    FAIL() << "accepted a value " << c.bound + 1 << " levels deep";
  } catch (const ValueError& e) {
    // The message must be exactly the argument name plus "_too_deep", not merely some ValueError.
    EXPECT_EQ(std::string(e.what()), std::string(c.argument) + "_too_deep");
  }
  // Whole-database equality shows the depth check runs before anything at all is written, not just
  // before this argument is stored.
  EXPECT_EQ(contents(), before);
}

TEST_P(DepthBoundTest, AValueAtTheBoundIsTakenAndReadsBackEqual) {
  const DepthCase& c = GetParam();
  const Json value = nested_record(c.bound);
  c.call(store(), value);
  // The value read back must equal the one stored, level for level.
  if (c.read_back) {
    EXPECT_EQ(c.read_back(store()), value);
  }
  // Whatever the call stored, every reader of the job still reads it.
  for (const char* job : {"job-1", "job-2"}) EXPECT_NO_THROW(store().get_status(job)) << job;
  EXPECT_NO_THROW(store().list_tasks());
}

// Every entry of DEPTH_CASES runs through both tests.
INSTANTIATE_TEST_SUITE_P(EveryJsonArgument, DepthBoundTest, ::testing::ValuesIn(DEPTH_CASES));

// Strings shaped like the tag that stands for a non-finite number while a stored text is read
// must stay strings, however many of them a text holds, and the one real NaN beside them must
// come back a number.
TEST_F(QueueTest, ParamsFullOfNonFiniteTagsReadBackExactly) {
  auto request = make_request("job-1");
  Json tags = Json::array();
  for (int n = 0; n < 4000; ++n) {
    // The length 20 keeps the leading NUL byte, where a plain char pointer would stop. Adding n
    // gives 4000 distinct tags.
    tags.push_back(std::string("\0tessaro-non-finite-", 20) + std::to_string(n) + ":NaN");
  }
  request.params["tags"] = tags;
  // A real NaN sits beside the tags in the same params record.
  request.params["ratio"] = std::numeric_limits<double>::quiet_NaN();
  request.params["limits"] = {std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity()};
  store().enqueue({.request = request, .queue_scope = "S", .root_dir = "/r"});

  // Params are read back through the stored request record.
  const Json params = store().get_request("job-1").params;
  EXPECT_EQ(params["tags"], tags);
  // NaN never equals itself, so it is checked with isnan rather than EXPECT_EQ.
  EXPECT_TRUE(std::isnan(params["ratio"].get<double>()));
  // The two infinities compare equal to themselves, so both the values and their signs are checked
  // exactly.
  EXPECT_EQ(params["limits"], request.params["limits"]);
  // The job must still read as queued with these params stored.
  EXPECT_EQ(store().get_status("job-1")["state"], "queued");
}

}  // namespace
}  // namespace tessaro::jobhopper::testing
