#pragma once
// Stand-in for the host's tessaro.mcp.context: the headers of the MCP tool request being served.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaro::host {

using McpHeaderMap = std::map<std::string, std::string>;
// Headers as a transport delivers them: in order, in any case, possibly repeated.
using ReceivedHeaders = std::vector<std::pair<std::string, std::string>>;

// The headers of the tool request this thread is serving, with names in canonical case
// ("Authorization", "X-MCP-API-Key"); empty outside a request.
McpHeaderMap get_mcp_request_headers();

// Calls of get_mcp_request_headers made so far on this thread.
std::size_t mcp_request_header_calls();

// "x-mcp-api-key" -> "X-MCP-API-Key", "content-type" -> "Content-Type": the spelling callers
// look names up by, whatever case the transport delivered (HTTP/2 lower-cases every name).
std::string canonical_header_name(std::string_view name);

// One tool request served on this thread: its headers, as received, are what
// get_mcp_request_headers returns until the scope ends. A name that comes twice keeps its
// last value.
class McpRequestScope {
 public:
  explicit McpRequestScope(const ReceivedHeaders& headers);
  ~McpRequestScope();
  McpRequestScope(const McpRequestScope&) = delete;
  McpRequestScope& operator=(const McpRequestScope&) = delete;

 private:
  McpHeaderMap previous_;
};

}  // namespace tessaro::host
