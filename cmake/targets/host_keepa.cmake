# Stand-ins for the host services the Keepa tool runtime binds: the general MCP server, the
# Keepa tools and tool error reply, the Keepa settings, error base, telemetry dimensions
# and storage adapters.
add_library(host_mcp_server STATIC host/tessaro/mcp/server.cpp)
target_include_directories(host_mcp_server PUBLIC ${PROJECT_SOURCE_DIR}/host)
target_link_libraries(host_mcp_server PUBLIC tessaro_common)

add_library(host_keepa STATIC
  host/tessaro/keepa/api/scenarios.cpp
  host/tessaro/keepa/config.cpp
  host/tessaro/keepa/domain/exceptions.cpp
  host/tessaro/keepa/harvestreader.cpp
  host/tessaro/mcp/tools/helpers.cpp
  host/tessaro/mcp/tools/keepa.cpp
)
target_include_directories(host_keepa PUBLIC ${PROJECT_SOURCE_DIR}/host)
target_link_libraries(host_keepa PUBLIC tessaro_common host_mcp_server host_collection_storage)
target_precompile_headers(host_keepa PRIVATE <nlohmann/json.hpp>)
