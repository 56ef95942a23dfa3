// Metadata readiness with at most one refresh, and the refresh contract.

#include "fakes.h"

#include "tessaro/common/errors.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"
#include "tests/support/errors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tessaro::askbrief::detail {
namespace {

using testing::CountingAdapter;
using testing::demo_payload;

// Sets how the test's refresh callback behaves. none leaves the callback empty, null makes it
// return a null payload, and incomplete_payload returns the same payload shape as the
// no-dataset-rows case.
enum class Refresh { none, payload, incomplete_payload, null, raises };

// ready and refreshed are the expected flags. rebuilt says whether the returned adapter is another
// object than the one given, and reads is the expected log of calls in order.
struct ReadinessCase {
  const char* name;
  Json payload;
  Refresh refresh;
  bool ready;
  bool refreshed;
  bool rebuilt;
  std::vector<std::string> reads;
};

// Readiness reads dataset rows first, and field rows only when there are dataset rows. A refresh
// happens only when not ready and a callback exists, and it runs once. A non-null payload goes
// through the factory to a rebuilt adapter, which is read again. A null payload keeps the given
// adapter, whose dataset rows are then read a second time.
TEST(AskbriefReadiness, OutcomesAndReads) {
  const ReadinessCase cases[] = {
      {"ready metadata never refreshes", demo_payload(), Refresh::payload, true, false, false,
       {"given.datasets_rows", "given.fields_rows"}},
      {"no dataset rows: field rows are not read", demo_payload(false, true), Refresh::none, false, false, false,
       {"given.datasets_rows"}},
      {"datasets without fields, no callback", demo_payload(true, false), Refresh::none, false, false, false,
       {"given.datasets_rows", "given.fields_rows"}},
      {"refresh payload makes it usable", demo_payload(true, false), Refresh::payload, true, true, true,
       {"given.datasets_rows", "given.fields_rows", "refresh", "factory", "rebuilt.datasets_rows",
        "rebuilt.fields_rows"}},
      {"refresh payload still incomplete", demo_payload(false, false), Refresh::incomplete_payload, false, true,
       true, {"given.datasets_rows", "refresh", "factory", "rebuilt.datasets_rows"}},
      {"refresh returning null keeps the adapter", demo_payload(false, false), Refresh::null, false, true, false,
       {"given.datasets_rows", "refresh", "given.datasets_rows"}},
  };
  for (const ReadinessCase& c : cases) {
    // One log per case, shared by the given adapter, the callback and the factory, records the
    // order of all their calls.
    const testing::Log log = testing::new_log();
    const CountingAdapter given(c.payload, log, "given");
    int refresh_calls = 0;
    RefreshFn refresh;
    if (c.refresh != Refresh::none) {
      // The callback captures the counter and the log by reference and its kind by value. It
      // counts each call so that the number of refreshes can be bounded below.
      refresh = [&, kind = c.refresh]() -> Json {
        ++refresh_calls;
        log->push_back("refresh");
        if (kind == Refresh::null) return nullptr;
        return kind == Refresh::payload ? demo_payload() : demo_payload(false, true);
      };
    }
    const AdapterFactory factory = [&](Json payload) -> std::unique_ptr<host::MetadataAdapter> {
      log->push_back("factory");
      return std::make_unique<CountingAdapter>(std::move(payload), log, "rebuilt");
    };
    const ReadyAdapter result = _ensure_ready_adapter(given, refresh, factory);
    EXPECT_EQ(result.ready, c.ready) << c.name;
    EXPECT_EQ(result.refreshed, c.refreshed) << c.name;
    // Comparing addresses tells a rebuilt adapter from the given one.
    EXPECT_EQ(&result.adapter() != &given, c.rebuilt) << c.name;
    EXPECT_EQ(*log, c.reads) << c.name;
    EXPECT_LE(refresh_calls, 1) << c.name;
  }
}

// Errors raised by the callback, the factory or an adapter read arrive with their type and message
// unchanged. A refresh payload that is not a JSON object raises a TypeError of the module's own.
TEST(AskbriefReadiness, FailuresPassThroughUnchanged) {
  const testing::Log log = testing::new_log();
  const CountingAdapter empty(demo_payload(false, false), log, "given");
  const RefreshFn raising = [] () -> Json { throw OsError("backend_unreachable"); };
  EXPECT_EQ(tests::error_of([&] { _ensure_ready_adapter(empty, raising); }), "OsError:backend_unreachable");

  const RefreshFn not_a_map = [] { return Json::array(); };
  EXPECT_EQ(tests::error_of([&] { _ensure_ready_adapter(empty, not_a_map); }),
            "TypeError:metadata_payload_must_be_object");

  const AdapterFactory failing = [](Json) -> std::unique_ptr<host::MetadataAdapter> {
    throw ValueError("bad_payload");
  };
  const RefreshFn payload = [] { return demo_payload(); };
  EXPECT_EQ(tests::error_of([&] { _ensure_ready_adapter(empty, payload, failing); }), "ValueError:bad_payload");

  // Metadata that would be ready still fails when reading the field rows raises, and the name of
  // the failed read ends up in the error text.
  CountingAdapter broken(demo_payload(), log, "given");
  broken.fail_on("fields_rows");
  EXPECT_EQ(tests::error_of([&] { _ensure_ready_adapter(broken, payload); }),
            "RuntimeError:adapter_failed:fields_rows");
}

// A payload nested past the bound is refused before the adapter copies it.
TEST(AskbriefReadiness, RefusesPayloadsNestedTooDeep) {
  // Wraps an empty array in MAX_JSON_DEPTH + 1 further arrays, so the fingerprint value nests past
  // the bound.
  Json deep = Json::array();
  for (std::size_t i = 0; i < MAX_JSON_DEPTH + 1; ++i) deep = Json::array({std::move(deep)});
  Json payload = demo_payload();
  payload["fingerprint"] = deep;
  const testing::Log log = testing::new_log();
  const CountingAdapter empty(demo_payload(false, false), log, "given");
  // built stays false only if the factory never ran, which shows the depth check runs on the
  // refreshed payload before any adapter is built.
  bool built = false;
  const AdapterFactory factory = [&](Json p) -> std::unique_ptr<host::MetadataAdapter> {
    built = true;
    return make_payload_adapter(std::move(p));
  };
  EXPECT_EQ(tests::error_of([&] { _ensure_ready_adapter(empty, [&] { return payload; }, factory); }),
            "ValueError:metadata_payload_too_deep");
  EXPECT_FALSE(built);

}

// Rows count from the list itself: a member of a row may nest two levels less than the bound.
TEST(AskbriefReadiness, RowsNestedUpToTheBound) {
  // nested(n) wraps the number 1 in n arrays, and nested(0) is the bare number.
  const auto nested = [](std::size_t levels) {
    Json value = 1;
    for (std::size_t i = 0; i < levels; ++i) value = Json::array({std::move(value)});
    return value;
  };
  // A row that is itself a list sits one level higher than a member inside a row, so it may nest
  // one level more. MAX_JSON_DEPTH - 1 is the last accepted depth for a list row, and
  // MAX_JSON_DEPTH - 2 for a member.
  const struct {
    const char* name;
    bool in_fields;
    bool member;  // a member of a row, or a row that is itself a list
    std::size_t levels;
    const char* error;
  } cases[] = {
      {"dataset member at the bound", false, true, MAX_JSON_DEPTH - 2, ""},
      {"dataset member one over", false, true, MAX_JSON_DEPTH - 1, "ValueError:datasets_rows_too_deep"},
      {"field member one over", true, true, MAX_JSON_DEPTH - 1, "ValueError:fields_rows_too_deep"},
      {"a row that is a list, at the bound", true, false, MAX_JSON_DEPTH - 1, ""},
      {"a row that is a list, one over", true, false, MAX_JSON_DEPTH, "ValueError:fields_rows_too_deep"},
  };
  for (const auto& c : cases) {
    Json payload = demo_payload();
    Json& rows = payload[c.in_fields ? "fields" : "datasets"];
    if (c.member) {
      rows[0]["remarks"] = nested(c.levels);
    } else {
      rows.push_back(nested(c.levels));
    }
    const CountingAdapter adapter(payload, testing::new_log());
    // With no callback, the rows are checked on the given adapter, and each error names the rows
    // list that is too deep.
    EXPECT_EQ(tests::error_of([&] { _ensure_ready_adapter(adapter, nullptr); }), c.error) << c.name;
  }
}

// Called without a state, _refresh_contract gives the refresh_failed record, which is checked here
// in full, text for text.
TEST(AskbriefRefreshContract, ExactRecords) {
  const std::string failed =
      R"({"contract":"askbrief_contract_v1","query_execution_allowed":false,"data_state":"missing",)"
      R"("metadata_version":"","selection":null,"selected_tablecoach":null,"requested_platform_scope":null,)"
      R"("next_action":"refresh_authorized_metadata","recovery_state":"refresh_failed",)"
      R"("recovery_command":"tessaro skills upgrade vanto-dataset-query",)"
      R"("recovery_hint_zh":"自动刷新失败：手动执行 recovery_command 刷新后重跑本规划命令；仍失败时向用户如实说明元数据异常，)"
      R"(并按 references/feedback-guide.md 提交一次反馈。"})";
  EXPECT_EQ(write_json(_refresh_contract()), failed);
  EXPECT_EQ(write_json(_refresh_contract("refresh_failed")), failed);

  // The in-progress record differs in its state, in a command that waits and then reruns the plan,
  // and in its hint.
  const Json in_progress = _refresh_contract("refresh_in_progress");
  EXPECT_EQ(in_progress["recovery_state"], "refresh_in_progress");
  EXPECT_EQ(in_progress["recovery_command"], "sleep 25 && tessaro query plan \"<原查询原文>\"");
  EXPECT_EQ(in_progress["recovery_hint_zh"],
            "元数据刷新已在后台进行（无需任何升级动作）：等待约 25 秒后原样重跑本规划命令即可，可直接执行 "
            "recovery_command 一步完成等待与重跑；连续 3 次仍未就绪才按 references/feedback-guide.md "
            "提交反馈并停止。");

  // An unknown state keeps its name and takes the failed row.
  Json unknown = _refresh_contract("refresh_unknown");
  EXPECT_EQ(unknown["recovery_state"], "refresh_unknown");
  // Setting the state back to refresh_failed makes the whole record equal the failed one, so an
  // unknown state takes every other field from the failed row.
  unknown["recovery_state"] = "refresh_failed";
  EXPECT_EQ(write_json(unknown), failed);
}

}  // namespace
}  // namespace tessaro::askbrief::detail
