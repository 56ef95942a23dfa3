#pragma once
// The Keepa tool runtime inside the host's MCP server: publishes the six Keepa tools, keeps
// the Keepa collection-storage source registered with the host's storage runtime for the
// server's lifetime, and refuses new Keepa runs with a public not-ready error while storage
// is not ready. Everything it calls belongs to the host and is resolved late, through
// `KeepaBindings`, at the moment it is needed.
//
// Entry, exit and runs are coroutines on the server's one event loop: no thread is started
// and no lock is held.

#include "tessaro/common/json.h"
#include "tessaro/common/task.h"
#include "tessaro/keepa/config.h"
#include "tessaro/keepa/domain/exceptions.h"
#include "tessaro/keepa/harvestlink.h"
#include "tessaro/keepa/harvestreader.h"
#include "tessaro/mcp/server.h"
#include "tessaro/mcp/tools/helpers.h"
#include "tessaro/mcp/tools/keepa.h"
#include "tessaro/shared/collection_storage/runtime.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro::toolharbor {

// Raised by `require_ready` while the runtime is not ready; a run turns it into the tool's
// error reply.
class KeepaModuleNotReadyError : public host::KeepaError {
 public:
  static constexpr std::string_view CODE = "KEEPA_MODULE_NOT_READY";
  static constexpr std::string_view MESSAGE = "Keepa 采集模块尚未就绪，请检查通用 MCP 启动状态";

  KeepaModuleNotReadyError();
  [[nodiscard]] std::string_view kind() const noexcept override { return "KeepaModuleNotReadyError"; }

  // The public error record: {"code", "message", "module": "keepa"}, in this order.
  [[nodiscard]] Json to_dict() const override;
};

// The ten parameters of "keepa_run", with their defaults.
struct KeepaRunArguments {
  std::string scenario;
  Json params = nullptr;  // passed on as it is
  std::string site = "US";
  std::string export_format = "xls";
  std::optional<std::string> job_id = std::nullopt;
  std::optional<std::int64_t> reserve_tokens = std::nullopt;
  bool force = false;
  bool wait = false;
  std::optional<std::string> session_id = std::nullopt;
  std::optional<std::string> jwt = std::nullopt;
};

// The five plain tools of the Keepa tool set, published as they are.
struct KeepaTools {
  host::McpTool keepa_spec_must_read;
  host::McpTool keepa_scenarios;
  host::McpTool keepa_quota_status;
  host::McpTool keepa_job_status;
  host::McpTool keepa_export;
};

using KeepaCollectionReconcilerConstructor =
    std::function<std::shared_ptr<host::KeepaCollectionReconciler>(host::KeepaCollectionReconcilerOptions)>;
using KeepaCollectionSubmitterConstructor =
    std::function<std::shared_ptr<host::KeepaCollectionSubmitter>(host::CollectionStorageRuntime&)>;
using KeepaCollectionParserConstructor = std::function<std::shared_ptr<host::KeepaCollectionParser>()>;
using KeepaSettingsLoader = std::function<host::KeepaSettings()>;
using ToolErrorReply = std::function<Json(const std::exception& error, const host::ErrOptions& options)>;
using KeepaRunImplementation = std::function<Task<Json>(host::KeepaRunImplOptions options)>;

// How the runtime finds the host's components. Each method is called at the moment named on
// it, every time, so a component that is missing at one moment may be there at the next;
// one that cannot be found raises whatever the host raises for that. The constructors
// return the object they built, or raise.
class KeepaBindings {
 public:
  virtual ~KeepaBindings() = default;

  // tessaro.mcp.tools.keepa, the five plain tools: at `register_tools`.
  virtual KeepaTools keepa_tools() = 0;
  // At each scope entry, in this order: tessaro.keepa.harvestlink (reconciler, then
  // submitter), tessaro.keepa.harvestreader (parser), tessaro.keepa.config (settings).
  virtual KeepaCollectionReconcilerConstructor keepa_collection_reconciler() = 0;
  virtual KeepaCollectionSubmitterConstructor keepa_collection_submitter() = 0;
  virtual KeepaCollectionParserConstructor keepa_collection_parser() = 0;
  virtual KeepaSettingsLoader load_settings() = 0;
  // At each "keepa_run" call, in this order: tessaro.mcp.tools.helpers `_err`, then
  // tessaro.mcp.tools.keepa `_keepa_run_impl`.
  virtual ToolErrorReply err() = 0;
  virtual KeepaRunImplementation keepa_run_impl() = 0;
};

// The state of one Keepa tool set inside one MCP server. The tools it publishes share that
// state, so they stay valid after this object is gone.
class KeepaToolHarbor {
 public:
  // Created not ready, without a submitter. ValueError without bindings.
  explicit KeepaToolHarbor(std::shared_ptr<KeepaBindings> bindings);
  ~KeepaToolHarbor();
  KeepaToolHarbor(const KeepaToolHarbor&) = delete;
  KeepaToolHarbor& operator=(const KeepaToolHarbor&) = delete;

  // Publishes "keepa_spec_must_read", "keepa_scenarios", "keepa_quota_status",
  // "keepa_run" (bound to this runtime, with the Keepa catalog attributes),
  // "keepa_job_status" and "keepa_export", in this order. Nothing is caught: a failure
  // stops the publication and the tools already published stay.
  void register_tools(host::McpServer& mcp);

  // The scope of one server run: enters, awaits `serve` (the server's run), exits.
  // Entry registers the Keepa source and creates the submitter when storage is enabled,
  // then makes the runtime ready. A storage start failure is logged as a warning and
  // otherwise swallowed: the server runs, Keepa runs are refused. A request to end the
  // process is never caught. Exit, after a successful entry and however the server's run
  // ended: clears the submitter, drops readiness, unregisters the source; the server's
  // error continues afterwards unless an error of the unregistration takes its place.
  // The storage runtime must outlive the scope and every submitter built on it.
  Task<void> lifespan(host::CollectionStorageRuntime& storage_runtime, std::function<Task<void>()> serve);

  // One Keepa run: refused with the `_err` reply of KeepaModuleNotReadyError while not
  // ready, else the reply of the run implementation (null when it returns null), which gets
  // the submitter of the moment of the readiness check and keeps it while it runs.
  Task<Json> keepa_run(KeepaRunArguments arguments);

  // KeepaModuleNotReadyError unless ready.
  void require_ready() const;

  [[nodiscard]] bool ready() const noexcept;
  [[nodiscard]] std::shared_ptr<host::KeepaCollectionSubmitter> collection_submitter() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  host::McpTool run_tool_;
};

}  // namespace tessaro::toolharbor
