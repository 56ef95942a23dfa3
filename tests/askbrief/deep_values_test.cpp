// Values from outside nested far past what any record needs: every planning entry refuses
// them by name before anything copies, compares or writes them, all of which recurse. The
// calls run on a small stack, where such a recursion would crash the test.

#include "tessaro/common/errors.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/metadata_adapter.h"
#include "tests/askbrief/planning_fakes.h"
#include "tests/support/errors.h"
#include "tests/support/json.h"
#include "tests/support/small_stack.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace tessaro::askbrief {
namespace {

using testing::example_adapter;
using testing::example_payload;
using tests::error_of;
using tests::nested_lists;
using tests::run_on_small_stack;

// Far deeper than a 1 MiB stack survives when walked recursively.
constexpr std::size_t DEPTH = 100'000;

Json deep_member() {
  Json record = Json::object();
  record["notes"] = nested_lists(DEPTH);
  return record;
}

// The example account whose fingerprint is nested DEPTH levels, as a host may build it in
// memory.
const host::PayloadMetadataAdapter& deep_fingerprint_adapter() {
  static const host::PayloadMetadataAdapter adapter = [] {
    Json payload = example_payload();
    payload["fingerprint"] = nested_lists(DEPTH);
    return host::PayloadMetadataAdapter(std::move(payload));
  }();
  return adapter;
}

TEST(AskbriefDeepValues, RefusedByNameBeforeAnyCopy) {
  const std::string sales = "上个月各店铺的销售额";
  const struct {
    const char* name;
    std::function<void()> call;
    const char* error;
  } cases[] = {
      {"model entry, rules",
       [&] {
         build_model_askbrief(example_adapter(), sales, Json::array(), nullptr, {.rules = deep_member()});
       },
       "ValueError:rules_too_deep"},
      {"model entry, requested fields",
       [&] { build_model_askbrief(example_adapter(), sales, nested_lists(DEPTH)); },
       "ValueError:requested_fields_too_deep"},
      {"model entry, platform values",
       [&] { build_model_askbrief(example_adapter(), sales, Json::array(), nested_lists(DEPTH)); },
       "ValueError:authorized_platform_values_too_deep"},
      {"plan, rules",
       [&] { build_askbrief(example_adapter(), sales, Json::array(), nullptr, {.rules = deep_member()}); },
       "ValueError:rules_too_deep"},
      // The field guidance of the chosen dataset reads the fingerprint first...
      {"model entry, fingerprint", [&] { build_model_askbrief(deep_fingerprint_adapter(), sales); },
       "ValueError:fingerprint_too_deep"},
      // ...and without a chosen dataset the plan itself does.
      {"plan, fingerprint, no dataset", [&] { build_askbrief(deep_fingerprint_adapter(), ""); },
       "ValueError:metadata_fingerprint_too_deep"},
      {"projection, internal plan",
       [&] {
         Json internal = deep_member();
         build_model_contract(internal, sales);
       },
       "ValueError:internal_too_deep"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { run_on_small_stack(c.call); }), c.error) << c.name;
  }
}

}  // namespace
}  // namespace tessaro::askbrief
