#pragma once
// Stands in for the host's tessaro.mcp.tools.helpers: the error reply of a tool.

#include "tessaro/common/json.h"

#include <exception>
#include <string>

namespace tessaro::host {

// Named arguments of `_err`.
struct ErrOptions {
  // The label of the tool call that failed, as the agent sees it.
  std::string tool;
};

// The reply of a tool call that failed: {"ok": false, "tool": <label>, "error": <record>}.
// The record is a Keepa error's public record (`to_dict`); for any other error it is
// {"code": <its code, or "INTERNAL_ERROR" when it has none>, "message": <its text>}.
Json _err(const std::exception& error, const ErrOptions& options);

}  // namespace tessaro::host
