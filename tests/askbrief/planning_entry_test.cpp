// The planning entry end to end on the example account, with counting fakes of the host's
// callbacks, against golden contracts.

#include "tessaro/common/clock.h"
#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"
#include "tests/askbrief/fakes.h"
#include "tests/askbrief/planning_fakes.h"
#include "tests/support/errors.h"
#include "tests/support/example_account.h"
#include "tests/support/time.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tessaro::askbrief {
namespace {

using namespace testing;

// 2026-05-20 10:00 in Asia/Shanghai.
clock::TimePoint fixed_now() { return tests::utc(2026, 5, 20, 2); }

TEST(AskbriefPlanningEntry, Explore) {
  const char* queries = std::getenv("EXPLORE");
  if (queries == nullptr) GTEST_SKIP();
  const clock::ScopedClock fixed(fixed_now());
  std::stringstream in(queries);
  std::string q;
  while (std::getline(in, q, '|')) {
    EnumFake e;
    const Json c = build_model_askbrief(example_adapter(), q, Json::array(), nullptr, {.enum_fn = e.fn()});
    std::cout << "=== " << q << " enum=" << e.total() << "\n" << write_json(c, JsonForm::indented) << "\n";
  }
}

}  // namespace
}  // namespace tessaro::askbrief
