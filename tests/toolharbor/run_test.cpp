// "keepa_run" through the server: what reaches the run implementation, which arguments are
// refused, the not-ready reply, late binding per call and a run in flight across the exit.

#include "fixture.h"

#include <cmath>
#include <limits>

namespace tessaro::toolharbor::testing {
namespace {

class RunTest : public HarborTest {
 protected:
  void SetUp() override { harbor->register_tools(server); }
};

Json defaults_with(std::initializer_list<std::pair<const char*, Json>> changes) {
  Json record = {
      {"scenario", "product_finder"}, {"params", nullptr},     {"site", "US"},
      {"export_format", "xls"},       {"output_dir", nullptr}, {"job_id", nullptr},
      {"reserve_tokens", nullptr},    {"force", false},        {"wait", false},
      {"session_id", nullptr},        {"jwt", nullptr},        {"collection_submitter", "submitter #1"}};
  for (const auto& [key, value] : changes) record[key] = value;
  return record;
}

TEST_F(RunTest, ForwardsTwelveNamedArgumentsInOrder) {
  struct Case {
    const char* name;
    Json arguments;
    Json expected;
  };
  const Case cases[] = {
      {"only the scenario", {{"scenario", "product_finder"}}, defaults_with({})},
      {"every argument",
       {{"jwt", "eyJ.x.y"},
        {"session_id", "s-1"},
        {"wait", true},
        {"force", true},
        {"reserve_tokens", 40},
        {"job_id", "job-7"},
        {"export_format", "csv"},
        {"site", "JP"},
        {"params", {{"asin", "B000"}, {"depth", 2}}},
        {"scenario", "product_finder"}},
       defaults_with({{"params", {{"asin", "B000"}, {"depth", 2}}},
                      {"site", "JP"},
                      {"export_format", "csv"},
                      {"job_id", "job-7"},
                      {"reserve_tokens", 40},
                      {"force", true},
                      {"wait", true},
                      {"session_id", "s-1"},
                      {"jwt", "eyJ.x.y"}})},
      {"fractional tokens are truncated",
       {{"scenario", "product_finder"}, {"reserve_tokens", 12.9}},
       defaults_with({{"reserve_tokens", 12}})},
      {"toward zero",
       {{"scenario", "product_finder"}, {"reserve_tokens", -3.7}},
       defaults_with({{"reserve_tokens", -3}})},
      {"truth values",
       {{"scenario", "product_finder"}, {"force", "no"}, {"wait", Json::array()}},
       defaults_with({{"force", true}, {"wait", false}})},
      {"params unchecked",
       {{"scenario", "product_finder"}, {"params", "asin=B000"}},
       defaults_with({{"params", "asin=B000"}})},
      {"nulls where null is allowed",
       {{"scenario", "product_finder"},
        {"params", nullptr},
        {"job_id", nullptr},
        {"reserve_tokens", nullptr},
        {"force", nullptr},
        {"session_id", nullptr},
        {"jwt", nullptr}},
       defaults_with({})},
  };
  enter(make_runtime(true, true));
  for (const auto& c : cases) {
    EXPECT_EQ(call("keepa_run", c.arguments), Json({{"ok", true}, {"scenario", "product_finder"}})) << c.name;
    EXPECT_EQ(forwarded(host->tools.runs().back(), *host), c.expected) << c.name;
  }
  EXPECT_EQ(host->tools.runs().size(), std::size(cases));
}

TEST_F(RunTest, StorageDisabledRunsWithoutASubmitter) {
  enter(make_runtime(false, false));
  call("keepa_run", {{"scenario", "product_finder"}});
  EXPECT_EQ(forwarded(host->tools.runs().at(0), *host), defaults_with({{"collection_submitter", "none"}}));
}

template <class Error>
std::string refusal(const std::function<Json()>& run) {
  try {
    run();
  } catch (const Error& error) {
    return error.what();
  }
  return "accepted";
}

TEST_F(RunTest, RefusesArgumentsOfTheWrongKind) {
  struct Case {
    Json arguments;
    const char* message;
  };
  const Case type_errors[] = {
      {{{"scenario", 5}}, "scenario must be a text"},
      {{{"scenario", nullptr}}, "scenario must be a text"},
      {{{"site", "US"}}, "keepa_run is missing the argument: scenario"},
      {{{"scenario", "s"}, {"site", nullptr}}, "site must be a text"},
      {{{"scenario", "s"}, {"export_format", 1}}, "export_format must be a text"},
      {{{"scenario", "s"}, {"job_id", 7}}, "job_id must be a text or null"},
      {{{"scenario", "s"}, {"session_id", false}}, "session_id must be a text or null"},
      {{{"scenario", "s"}, {"jwt", Json::object()}}, "jwt must be a text or null"},
      {{{"scenario", "s"}, {"reserve_tokens", "12"}}, "reserve_tokens must be a number or null"},
      {{{"scenario", "s"}, {"reserve_tokens", true}}, "reserve_tokens must be a number or null"},
      {{{"scenario", "s"}, {"output_dir", "/tmp"}}, "keepa_run got an unexpected argument: output_dir"},
  };
  enter(make_runtime(true, true));
  for (const auto& c : type_errors) {
    EXPECT_EQ(refusal<TypeError>([&] { return call("keepa_run", c.arguments); }), c.message) << c.arguments;
  }
  EXPECT_EQ(refusal<ValueError>([&] {
              return call("keepa_run", {{"scenario", "\xff"}});
            }),
            "scenario must be valid UTF-8");
  EXPECT_THROW(call("keepa_run", {{"scenario", "s"}, {"reserve_tokens", std::nan("")}}), ValueError);
  EXPECT_THROW(call("keepa_run", {{"scenario", "s"}, {"reserve_tokens", 1e300}}), RangeError);
  EXPECT_THROW(detail::_run_arguments(Json::array({"s"})), TypeError);
  EXPECT_TRUE(host->tools.runs().empty());
}

// Created, not ready after a failed entry, stopped after the exit: the reply comes from the
// host's `_err`, the run implementation is never reached, and the other five tools answer.
TEST_F(RunTest, RefusesRunsWhileNotReadyAndLeavesTheOtherToolsAlone) {
  const auto check_refused = [&](const char* state) {
    EXPECT_EQ(call("keepa_run", {{"scenario", "product_finder"}}), not_ready_reply()) << state;
    EXPECT_THROW(harbor->require_ready(), KeepaModuleNotReadyError) << state;
    const Json arguments = {{"job_id", "job-1"}};
    for (const char* tool : {"keepa_spec_must_read", "keepa_scenarios", "keepa_quota_status",
                             "keepa_job_status", "keepa_export"}) {
      EXPECT_EQ(call(tool, arguments), Json({{"tool", tool}, {"arguments", arguments}})) << state;
    }
  };
  check_refused("created");

  enter(make_runtime(true, false));
  check_refused("not ready");
  EXPECT_EQ(stop_server(), nullptr);

  enter(make_runtime(true, true));
  EXPECT_EQ(stop_server(), nullptr);
  check_refused("stopped");

  EXPECT_TRUE(host->tools.runs().empty());
  EXPECT_EQ(host->tools.calls().size(), 15U);
  EXPECT_EQ(
      not_ready_reply(),
      Json::parse(
          R"({"ok":false,"tool":"MCP → keepa_run(...)（Keepa）","error":{"code":"KEEPA_MODULE_NOT_READY",)"
          R"("message":"Keepa 采集模块尚未就绪，请检查通用 MCP 启动状态","module":"keepa"}})"));
}

// `_err` and `_keepa_run_impl` are looked up at every call, before readiness is checked: one
// that is missing fails that call, whether or not it would have been used.
TEST_F(RunTest, ResolvesTheErrorReplyAndTheRunImplementationAtEveryCall) {
  for (const bool ready : {true, false}) {
    enter(make_runtime(true, ready));
    for (const Component component : {Component::err, Component::run_impl}) {
      host->resolutions.clear();
      host->missing = {component};
      EXPECT_THROW(call("keepa_run", {{"scenario", "product_finder"}}), ImportError) << ready;
      host->missing.clear();
      EXPECT_NO_THROW(call("keepa_run", {{"scenario", "product_finder"}})) << ready;
      EXPECT_EQ(host->resolutions.back(), "_keepa_run_impl");
    }
    EXPECT_EQ(stop_server(), nullptr);
  }
  EXPECT_EQ(host->tools.runs().size(), 2U);
}

TEST_F(RunTest, TheRunImplementationsReplyAndErrorsPassUnchanged) {
  enter(make_runtime(true, true));
  host->tools.answer_runs_with(nullptr);
  EXPECT_TRUE(call("keepa_run", {{"scenario", "product_finder"}}).is_null());
  host->tools.fail_runs_with(std::make_exception_ptr(host::KeepaError("quota exhausted")));
  EXPECT_THROW(call("keepa_run", {{"scenario", "product_finder"}}), host::KeepaError);
}

// A run keeps the submitter it was handed when the scope's exit clears the field; a run of
// the next server run gets that run's submitter.
TEST_F(RunTest, ARunInFlightKeepsItsSubmitterAcrossTheExit) {
  ManualEvent release;
  host->tools.hold_runs_on(&release);
  auto& storage = make_runtime(true, true);
  enter(storage);
  auto early = start(server.call("keepa_run", {{"scenario", "early"}}));
  EXPECT_FALSE(early.done());

  EXPECT_EQ(stop_server(), nullptr);
  EXPECT_EQ(harbor->collection_submitter(), nullptr);
  EXPECT_EQ(storage.source_calls(),
            (std::vector<std::string>{"register_source:keepa", "unregister_source:keepa"}));
  EXPECT_EQ(call("keepa_run", {{"scenario", "refused"}}), not_ready_reply());

  enter(storage);
  auto late = start(server.call("keepa_run", {{"scenario", "late"}}));
  EXPECT_FALSE(late.done());

  release.set();
  EXPECT_EQ(early.result(), Json({{"ok", true}, {"scenario", "early"}}));
  EXPECT_EQ(late.result(), Json({{"ok", true}, {"scenario", "late"}}));
  const auto& runs = host->tools.runs();
  ASSERT_EQ(runs.size(), 2U);
  EXPECT_EQ(forwarded(runs[0], *host)["collection_submitter"], "submitter #1");
  EXPECT_EQ(forwarded(runs[1], *host)["collection_submitter"], "submitter #2");
  EXPECT_EQ(&runs[0].collection_submitter->runtime(), &storage);
  EXPECT_EQ(stop_server(), nullptr);
}

}  // namespace
}  // namespace tessaro::toolharbor::testing
