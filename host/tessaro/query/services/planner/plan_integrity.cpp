/*
 * Keeps a process-wide list of test hooks used as a stack. attach calls only the most recent hook
 * and does nothing when none is installed. Each ScopedAttachHook erases its own entry by id, so
 * hooks may end out of order.
 */
#include "tessaro/query/services/planner/plan_integrity.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tessaro::host::plan_integrity {

namespace {

struct Hook {
  std::size_t id;
  AttachFn fn;
};

std::vector<Hook>& hooks() {
  static std::vector<Hook> list;
  return list;
}

}  // namespace

void attach(Json& contract) {
  const std::vector<Hook>& list = hooks();
  if (!list.empty()) list.back().fn(contract);
}

ScopedAttachHook::ScopedAttachHook(AttachFn hook) {
  static std::size_t next_id = 0;
  id_ = ++next_id;
  hooks().push_back({id_, std::move(hook)});
}

ScopedAttachHook::~ScopedAttachHook() {
  std::vector<Hook>& list = hooks();
  list.erase(std::remove_if(list.begin(), list.end(), [&](const Hook& h) { return h.id == id_; }), list.end());
}

}  // namespace tessaro::host::plan_integrity
