/*
 * Fakes the Keepa tools. Each plain tool's call forwards to answer, which records the name and
 * arguments and echoes them back. _keepa_run_impl records its options, may suspend on a gate, then
 * raises the chosen error or returns the chosen or default reply.
 */
#include "tessaro/mcp/tools/keepa.h"

#include <nlohmann/json.hpp>

namespace tessaro::host {

McpTool KeepaToolModule::plain_tool(std::string name) {
  McpTool tool{.name = name, .call = nullptr};
  // The lambda captures this, so the module must outlive every call of the tool; the name is
  // captured by value.
  tool.call = [this, name = std::move(name)](Json arguments) { return answer(name, std::move(arguments)); };
  return tool;
}

McpTool KeepaToolModule::keepa_spec_must_read() { return plain_tool("keepa_spec_must_read"); }
McpTool KeepaToolModule::keepa_scenarios() { return plain_tool("keepa_scenarios"); }
McpTool KeepaToolModule::keepa_quota_status() { return plain_tool("keepa_quota_status"); }
McpTool KeepaToolModule::keepa_job_status() { return plain_tool("keepa_job_status"); }
McpTool KeepaToolModule::keepa_export() { return plain_tool("keepa_export"); }

Task<Json> KeepaToolModule::answer(std::string tool, Json arguments) {
  calls_.push_back({tool, arguments});
  Json reply = Json::object();
  reply["tool"] = std::move(tool);
  reply["arguments"] = std::move(arguments);
  co_return reply;
}

Task<Json> KeepaToolModule::_keepa_run_impl(KeepaRunImplOptions options) {
  runs_.push_back(options);
  if (gate_ != nullptr) co_await *gate_;
  // Counted before the chosen error is raised, so a failing run still counts as finished; a chosen
  // error takes precedence over a chosen reply.
  ++finished_runs_;
  if (error_) std::rethrow_exception(error_);
  if (reply_) co_return *reply_;
  Json reply = Json::object();
  reply["ok"] = true;
  reply["scenario"] = options.scenario;
  co_return reply;
}

}  // namespace tessaro::host
