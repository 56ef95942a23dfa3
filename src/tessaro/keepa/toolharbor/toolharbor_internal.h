#pragma once
// Private to the Keepa tool runtime and its tests.

#include "tessaro/keepa/toolharbor/toolharbor.h"

#include <memory>
#include <string_view>

namespace spdlog {
class logger;
}

namespace tessaro::toolharbor::detail {

inline constexpr std::string_view LOGGER_NAME = "tessaro.keepa.toolharbor";
// The name the Keepa adapters give the collection source.
inline constexpr std::string_view KEEPA_SOURCE_NAME = "keepa";
// The label of a refused run in its error reply.
inline constexpr std::string_view KEEPA_RUN_TOOL_LABEL = "MCP → keepa_run(...)（Keepa）";
inline constexpr std::string_view OUTBOX_NOT_STARTED = "共享数据沉淀 Outbox 尚未启动";
inline constexpr std::string_view KEEPA_CATALOG_MODULE = "keepa";

std::shared_ptr<spdlog::logger> _logger();

// Attaches the Keepa catalog attributes to `fn` ("__tessaro_catalog_module__" "keepa",
// then "__tessaro_telemetry_dimension_resolver__" `telemetry_dimensions`), replacing
// attributes of those names, and returns it.
host::McpTool _keepa_catalog_tool(host::McpTool fn);

// Named arguments of `_cleanup_storage`.
struct CleanupStorageOptions {
  bool source_registered;
};

// Unregisters the "keepa" source when it was registered; its errors propagate.
void _cleanup_storage(host::CollectionStorageRuntime& storage_runtime, const CleanupStorageOptions& options);

// The run's parameters from the tool's JSON arguments. TypeError for arguments that are no
// record, an unknown or missing argument, and a value of the wrong kind (naming the
// argument and the kind it must be); ValueError for text that is not UTF-8. A fractional
// `reserve_tokens` is truncated; `force` and `wait` take the truth value of what is passed;
// `params` is taken as it is.
KeepaRunArguments _run_arguments(const Json& arguments);

}  // namespace tessaro::toolharbor::detail
