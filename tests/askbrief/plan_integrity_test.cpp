// The stand-in of the host's plan integrity step: a no-op until a test replaces it.

#include "tessaro/common/errors.h"
#include "tessaro/query/services/planner/plan_integrity.h"
#include "tests/support/errors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tessaro::host::plan_integrity {
namespace {

TEST(AskbriefPlanIntegrity, ReplaceableInTests) {
  Json contract = {{"status", "planned"}};
  attach(contract);
  EXPECT_EQ(contract, Json({{"status", "planned"}}));
  {
    const ScopedAttachHook mark([](Json& c) { c["integrity"] = "outer"; });
    {
      const ScopedAttachHook fail([](Json&) { throw RuntimeError("integrity_check_failed"); });
      EXPECT_EQ(tests::error_of([&] { attach(contract); }), "RuntimeError:integrity_check_failed");
    }
    attach(contract);
    EXPECT_EQ(contract["integrity"], "outer");
  }
  contract.erase("integrity");
  attach(contract);
  EXPECT_EQ(contract, Json({{"status", "planned"}}));
}

}  // namespace
}  // namespace tessaro::host::plan_integrity
