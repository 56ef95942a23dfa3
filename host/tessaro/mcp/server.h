#pragma once
// Stands in for the host's general MCP server: the tools it publishes, in order, with the
// catalog attributes its catalog and telemetry read, and calls of one tool by name.

#include "tessaro/common/json.h"
#include "tessaro/common/task.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessaro::host {

// What the host raises to end the process (its exit request, interrupt or cancellation of
// the server's run). Deliberately no std::exception, so that handlers of ordinary errors
// let it pass.
struct ProcessExitRequest {
  int status = 0;
};

// Computes the telemetry dimensions of one call of a tool from the call's arguments.
using TelemetryDimensionResolver = Json (*)(const Json& arguments);

// Names under which the catalog and telemetry look up a tool's attributes.
inline constexpr std::string_view CATALOG_MODULE_ATTRIBUTE = "__tessaro_catalog_module__";
inline constexpr std::string_view TELEMETRY_DIMENSION_RESOLVER_ATTRIBUTE =
    "__tessaro_telemetry_dimension_resolver__";

using ToolAttribute = std::variant<std::string, TelemetryDimensionResolver>;

// A callable published as an MCP tool under its own name. `call` takes the tool's
// arguments as one JSON record and yields the reply (null when the tool returns none).
struct McpTool {
  std::string name;
  std::function<Task<Json>(Json arguments)> call;
  // Named attributes, in the order they were attached.
  std::vector<std::pair<std::string, ToolAttribute>> attributes = {};

  // The attribute of that name, or null.
  [[nodiscard]] const ToolAttribute* attribute(std::string_view attribute_name) const noexcept;
};

class McpServer;

// What `McpServer::tool` returns: applied to a callable, it publishes it and hands it back.
class ToolRegistration {
 public:
  McpTool operator()(McpTool tool) const;

 private:
  friend class McpServer;
  explicit ToolRegistration(McpServer& server) noexcept : server_(&server) {}
  McpServer* server_;
};

class McpServer {
 public:
  McpServer() = default;
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // The registration operation. Publishing a second tool under a name already published
  // raises ValueError and leaves the first in place; a tool without a name or a call
  // raises ValueError.
  [[nodiscard]] ToolRegistration tool() noexcept { return ToolRegistration(*this); }

  [[nodiscard]] const std::vector<McpTool>& tools() const noexcept { return tools_; }
  [[nodiscard]] std::vector<std::string> tool_names() const;

  // Calls the published tool of that name with JSON arguments (a record). LookupError for
  // an unknown tool, TypeError when the arguments are no record; the tool's own errors
  // reach the caller unchanged.
  Task<Json> call(std::string name, Json arguments) const;

  // The catalog module a tool files under (its "__tessaro_catalog_module__"), if any.
  [[nodiscard]] std::optional<std::string> catalog_module(std::string_view tool_name) const;
  // The telemetry dimensions of a call of that tool, through its resolver; null when the
  // tool carries none.
  [[nodiscard]] Json telemetry_dimensions(std::string_view tool_name, const Json& arguments) const;

 private:
  friend class ToolRegistration;
  void publish(McpTool tool);
  [[nodiscard]] const McpTool& find(std::string_view tool_name) const;

  std::vector<McpTool> tools_;
};

}  // namespace tessaro::host
