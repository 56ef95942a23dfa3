#pragma once
// Stand-in for the host's tessaro.shared.http: extract_error_message, the error text a
// backend reply carries.

#include "tessaro/common/json.h"

#include <string>

namespace tessaro::host {

// The first non-blank text among the reply's "message", "msg", "errmsg" and "error" (or the
// "message" text inside an "error" record); empty when the reply carries none.
std::string extract_error_message(const Json& payload);

}  // namespace tessaro::host
