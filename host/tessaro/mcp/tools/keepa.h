#pragma once
// Stands in for the host's tessaro.mcp.tools.keepa: the five plain Keepa tools and the run
// implementation, as fakes that record their calls. A test may hold runs on an event and
// choose what they answer.

#include "tessaro/common/json.h"
#include "tessaro/common/task.h"
#include "tessaro/keepa/harvestlink.h"
#include "tessaro/mcp/server.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaro::host {

// Named arguments of `_keepa_run_impl`, in the order a run passes them.
struct KeepaRunImplOptions {
  std::string scenario;
  Json params = nullptr;
  std::string site;
  std::string export_format;
  std::optional<std::string> output_dir;
  std::optional<std::string> job_id;
  std::optional<std::int64_t> reserve_tokens;
  bool force = false;
  bool wait = false;
  std::optional<std::string> session_id;
  std::optional<std::string> jwt;
  std::shared_ptr<KeepaCollectionSubmitter> collection_submitter;
};

struct KeepaToolCall {
  std::string tool;
  Json arguments;
};

class KeepaToolModule {
 public:
  KeepaToolModule() = default;
  KeepaToolModule(const KeepaToolModule&) = delete;
  KeepaToolModule& operator=(const KeepaToolModule&) = delete;

  // The plain tools, each named as its function. A call is recorded and answered with
  // {"tool": <name>, "arguments": <arguments>}. The module must outlive the tools' calls.
  [[nodiscard]] McpTool keepa_spec_must_read();
  [[nodiscard]] McpTool keepa_scenarios();
  [[nodiscard]] McpTool keepa_quota_status();
  [[nodiscard]] McpTool keepa_job_status();
  [[nodiscard]] McpTool keepa_export();

  // Records the run's arguments, waits for the gate when one is set, then answers with the
  // chosen reply ({"ok": true, "scenario": <scenario>} unless another was chosen) or raises
  // the chosen error. The module and the gate must outlive the run.
  Task<Json> _keepa_run_impl(KeepaRunImplOptions options);

  void hold_runs_on(ManualEvent* gate) noexcept { gate_ = gate; }
  void answer_runs_with(Json reply) { reply_ = std::move(reply); }
  void fail_runs_with(std::exception_ptr error) noexcept { error_ = std::move(error); }

  [[nodiscard]] const std::vector<KeepaToolCall>& calls() const noexcept { return calls_; }
  [[nodiscard]] const std::vector<KeepaRunImplOptions>& runs() const noexcept { return runs_; }
  [[nodiscard]] std::size_t finished_runs() const noexcept { return finished_runs_; }

 private:
  McpTool plain_tool(std::string name);
  Task<Json> answer(std::string tool, Json arguments);

  std::vector<KeepaToolCall> calls_;
  std::vector<KeepaRunImplOptions> runs_;
  std::size_t finished_runs_ = 0;
  ManualEvent* gate_ = nullptr;
  std::optional<Json> reply_;
  std::exception_ptr error_;
};

}  // namespace tessaro::host
