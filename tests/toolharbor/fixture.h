#pragma once
// A host for the Keepa tool runtime: bindings whose components can go missing or fail
// between calls, the host's storage runtime, MCP server and fake Keepa tools, the server's
// run inside the runtime's scope, and the runtime's log lines.

#include "tessaro/common/errors.h"
#include "tessaro/common/task.h"
#include "tessaro/keepa/toolharbor/toolharbor.h"
#include "tessaro/keepa/toolharbor/toolharbor_internal.h"

#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessaro::toolharbor::testing {

// What the host raises for a component it cannot find.
class ImportError : public Error {
 public:
  using Error::Error;
  [[nodiscard]] std::string_view kind() const noexcept override { return "ImportError"; }
};

enum class Component { keepa_tools, reconciler, submitter, parser, settings, err, run_impl };

class FakeHost : public KeepaBindings {
 public:
  KeepaTools keepa_tools() override;
  KeepaCollectionReconcilerConstructor keepa_collection_reconciler() override;
  KeepaCollectionSubmitterConstructor keepa_collection_submitter() override;
  KeepaCollectionParserConstructor keepa_collection_parser() override;
  KeepaSettingsLoader load_settings() override;
  ToolErrorReply err() override;
  KeepaRunImplementation keepa_run_impl() override;

  // Components that cannot be resolved until they are put back.
  std::set<Component> missing;
  // Raised when that component is built (the adapters) or called (the settings loader).
  std::map<Component, std::function<void()>> faults;

  host::KeepaToolModule tools;
  host::KeepaSettings settings{.output_dir = "/srv/keepa/output"};

  // Every resolution, in order, by the name the runtime asked for.
  std::vector<std::string> resolutions;
  std::vector<std::shared_ptr<host::KeepaCollectionReconciler>> reconcilers;
  std::vector<std::shared_ptr<host::KeepaCollectionSubmitter>> submitters;
  std::vector<std::shared_ptr<host::KeepaCollectionParser>> parsers;
  int settings_loads = 0;

 private:
  void resolve(Component component, const char* name);
  void build(Component component) const;
};

using tessaro::tests::LogLine;

class HarborTest : public ::testing::Test {
 protected:
  HarborTest();
  ~HarborTest() override;

  // The host's storage runtime: enabled or not, its outbox started or not.
  host::CollectionStorageRuntime& make_runtime(bool enabled, bool started);

  // Enters the scope around a server run that lasts until `stop_server`.
  void enter(host::CollectionStorageRuntime& runtime);
  // Ends the server's run (with `error`, when given) and returns how the scope ended.
  std::exception_ptr stop_server(std::exception_ptr error = nullptr);
  [[nodiscard]] bool scope_finished() const { return scope_ && scope_->done(); }
  // How a scope that finished on its own (its entry failed) ended.
  std::exception_ptr scope_outcome();

  // One tool call through the server, to its end.
  Json call(const std::string& tool, Json arguments);

  [[nodiscard]] std::vector<LogLine> log_lines() const;

  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::unique_ptr<host::CollectionStorageRuntime> runtime;
  std::unique_ptr<KeepaToolHarbor> harbor = std::make_unique<KeepaToolHarbor>(host);
  host::McpServer server;
  int server_runs = 0;

 private:
  Task<void> serve();

  std::unique_ptr<tessaro::tests::LogCapture> capture_;
  ManualEvent stop_;
  std::exception_ptr server_error_;
  std::optional<StartedTask<void>> scope_;
};

// The not-ready reply, as the host's `_err` builds it.
Json not_ready_reply();

// What a run implementation received, in the order it was passed; the submitter as
// "none" or "submitter #<n>" by its position among those the host built.
Json forwarded(const host::KeepaRunImplOptions& options, const FakeHost& host);

}  // namespace tessaro::toolharbor::testing
