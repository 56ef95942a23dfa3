// The cost the Keepa tool runtime adds to one "keepa_run" call through the MCP server: the
// argument check, the late lookups, the readiness gate and the hand-over to a run
// implementation that answers at once; the not-ready reply; one scope entry and exit with
// storage enabled.

#include "tessaro/keepa/toolharbor/toolharbor.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace {

using namespace tessaro;
using toolharbor::KeepaToolHarbor;

// Stands in as the run implementation and replies at once with ok and the scenario it was handed,
// without awaiting anything, so a call's time is what the harbor adds around it.
Task<Json> answer(host::KeepaRunImplOptions options) {
  Json reply = Json::object();
  reply["ok"] = true;
  reply["scenario"] = std::move(options.scenario);
  co_return reply;
}

// Hands the harbor its collaborators: the tool specs from one KeepaToolModule, constructors that
// make a fresh reconciler, submitter or parser per call of the returned function, a settings
// loader with a fixed output directory and no file to read, the module's error reply, and answer
// as the run implementation.
class Bindings : public toolharbor::KeepaBindings {
 public:
  toolharbor::KeepaTools keepa_tools() override {
    return {tools.keepa_spec_must_read(), tools.keepa_scenarios(), tools.keepa_quota_status(),
            tools.keepa_job_status(), tools.keepa_export()};
  }
  toolharbor::KeepaCollectionReconcilerConstructor keepa_collection_reconciler() override {
    return [](host::KeepaCollectionReconcilerOptions options) {
      return std::make_shared<host::KeepaCollectionReconciler>(std::move(options));
    };
  }
  toolharbor::KeepaCollectionSubmitterConstructor keepa_collection_submitter() override {
    return [](host::CollectionStorageRuntime& runtime) {
      return std::make_shared<host::KeepaCollectionSubmitter>(runtime);
    };
  }
  toolharbor::KeepaCollectionParserConstructor keepa_collection_parser() override {
    return [] { return std::make_shared<host::KeepaCollectionParser>(); };
  }
  toolharbor::KeepaSettingsLoader load_settings() override {
    return [] { return host::KeepaSettings{.output_dir = "/srv/keepa/output"}; };
  }
  toolharbor::ToolErrorReply err() override { return host::_err; }
  toolharbor::KeepaRunImplementation keepa_run_impl() override { return answer; }

  host::KeepaToolModule tools;
};

// The server body given to lifespan: the scope stays open until stop is set, and once stop is set
// the body ends at once.
Task<void> serve_forever(ManualEvent* stop) { co_await *stop; }

const Json ARGUMENTS = {{"scenario", "product_finder"},
                        {"params", {{"asin", "B000TEST01"}}},
                        {"site", "US"},
                        {"reserve_tokens", 12.5},
                        {"force", true},
                        {"wait", false}};

void BM_RunWhileReady(benchmark::State& state) {
  // Storage is enabled and started before the harbor enters its lifespan with it.
  host::CollectionStorageRuntime storage({.enabled = true, .data_environment = "prod"});
  storage.start();
  KeepaToolHarbor harbor(std::make_shared<Bindings>());
  host::McpServer server;
  harbor.register_tools(server);
  ManualEvent stop;
  // Every timed call happens while this scope is open. Setting stop afterwards lets serve_forever
  // end so the scope can exit, and its result is taken before storage and the harbor go out of
  // scope.
  auto scope = start(harbor.lifespan(storage, [&stop] { return serve_forever(&stop); }));
  for (auto _ : state) benchmark::DoNotOptimize(run_sync(server.call("keepa_run", ARGUMENTS)));
  stop.set();
  scope.result();
}
BENCHMARK(BM_RunWhileReady);

void BM_RunRefusedWhileNotReady(benchmark::State& state) {
  // No lifespan is ever entered here, so every call meets the readiness gate closed and gets the
  // not-ready reply.
  KeepaToolHarbor harbor(std::make_shared<Bindings>());
  host::McpServer server;
  harbor.register_tools(server);
  for (auto _ : state) benchmark::DoNotOptimize(run_sync(server.call("keepa_run", ARGUMENTS)));
}
BENCHMARK(BM_RunRefusedWhileNotReady);

void BM_ScopeEntryAndExit(benchmark::State& state) {
  host::CollectionStorageRuntime storage({.enabled = true, .data_environment = "prod"});
  storage.start();
  KeepaToolHarbor harbor(std::make_shared<Bindings>());
  ManualEvent stop;
  // Set before the loop, so each lifespan's body returns at once and an iteration is one entry
  // into the scope and one exit from it.
  stop.set();
  for (auto _ : state) run_sync(harbor.lifespan(storage, [&stop] { return serve_forever(&stop); }));
}
BENCHMARK(BM_ScopeEntryAndExit);

}  // namespace

BENCHMARK_MAIN();
