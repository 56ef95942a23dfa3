# Stand-ins for the host services the upload client relies on: the backend auth client and
# base address, the MCP request-header context, and the remote error base with the reply
# message extractor.
add_library(host_auth STATIC host/tessaro/auth/auth.cpp)
target_include_directories(host_auth PUBLIC ${PROJECT_SOURCE_DIR}/host)
target_link_libraries(host_auth PUBLIC tessaro_common)

add_library(host_mcp_context STATIC host/tessaro/mcp/context.cpp)
target_include_directories(host_mcp_context PUBLIC ${PROJECT_SOURCE_DIR}/host)

add_library(host_shared_remote STATIC host/tessaro/shared/http.cpp)
target_include_directories(host_shared_remote PUBLIC ${PROJECT_SOURCE_DIR}/host)
target_link_libraries(host_shared_remote PUBLIC tessaro_common)
target_precompile_headers(host_shared_remote PRIVATE <nlohmann/json.hpp>)
