// The runtime itself: publication of the tools, the scope around the server's run and the
// readiness-gated run.

#include "tessaro/keepa/toolharbor/toolharbor.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/secrets.h"
#include "tessaro/keepa/toolharbor/toolharbor_internal.h"

#include <cxxabi.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <typeinfo>
#include <utility>

namespace tessaro::toolharbor {

// Shared by the runtime object and the run tool it publishes, like the instance a bound
// method keeps alive.
struct KeepaToolHarbor::State {
  std::shared_ptr<KeepaBindings> bindings;
  std::shared_ptr<host::KeepaCollectionSubmitter> collection_submitter;
  bool ready = false;
};

namespace detail {

std::shared_ptr<spdlog::logger> _logger() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    const std::string name(LOGGER_NAME);
    if (auto registered = spdlog::get(name)) return registered;
    auto own = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::stderr_sink_mt>());
    own->set_level(spdlog::level::info);
    try {
      spdlog::register_logger(own);
    } catch (const spdlog::spdlog_ex&) {
      // Registered by someone else in the meantime: use theirs.
      if (auto registered = spdlog::get(name)) return registered;
    }
    return own;
  }();
  return logger;
}

void _cleanup_storage(host::CollectionStorageRuntime& storage_runtime, const CleanupStorageOptions& options) {
  if (options.source_registered) storage_runtime.unregister_source(KEEPA_SOURCE_NAME);
}

}  // namespace detail

namespace {

using State = KeepaToolHarbor::State;

void check_ready(const State& state) {
  if (!state.ready) throw KeepaModuleNotReadyError();
}

// The kind an operator reads in the log: the system's own kind name, else the C++ type.
std::string error_kind(const std::exception& error) {
  if (const auto* own = dynamic_cast<const Error*>(&error)) return std::string(own->kind());
  const char* mangled = typeid(error).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

// The guarded part of the entry. `source_registered` turns true as soon as the storage
// runtime has taken the source, so that a later failure can take it back.
void start_storage(State& state, host::CollectionStorageRuntime& storage_runtime, bool& source_registered) {
  KeepaBindings& bindings = *state.bindings;
  // Resolved whether or not storage is enabled: a missing adapter is a start failure either way.
  const auto make_reconciler = bindings.keepa_collection_reconciler();
  const auto make_submitter = bindings.keepa_collection_submitter();
  const auto make_parser = bindings.keepa_collection_parser();
  const auto load_settings = bindings.load_settings();

  const auto& settings = storage_runtime.settings();
  if (!settings.enabled) return;
  auto outbox = storage_runtime.outbox();
  if (!outbox) throw RuntimeError(std::string(detail::OUTBOX_NOT_STARTED));

  auto parser = make_parser();
  const host::KeepaSettings keepa_settings = load_settings();
  auto reconciler = make_reconciler({.output_dir = keepa_settings.output_dir,
                                     .data_environment = settings.data_environment,
                                     .outbox = std::move(outbox)});
  storage_runtime.register_source(std::move(parser), std::move(reconciler));
  source_registered = true;
  state.collection_submitter = make_submitter(storage_runtime);
}

Task<void> run_lifespan(std::shared_ptr<State> state, host::CollectionStorageRuntime& storage_runtime,
                        std::function<Task<void>()> serve) {
  bool source_registered = false;
  state->collection_submitter = nullptr;
  state->ready = false;

  // Entry. No suspension point until the server's run, so no run interleaves with it.
  bool started = false;
  try {
    start_storage(*state, storage_runtime, source_registered);
    state->ready = true;
    started = true;
  } catch (const std::exception& error) {
    // The server runs on without Keepa storage; this line is what tells an operator why
    // every Keepa run is refused. Logged before the clean-up, which may fail in turn.
    // A storage error may name its connection string: its credentials never reach the log.
    detail::_logger()->warn("Keepa collection storage did not start, keepa_run is refused: {}: {}",
                            error_kind(error), mask_secrets(error.what()));
    state->collection_submitter = nullptr;
    detail::_cleanup_storage(storage_runtime, {.source_registered = source_registered});
  }

  if (!started) {
    // Nothing to undo at exit; the server's run ends as it ends.
    co_await serve();
    co_return;
  }

  std::exception_ptr server_error;
  try {
    co_await serve();
  } catch (...) {
    server_error = std::current_exception();
  }

  // Exit, however the server's run ended. An error of the clean-up leaves from here and
  // takes the place of the server's.
  state->collection_submitter = nullptr;
  state->ready = false;
  detail::_cleanup_storage(storage_runtime, {.source_registered = source_registered});
  if (server_error) std::rethrow_exception(server_error);
}

Task<Json> run_keepa(std::shared_ptr<State> state, KeepaRunArguments arguments) {
  const ToolErrorReply err = state->bindings->err();
  const KeepaRunImplementation keepa_run_impl = state->bindings->keepa_run_impl();

  std::optional<Json> refusal;
  try {
    check_ready(*state);
  } catch (const KeepaModuleNotReadyError& error) {
    refusal = err(error, {.tool = std::string(detail::KEEPA_RUN_TOOL_LABEL)});
  }
  if (refusal) co_return std::move(*refusal);

  // Read with the readiness, before the one suspension: the run keeps this submitter, of
  // this storage period, even when the scope's exit clears the field meanwhile.
  host::KeepaRunImplOptions options{
      .scenario = std::move(arguments.scenario),
      .params = std::move(arguments.params),
      .site = std::move(arguments.site),
      .export_format = std::move(arguments.export_format),
      .output_dir = std::nullopt,
      .job_id = std::move(arguments.job_id),
      .reserve_tokens = arguments.reserve_tokens,
      .force = arguments.force,
      .wait = arguments.wait,
      .session_id = std::move(arguments.session_id),
      .jwt = std::move(arguments.jwt),
      .collection_submitter = state->collection_submitter,
  };
  co_return co_await keepa_run_impl(std::move(options));
}

// The published tool: the arguments are checked when the call runs, as part of it.
Task<Json> call_run_tool(std::shared_ptr<State> state, Json arguments) {
  KeepaRunArguments run_arguments = detail::_run_arguments(arguments);
  co_return co_await run_keepa(std::move(state), std::move(run_arguments));
}

}  // namespace

KeepaToolHarbor::KeepaToolHarbor(std::shared_ptr<KeepaBindings> bindings)
    : state_(std::make_shared<State>()) {
  if (!bindings) throw ValueError("KeepaToolHarbor needs the host's bindings");
  state_->bindings = std::move(bindings);
  state_->collection_submitter = nullptr;
  state_->ready = false;
  run_tool_ = detail::_keepa_catalog_tool(host::McpTool{
      .name = "keepa_run",
      .call = [state = state_](Json arguments) { return call_run_tool(state, std::move(arguments)); },
  });
}

KeepaToolHarbor::~KeepaToolHarbor() = default;

void KeepaToolHarbor::register_tools(host::McpServer& mcp) {
  const KeepaTools tools = state_->bindings->keepa_tools();
  const std::initializer_list<const host::McpTool*> in_order = {
      &tools.keepa_spec_must_read, &tools.keepa_scenarios, &tools.keepa_quota_status, &run_tool_,
      &tools.keepa_job_status,     &tools.keepa_export};
  for (const host::McpTool* tool : in_order) mcp.tool()(*tool);
}

Task<void> KeepaToolHarbor::lifespan(host::CollectionStorageRuntime& storage_runtime,
                                     std::function<Task<void>()> serve) {
  return run_lifespan(state_, storage_runtime, std::move(serve));
}

Task<Json> KeepaToolHarbor::keepa_run(KeepaRunArguments arguments) {
  return run_keepa(state_, std::move(arguments));
}

void KeepaToolHarbor::require_ready() const { check_ready(*state_); }

bool KeepaToolHarbor::ready() const noexcept { return state_->ready; }

std::shared_ptr<host::KeepaCollectionSubmitter> KeepaToolHarbor::collection_submitter() const {
  return state_->collection_submitter;
}

}  // namespace tessaro::toolharbor
