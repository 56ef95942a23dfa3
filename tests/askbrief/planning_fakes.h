#pragma once
// Counting fakes of the planning entry's callbacks: the example account's enumeration, a
// refresh, and the host's integrity step, each logging its calls and able to fail.

#include "tessaro/common/errors.h"
#include "tessaro/common/json.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/metadata_adapter.h"
#include "tessaro/query/services/planner/plan_integrity.h"
#include "tests/support/example_account.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tessaro::askbrief::testing {

inline Json read_json_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw OsError("cannot_read:" + path);
  std::stringstream text;
  text << in.rdbuf();
  return parse_json(text.str());
}

inline const Json& example_payload() {
  static const Json payload = host::read_metadata_payload(tests::example_account_path());
  return payload;
}

inline const host::PayloadMetadataAdapter& example_adapter() {
  static const host::PayloadMetadataAdapter adapter(example_payload());
  return adapter;
}

inline const Json& example_permission_values() {
  static const Json values = read_json_file(tests::example_permission_values_path());
  return values;
}

// The example account's enumeration: the values of permission_values.json for the table
// identifier (as its JSON text) and field, or an empty list. Every call is logged as
// "<table>/<field>/<limit>"; `override_platform` replaces what the platform enumeration
// returns, and `fail_on` makes the calls of one field raise.
struct EnumFake {
  struct State {
    std::vector<std::string> calls;
    std::optional<Json> platform_result;
    std::string fail_on;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  EnumFn fn() const {
    return [state = state](const Json& table_id, const std::string& field, int limit) -> Json {
      state->calls.push_back(write_json(table_id) + "/" + field + "/" + std::to_string(limit));
      if (field == state->fail_on) throw RuntimeError("enumeration_unavailable");
      if (field == "platform_name" && state->platform_result) return *state->platform_result;
      const Json& all = example_permission_values();
      const std::string key = table_id.is_string() ? table_id.get<std::string>() : write_json(table_id);
      if (!all.contains(key) || !all.at(key).contains(field)) return Json::array();
      return all.at(key).at(field);
    };
  }
  int count(std::string_view field) const {
    int n = 0;
    for (const std::string& call : state->calls)
      n += call.find("/" + std::string(field) + "/") != std::string::npos;
    return n;
  }
  int total() const { return static_cast<int>(state->calls.size()); }
};

// A refresh that returns `payload` (null: nothing new), or raises when `fails`.
struct RefreshFake {
  struct State {
    int calls = 0;
    Json payload;
    bool fails = false;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  RefreshFn fn() const {
    return [state = state]() -> Json {
      ++state->calls;
      if (state->fails) throw RuntimeError("refresh_failed_upstream");
      return state->payload;
    };
  }
  int calls() const { return state->calls; }
};

// Replaces the host's integrity step while it lives: counts the contracts it is handed and
// runs `extra` on each.
class IntegrityFake {
 public:
  explicit IntegrityFake(std::function<void(Json&)> extra = nullptr)
      : state_(std::make_shared<State>()), hook_([state = state_, extra = std::move(extra)](Json& contract) {
          ++state->calls;
          if (extra) extra(contract);
        }) {}
  int calls() const { return state_->calls; }

 private:
  struct State {
    int calls = 0;
  };
  std::shared_ptr<State> state_;
  host::plan_integrity::ScopedAttachHook hook_;
};

}  // namespace tessaro::askbrief::testing
