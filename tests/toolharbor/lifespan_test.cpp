// The scope around the server's run: what its entry registers and builds, when the runtime
// is ready, what its exit undoes, and how errors of the entry, the server and the exit leave.

#include "fixture.h"

#include <any>

namespace tessaro::toolharbor::testing {
namespace {

using Calls = std::vector<std::string>;

const Calls REGISTERED = {"register_source:keepa"};
const Calls REGISTERED_AND_UNDONE = {"register_source:keepa", "unregister_source:keepa"};

std::string warning(const std::string& what) {
  return "Keepa collection storage did not start, keepa_run is refused: " + what;
}

[[noreturn]] void fail_with_runtime_error() { throw RuntimeError("adapter broke"); }

struct EntryCase {
  const char* name;
  bool enabled = true;
  bool started = true;
  std::optional<Component> missing = std::nullopt;
  std::optional<Component> failing = std::nullopt;
  bool register_source_fails = false;
  // After entry:
  bool ready = false;
  Calls source_calls = {};
  bool has_submitter = false;
  std::optional<std::string> warning = std::nullopt;
  // After the server's run has ended:
  Calls source_calls_after_exit = {};
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class EntryStates : public HarborTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryStates, ReadinessSourceAndSubmitterFollowTheEntry) {
  const EntryCase& c = GetParam();
  auto& storage = make_runtime(c.enabled, c.started);
  if (c.missing) host->missing.insert(*c.missing);
  if (c.failing) host->faults[*c.failing] = fail_with_runtime_error;
  if (c.register_source_fails) {
    storage.set_fault_hook([](std::string_view operation, std::string_view) {
      if (operation == "register_source") throw RuntimeError("registry down");
    });
  }

  enter(storage);
  EXPECT_FALSE(scope_finished()) << "a start failure never stops the server";
  EXPECT_EQ(server_runs, 1);
  EXPECT_EQ(harbor->ready(), c.ready);
  EXPECT_EQ(storage.source_calls(), c.source_calls);
  EXPECT_EQ(harbor->collection_submitter() != nullptr, c.has_submitter);
  const auto lines = log_lines();
  if (c.warning) {
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, "warning");
    EXPECT_EQ(lines[0].text, warning(*c.warning));
  } else {
    EXPECT_TRUE(lines.empty());
  }

  EXPECT_EQ(stop_server(), nullptr);
  EXPECT_FALSE(harbor->ready());
  EXPECT_EQ(harbor->collection_submitter(), nullptr);
  EXPECT_EQ(storage.source_calls(), c.source_calls_after_exit);
  EXPECT_EQ(log_lines().size(), lines.size());
}

const EntryCase ENTRY_CASES[] = {
    {.name = "enabled_and_started",
     .ready = true,
     .source_calls = REGISTERED,
     .has_submitter = true,
     .source_calls_after_exit = REGISTERED_AND_UNDONE},
    {.name = "outbox_not_started", .started = false, .warning = "RuntimeError: 共享数据沉淀 Outbox 尚未启动"},
    {.name = "storage_disabled", .enabled = false, .started = false, .ready = true},
    {.name = "storage_disabled_adapter_missing",
     .enabled = false,
     .started = false,
     .missing = Component::reconciler,
     .warning = "ImportError: cannot import name 'KeepaCollectionReconciler'"},
    {.name = "reconciler_missing",
     .missing = Component::reconciler,
     .warning = "ImportError: cannot import name 'KeepaCollectionReconciler'"},
    {.name = "submitter_missing",
     .missing = Component::submitter,
     .warning = "ImportError: cannot import name 'KeepaCollectionSubmitter'"},
    {.name = "parser_missing",
     .missing = Component::parser,
     .warning = "ImportError: cannot import name 'KeepaCollectionParser'"},
    {.name = "settings_loader_missing",
     .missing = Component::settings,
     .warning = "ImportError: cannot import name 'load_settings'"},
    {.name = "settings_fail", .failing = Component::settings, .warning = "RuntimeError: adapter broke"},
    {.name = "parser_construction_fails",
     .failing = Component::parser,
     .warning = "RuntimeError: adapter broke"},
    {.name = "reconciler_construction_fails",
     .failing = Component::reconciler,
     .warning = "RuntimeError: adapter broke"},
    {.name = "register_source_fails",
     .register_source_fails = true,
     .warning = "RuntimeError: registry down"},
    // The source was taken, so the failed entry takes it back; the exit has nothing left to do.
    {.name = "submitter_construction_fails",
     .failing = Component::submitter,
     .source_calls = REGISTERED_AND_UNDONE,
     .warning = "RuntimeError: adapter broke",
     .source_calls_after_exit = REGISTERED_AND_UNDONE},
};

INSTANTIATE_TEST_SUITE_P(Harbor, EntryStates, ::testing::ValuesIn(ENTRY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HarborTest, RegistersTheKeepaSourceBuiltFromBothSettings) {
  auto& storage = make_runtime(true, true);
  enter(storage);
  EXPECT_EQ(host->resolutions, (Calls{"KeepaCollectionReconciler", "KeepaCollectionSubmitter",
                                      "KeepaCollectionParser", "load_settings"}));
  EXPECT_EQ(host->settings_loads, 1);
  ASSERT_EQ(host->reconcilers.size(), 1U);
  const auto& built_with = host->reconcilers[0]->options();
  EXPECT_EQ(built_with.output_dir, host->settings.output_dir);
  EXPECT_EQ(built_with.data_environment, std::optional<std::string>("staging"));
  EXPECT_EQ(built_with.outbox, storage.outbox());

  const auto source = storage.source("keepa");
  ASSERT_TRUE(source.has_value());
  ASSERT_EQ(host->parsers.size(), 1U);
  EXPECT_EQ(std::any_cast<std::shared_ptr<host::KeepaCollectionParser>>(source->parser), host->parsers[0]);
  EXPECT_EQ(std::any_cast<std::shared_ptr<host::KeepaCollectionReconciler>>(source->reconciler),
            host->reconcilers[0]);
  ASSERT_EQ(host->submitters.size(), 1U);
  EXPECT_EQ(harbor->collection_submitter(), host->submitters[0]);
  EXPECT_EQ(&harbor->collection_submitter()->runtime(), &storage);
  EXPECT_EQ(stop_server(), nullptr);
  EXPECT_FALSE(storage.source("keepa").has_value());
}

TEST_F(HarborTest, StorageDisabledStillResolvesTheAdaptersButBuildsNothing) {
  enter(make_runtime(false, false));
  EXPECT_TRUE(harbor->ready());
  EXPECT_EQ(host->resolutions.size(), 4U);
  EXPECT_EQ(host->settings_loads, 0);
  EXPECT_TRUE(host->parsers.empty() && host->reconcilers.empty() && host->submitters.empty());
}

// Each entry starts over and resolves the adapters again, so a component that comes and goes
// between server runs decides each run's readiness.
TEST_F(HarborTest, EveryEntryStartsOverWithWhatTheHostHasThen) {
  auto& storage = make_runtime(true, true);
  host->missing.insert(Component::submitter);
  enter(storage);
  EXPECT_FALSE(harbor->ready());
  EXPECT_EQ(stop_server(), nullptr);

  host->missing.clear();
  enter(storage);
  EXPECT_TRUE(harbor->ready());
  EXPECT_EQ(harbor->collection_submitter(), host->submitters.at(0));
  EXPECT_EQ(stop_server(), nullptr);

  host->faults[Component::settings] = fail_with_runtime_error;
  enter(storage);
  EXPECT_FALSE(harbor->ready());
  EXPECT_EQ(harbor->collection_submitter(), nullptr);
  EXPECT_EQ(stop_server(), nullptr);

  EXPECT_EQ(host->resolutions.size(), 2U + 4U + 4U);  // the first entry stopped at the missing submitter
  EXPECT_EQ(storage.source_calls(), REGISTERED_AND_UNDONE);
  EXPECT_EQ(log_lines().size(), 2U);
}

TEST_F(HarborTest, TheServersErrorContinuesAfterTheExit) {
  auto& storage = make_runtime(true, true);
  enter(storage);
  const auto crash = std::make_exception_ptr(ValueError("server crashed"));
  EXPECT_EQ(stop_server(crash), crash);
  EXPECT_FALSE(harbor->ready());
  EXPECT_EQ(harbor->collection_submitter(), nullptr);
  EXPECT_EQ(storage.source_calls(), REGISTERED_AND_UNDONE);
}

TEST_F(HarborTest, AFailedEntryLetsTheServersErrorPassUnchanged) {
  auto& storage = make_runtime(true, false);
  enter(storage);
  const auto crash = std::make_exception_ptr(ValueError("server crashed"));
  EXPECT_EQ(stop_server(crash), crash);
  EXPECT_TRUE(storage.source_calls().empty());
}

void fail_to_unregister(host::CollectionStorageRuntime& storage) {
  storage.set_fault_hook([](std::string_view operation, std::string_view) {
    if (operation == "unregister_source") throw RuntimeError("registry down");
  });
}

std::string message_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RuntimeError& e) {
    return e.what();
  } catch (...) {
    return "another kind";
  }
}

TEST_F(HarborTest, AnErrorOfTheExitTakesThePlaceOfTheServers) {
  const std::pair<const char*, std::exception_ptr> endings[] = {
      {"normal end", nullptr},
      {"server error", std::make_exception_ptr(ValueError("server crashed"))},
      {"process exit", std::make_exception_ptr(host::ProcessExitRequest{1})},
  };
  for (const auto& [name, ending] : endings) {
    auto& storage = make_runtime(true, true);
    fail_to_unregister(storage);
    enter(storage);
    const auto outcome = stop_server(ending);
    ASSERT_NE(outcome, nullptr) << name;
    EXPECT_EQ(message_of(outcome), "registry down") << name;
    EXPECT_FALSE(harbor->ready()) << name;
    EXPECT_EQ(harbor->collection_submitter(), nullptr) << name;
  }
}

TEST_F(HarborTest, AFailingCleanUpFailsTheEntryAfterTheStartFailureIsLogged) {
  auto& storage = make_runtime(true, true);
  fail_to_unregister(storage);
  host->faults[Component::submitter] = fail_with_runtime_error;
  enter(storage);
  ASSERT_TRUE(scope_finished());
  EXPECT_EQ(message_of(scope_outcome()), "registry down");
  EXPECT_EQ(server_runs, 0);
  EXPECT_FALSE(harbor->ready());
  EXPECT_EQ(harbor->collection_submitter(), nullptr);
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].text, warning("RuntimeError: adapter broke"));
}

// A storage error may name its connection string; the operator's log line keeps what failed
// and where, never the credential.
TEST_F(HarborTest, TheStartFailureLineMasksCredentials) {
  auto& storage = make_runtime(true, true);
  storage.set_fault_hook([](std::string_view operation, std::string_view) {
    if (operation == "register_source") {
      throw RuntimeError(
          "cannot connect to mysql://keepa:SECRET@db.internal:3306/collect; password=SECRET rejected");
    }
  });
  enter(storage);
  EXPECT_FALSE(harbor->ready());
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(
      lines[0].text,
      warning("RuntimeError: cannot connect to mysql://***@db.internal:3306/collect; password=*** rejected"));
  EXPECT_EQ(lines[0].text.find("SECRET"), std::string::npos) << lines[0].text;
  EXPECT_EQ(stop_server(), nullptr);
}

bool is_process_exit(const std::exception_ptr& outcome) {
  try {
    std::rethrow_exception(outcome);
  } catch (const host::ProcessExitRequest& request) {
    return request.status == 3;
  } catch (...) {
    return false;
  }
}

// A request to end the process is no start failure: nothing catches it, nothing cleans up
// after it and the server never runs.
TEST_F(HarborTest, ARequestToEndTheProcessPassesThroughTheEntry) {
  struct Case {
    const char* name;
    std::optional<Component> raised_by;
    Calls source_calls;
  };
  const Case cases[] = {
      {"settings loader", Component::settings, {}},
      {"parser construction", Component::parser, {}},
      {"register_source", std::nullopt, {}},
      {"submitter construction", Component::submitter, REGISTERED},
  };
  for (const auto& c : cases) {
    auto& storage = make_runtime(true, true);
    host->faults.clear();
    if (c.raised_by) {
      host->faults[*c.raised_by] = [] { throw host::ProcessExitRequest{3}; };
    } else {
      storage.set_fault_hook([](std::string_view operation, std::string_view) {
        if (operation == "register_source") throw host::ProcessExitRequest{3};
      });
    }
    enter(storage);
    ASSERT_TRUE(scope_finished()) << c.name;
    EXPECT_TRUE(is_process_exit(scope_outcome())) << c.name;
    EXPECT_FALSE(harbor->ready()) << c.name;
    EXPECT_EQ(storage.source_calls(), c.source_calls) << c.name;
  }
  EXPECT_EQ(server_runs, 0);
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(HarborTest, ARequestToEndTheProcessFromTheServerPassesThroughTheExit) {
  for (const bool started : {true, false}) {
    auto& storage = make_runtime(true, started);
    enter(storage);
    EXPECT_TRUE(is_process_exit(stop_server(std::make_exception_ptr(host::ProcessExitRequest{3}))))
        << started;
    EXPECT_FALSE(harbor->ready());
    EXPECT_EQ(storage.source_calls(), started ? REGISTERED_AND_UNDONE : Calls{});
  }
}

}  // namespace
}  // namespace tessaro::toolharbor::testing
