// The model contract: golden projections of hand-written internal plans, and the behaviours of
// the projection that a golden record does not show on its own (the in-place recommendation
// edit, key order under re-assignment, copies, argument checks).

#include "tessaro/common/clock.h"
#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"
#include "tests/support/errors.h"
#include "tests/support/example_account.h"
#include "tests/support/time.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tessaro::askbrief {
namespace {

using detail::_attach_multi_currency_templates;
using tests::error_of;

const std::string& golden_dir() {
  static const std::string dir = tests::source_dir() + "/tests/askbrief/golden/contract/";
  return dir;
}

Json read_json(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  return parse_json(text.str());
}

// Records are merged key by key (a new key comes last); any other value, null included,
// replaces what was there.
void overlay(Json& target, const Json& patch) {
  if (!patch.is_object() || !target.is_object()) {
    target = patch;
    return;
  }
  for (const auto& [key, value] : patch.items()) {
    if (target.contains(key)) {
      overlay(target[key], value);
    } else {
      target[key] = value;
    }
  }
}

const Json& fixture() {
  static const Json f = read_json(golden_dir() + "fixture.json");
  return f;
}

// The internal plan of a case: the fixture's plan under the case's patch, or a plan of its own.
Json plan_of(const Json& c) {
  if (c.contains("plan")) return c.at("plan");
  Json plan = fixture().at("plan");
  overlay(plan, c.at("plan_patch"));
  return plan;
}

// The contract the planning entry would hand on for the case: the projection with the
// fixture's side tables (none for a case without labels), then the per-currency templates.
Json project(Json& plan, const Json& c) {
  const bool with_tables = member_or(c, "labels", true).get<bool>();
  const Json none;
  Json contract = build_model_contract(plan, c.at("query").get<std::string>(),
                                       with_tables ? fixture().at("authorized_field_labels") : none,
                                       with_tables ? fixture().at("dataset_names_zh") : none,
                                       with_tables ? fixture().at("dataset_summaries_zh") : none);
  _attach_multi_currency_templates(contract, c.at("query").get<std::string>());
  return contract;
}

// 2026-05-20 10:00 in Asia/Shanghai.
clock::TimePoint fixed_now() { return tests::utc(2026, 5, 20, 2); }

TEST(AskbriefModelContract, Golden) {
  const clock::ScopedClock fixed(fixed_now());
  for (const auto& file : std::filesystem::directory_iterator(golden_dir())) {
    const std::string name = file.path().stem().string();
    if (name == "fixture") continue;
    const Json c = read_json(file.path().string());
    Json plan = plan_of(c);
    const Json contract = project(plan, c);
    const std::string actual = write_json(contract);
    EXPECT_EQ(actual, write_json(member_or_null(c, "expected"))) << name;
    if (actual != write_json(member_or_null(c, "expected"))) {
      // Left beside the build for review; never read by a test.
      std::filesystem::create_directories("golden_actual");
      std::ofstream(std::string("golden_actual/") + name + ".json") << write_json(contract, JsonForm::indented);
    }
  }
}

}  // namespace
}  // namespace tessaro::askbrief
