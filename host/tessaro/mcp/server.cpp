/*
 * Keeps published tools in a vector in publication order. Registration goes through
 * ToolRegistration, which calls the private publish, and every lookup by name is a linear scan in
 * find. call, catalog_module and telemetry_dimensions each find the tool first, so an unknown name
 * raises LookupError before anything else is checked.
 */
#include "tessaro/mcp/server.h"

#include "tessaro/common/errors.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tessaro::host {

// Linear scan in attachment order; if two attributes share a name, the first attached is returned.
const ToolAttribute* McpTool::attribute(std::string_view attribute_name) const noexcept {
  for (const auto& [name, value] : attributes) {
    if (name == attribute_name) return &value;
  }
  return nullptr;
}

McpTool ToolRegistration::operator()(McpTool tool) const {
  // publish takes its own copy, so the tool handed back is still the caller's even though the
  // published one is moved into the list.
  server_->publish(tool);
  return tool;
}

void McpServer::publish(McpTool tool) {
  if (tool.name.empty() || !tool.call) throw ValueError("a tool needs a name and a call");
  const bool taken = std::any_of(tools_.begin(), tools_.end(),
                                 [&](const McpTool& published) { return published.name == tool.name; });
  if (taken) throw ValueError("tool already published: " + tool.name);
  tools_.push_back(std::move(tool));
}

std::vector<std::string> McpServer::tool_names() const {
  std::vector<std::string> names;
  names.reserve(tools_.size());
  for (const auto& tool : tools_) names.push_back(tool.name);
  return names;
}

const McpTool& McpServer::find(std::string_view tool_name) const {
  for (const auto& tool : tools_) {
    if (tool.name == tool_name) return tool;
  }
  throw LookupError("unknown tool: " + std::string(tool_name));
}

Task<Json> McpServer::call(std::string name, Json arguments) const {
  // A copy of the call: a tool published while this one runs may move the list.
  auto handler = find(name).call;
  // The name is resolved before the arguments are checked, so an unknown tool called with bad
  // arguments raises LookupError, not TypeError.
  if (!arguments.is_object()) throw TypeError("tool arguments must be a record");
  co_return co_await handler(std::move(arguments));
}

std::optional<std::string> McpServer::catalog_module(std::string_view tool_name) const {
  const auto* value = find(tool_name).attribute(CATALOG_MODULE_ATTRIBUTE);
  if (value == nullptr) return std::nullopt;
  if (const auto* module = std::get_if<std::string>(value)) return *module;
  throw TypeError("the catalog module of a tool must be a text");
}

Json McpServer::telemetry_dimensions(std::string_view tool_name, const Json& arguments) const {
  const auto* value = find(tool_name).attribute(TELEMETRY_DIMENSION_RESOLVER_ATTRIBUTE);
  if (value == nullptr) return nullptr;
  const auto* resolver = std::get_if<TelemetryDimensionResolver>(value);
  // An attribute holding text and a null function pointer are both rejected as not callable.
  if (resolver == nullptr || *resolver == nullptr)
    throw TypeError("the telemetry resolver of a tool must be callable");
  return (*resolver)(arguments);
}

}  // namespace tessaro::host
