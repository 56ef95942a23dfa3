# Stand-ins for the host services the upload client relies on: the backend auth client and
# base address, the MCP request-header context, and the remote error base with the reply
# message extractor.
tessaro_add_library(host_auth HOST SOURCES host/tessaro/auth/auth.cpp LIBS tessaro_common)
tessaro_add_library(host_mcp_context HOST SOURCES host/tessaro/mcp/context.cpp)
tessaro_add_library(host_shared_remote HOST SOURCES host/tessaro/shared/http.cpp LIBS tessaro_common)
