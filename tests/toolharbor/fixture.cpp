/*
 * Implements the fake Keepa bindings and the harbor test fixture. Each binding records the name it
 * was asked for and throws ImportError while its component is in `missing`. The constructors and
 * loader it hands out run that component's fault before building, and keep every adapter they
 * build so tests can identify them later. HarborTest captures the runtime's logger and runs a
 * server task inside the harbor's lifespan scope until `stop_server`. `forwarded` turns run
 * options into JSON for comparison.
 */
#include "fixture.h"

namespace tessaro::toolharbor::testing {

// The name is recorded before the missing check, so a failed resolution still shows in
// `resolutions`.
void FakeHost::resolve(Component component, const char* name) {
  resolutions.emplace_back(name);
  if (missing.contains(component)) throw ImportError(std::string("cannot import name '") + name + "'");
}

// Faults fire only when a returned constructor or loader is called, never at resolution, so a
// component can resolve and then fail later.
void FakeHost::build(Component component) const {
  if (const auto fault = faults.find(component); fault != faults.end()) fault->second();
}

KeepaTools FakeHost::keepa_tools() {
  resolve(Component::keepa_tools, "keepa_tools");
  return {.keepa_spec_must_read = tools.keepa_spec_must_read(),
          .keepa_scenarios = tools.keepa_scenarios(),
          .keepa_quota_status = tools.keepa_quota_status(),
          .keepa_job_status = tools.keepa_job_status(),
          .keepa_export = tools.keepa_export()};
}

KeepaCollectionReconcilerConstructor FakeHost::keepa_collection_reconciler() {
  resolve(Component::reconciler, "KeepaCollectionReconciler");
  // The lambda captures `this`, so the constructor must not be called after the host is gone.
  return [this](host::KeepaCollectionReconcilerOptions options) {
    build(Component::reconciler);
    return reconcilers.emplace_back(std::make_shared<host::KeepaCollectionReconciler>(std::move(options)));
  };
}

KeepaCollectionSubmitterConstructor FakeHost::keepa_collection_submitter() {
  resolve(Component::submitter, "KeepaCollectionSubmitter");
  return [this](host::CollectionStorageRuntime& runtime) {
    build(Component::submitter);
    return submitters.emplace_back(std::make_shared<host::KeepaCollectionSubmitter>(runtime));
  };
}

KeepaCollectionParserConstructor FakeHost::keepa_collection_parser() {
  resolve(Component::parser, "KeepaCollectionParser");
  return [this] {
    build(Component::parser);
    return parsers.emplace_back(std::make_shared<host::KeepaCollectionParser>());
  };
}

KeepaSettingsLoader FakeHost::load_settings() {
  resolve(Component::settings, "load_settings");
  return [this] {
    // The load is counted before the fault runs, so failed loads count too; the settings are read
    // when called, not when resolved.
    ++settings_loads;
    build(Component::settings);
    return settings;
  };
}

ToolErrorReply FakeHost::err() {
  resolve(Component::err, "_err");
  return host::_err;
}

KeepaRunImplementation FakeHost::keepa_run_impl() {
  resolve(Component::run_impl, "_keepa_run_impl");
  // Each call goes to the fake tool module's run implementation as it stands at call time.
  return [this](host::KeepaRunImplOptions options) { return tools._keepa_run_impl(std::move(options)); };
}

HarborTest::HarborTest() : capture_(std::make_unique<tessaro::tests::LogCapture>(detail::_logger())) {}

HarborTest::~HarborTest() = default;

host::CollectionStorageRuntime& HarborTest::make_runtime(bool enabled, bool started) {
  runtime = std::make_unique<host::CollectionStorageRuntime>(
      host::CollectionStorageSettings{.enabled = enabled, .data_environment = "staging"});
  if (started) runtime->start();
  return *runtime;
}

// The run counts itself on entry, then waits for `stop_`; an error handed to `stop_server` is
// rethrown here so the lifespan scope sees the server fail.
Task<void> HarborTest::serve() {
  ++server_runs;
  co_await stop_;
  if (server_error_) std::rethrow_exception(server_error_);
}

void HarborTest::enter(host::CollectionStorageRuntime& storage_runtime) {
  // The event, the error and any earlier scope are cleared first, so one fixture can enter more
  // than once.
  stop_.clear();
  server_error_ = nullptr;
  scope_.reset();
  scope_.emplace(start(harbor->lifespan(storage_runtime, [this] { return serve(); })));
}

std::exception_ptr HarborTest::scope_outcome() {
  try {
    // `result` rethrows the scope's exception, which is returned rather than thrown; `scope_` must
    // hold a started task.
    scope_->result();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

std::exception_ptr HarborTest::stop_server(std::exception_ptr error) {
  server_error_ = std::move(error);
  stop_.set();
  // Setting the event is expected to let the scope finish at once; a scope still running fails the
  // test here.
  EXPECT_TRUE(scope_->done());
  return scope_outcome();
}

Json HarborTest::call(const std::string& tool, Json arguments) {
  return run_sync(server.call(tool, std::move(arguments)));
}

std::vector<LogLine> HarborTest::log_lines() const { return capture_->lines(); }

Json not_ready_reply() {
  return host::_err(KeepaModuleNotReadyError(), {.tool = "MCP → keepa_run(...)（Keepa）"});
}

Json forwarded(const host::KeepaRunImplOptions& options, const FakeHost& host) {
  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
  };
  Json submitter = "none";
  for (std::size_t i = 0; i < host.submitters.size(); ++i) {
    // Pointers are compared by identity and numbered from one, e.g. the second built submitter
    // gives "submitter #2"; no match leaves "none".
    if (host.submitters[i] == options.collection_submitter) submitter = "submitter #" + std::to_string(i + 1);
  }
  Json record = Json::object();
  record["scenario"] = options.scenario;
  record["params"] = options.params;
  record["site"] = options.site;
  record["export_format"] = options.export_format;
  record["output_dir"] = optional_text(options.output_dir);
  record["job_id"] = optional_text(options.job_id);
  record["reserve_tokens"] = options.reserve_tokens ? Json(*options.reserve_tokens) : Json(nullptr);
  record["force"] = options.force;
  record["wait"] = options.wait;
  record["session_id"] = optional_text(options.session_id);
  record["jwt"] = optional_text(options.jwt);
  record["collection_submitter"] = submitter;
  return record;
}

}  // namespace tessaro::toolharbor::testing
