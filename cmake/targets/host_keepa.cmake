# Stand-ins for the host services the Keepa tool runtime binds: the general MCP server, the
# Keepa tools and tool error reply, the Keepa settings, error base, telemetry dimensions
# and storage adapters.
tessaro_add_library(host_mcp_server HOST SOURCES host/tessaro/mcp/server.cpp LIBS tessaro_common)

tessaro_add_library(host_keepa HOST
  SOURCES
    host/tessaro/keepa/api/scenarios.cpp
    host/tessaro/keepa/config.cpp
    host/tessaro/keepa/domain/exceptions.cpp
    host/tessaro/keepa/harvestreader.cpp
    host/tessaro/mcp/tools/helpers.cpp
    host/tessaro/mcp/tools/keepa.cpp
  LIBS tessaro_common host_mcp_server host_collection_storage host_user_data
)
