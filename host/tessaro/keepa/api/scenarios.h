#pragma once
// Stands in for the host's tessaro.keepa.api.scenarios: the telemetry dimensions of a Keepa
// run.

#include "tessaro/common/json.h"

namespace tessaro::host {

// {"scenario", "site"} of a "keepa_run" call, each the argument's text or null when it is
// absent or no text.
Json telemetry_dimensions(const Json& arguments);

}  // namespace tessaro::host
