/*
 * Keeps, per thread, the canonically named headers of the tool request being served.
 * McpRequestScope swaps a new map in when built and restores the previous one when destroyed, so
 * scopes nest. get_mcp_request_headers returns a copy and counts each call.
 */
#include "tessaro/mcp/context.h"

#include <array>
#include <cctype>

namespace tessaro::host {
namespace {

thread_local McpHeaderMap current_headers;
thread_local std::size_t header_calls = 0;

// Names whose usual spelling is not one capital per dash-separated word.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> SPECIAL_NAMES{{
    {"x-mcp-api-key", "X-MCP-API-Key"},
    {"mcp-session-id", "Mcp-Session-Id"},
    {"www-authenticate", "WWW-Authenticate"},
    {"etag", "ETag"},
}};

}  // namespace

McpHeaderMap get_mcp_request_headers() {
  ++header_calls;
  return current_headers;
}

std::size_t mcp_request_header_calls() { return header_calls; }

std::string canonical_header_name(std::string_view name) {
  std::string lower;
  lower.reserve(name.size());
  for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (const auto& [from, to] : SPECIAL_NAMES) {
    if (lower == from) return std::string(to);
  }
  bool word_start = true;
  for (char& c : lower) {
    if (word_start) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Example: "content-type" raises the first character and the one after the dash, giving
    // "Content-Type"; a name without dashes only gets its first letter raised.
    word_start = c == '-';
  }
  return lower;
}

McpRequestScope::McpRequestScope(const ReceivedHeaders& headers)
    : previous_(std::move(current_headers)) {
  McpHeaderMap next;
  // Assignment rather than insertion makes a repeated name keep its last value, and names
  // differing only in case collapse to one entry.
  for (const auto& [name, value] : headers) next[canonical_header_name(name)] = value;
  current_headers = std::move(next);
}

McpRequestScope::~McpRequestScope() { current_headers = std::move(previous_); }

}  // namespace tessaro::host
