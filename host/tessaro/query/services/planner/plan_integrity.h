#pragma once
// Stands in for the host's plan integrity step (tessaro.query.services.planner.plan_integrity).
//
// The host completes every planned dataset contract in place before it reaches the agent
// (its own integrity marks and checks) and raises when the contract fails them. The stand-in
// adds nothing; tests replace it to see what it is handed or to make it fail.

#include "tessaro/common/json.h"

#include <cstddef>
#include <functional>

namespace tessaro::host::plan_integrity {

using AttachFn = std::function<void(Json& contract)>;

// Completes `contract` in place; errors of the step pass to the caller. Safe from several
// threads at once while no replacement is being made or ended.
void attach(Json& contract);

// For tests: while it lives, `attach` calls `hook` instead. Replacements nest; the latest
// wins. Not for concurrent use.
class ScopedAttachHook {
 public:
  explicit ScopedAttachHook(AttachFn hook);
  ~ScopedAttachHook();
  ScopedAttachHook(const ScopedAttachHook&) = delete;
  ScopedAttachHook& operator=(const ScopedAttachHook&) = delete;

 private:
  std::size_t id_;
};

}  // namespace tessaro::host::plan_integrity
