#pragma once
// Error texts for assertions: what a call raised, as one comparable text.

#include "tessaro/common/errors.h"

#include <string>

namespace tessaro::tests {

// "<kind>:<message>" of the tessaro::Error a call raised ("ValueError:query_too_long"), or ""
// when it raised nothing. Other exceptions pass through and fail the test.
template <typename F>
std::string error_of(F&& call) {
  try {
    call();
  } catch (const Error& error) {
    return std::string(error.kind()) + ":" + error.what();
  }
  return "";
}

}  // namespace tessaro::tests
