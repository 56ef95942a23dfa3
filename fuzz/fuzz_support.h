#pragma once
// What every fuzz program checks besides "no crash": errors that leave a public call are the
// project's own kinds, and properties that must hold on every input.

#include "tessaro/common/errors.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <utility>

namespace tessaro::fuzz {

// A broken property is a finding: report it and stop, so libFuzzer keeps the input.
[[noreturn]] inline void fail(std::string_view what) {
  std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void check(bool holds, std::string_view what) {
  if (!holds) fail(what);
}

// Runs `step`. Returns true when it ended normally, false when it raised one of the
// project's error kinds (an expected answer to bad input). Any other exception is a finding.
template <class Step>
bool completes(Step&& step) {
  try {
    std::forward<Step>(step)();
    return true;
  } catch (const tessaro::Error&) {
    return false;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "foreign exception: %s\n", e.what());
    std::abort();
  } catch (...) {
    fail("exception of no known type");
  }
}

}  // namespace tessaro::fuzz
