// The guidance record end to end: argument checks, statuses, both output modes, the byte cap,
// and reviewed guidance of the example account.
#include "tessaro/common/errors.h"
#include "tessaro/common/json.h"
#include "tessaro/common/record.h"
#include "tessaro/query/services/planner/metadata_adapter.h"
#include "tessaro/query/services/planner/tablecoach/tablecoach.h"
#include "tests/support/example_account.h"
#include "tests/support/json.h"
#include "tests/support/small_stack.h"
#include "tests/tablecoach/fake_adapter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaro::tablecoach {
namespace {

using tests::error_of;
using tests::RecordingAdapter;

// Parses inline JSON text; used for small arrays and the hand-written account.
Json J(const char* text) { return Json::parse(text); }

// The example account is read once and shared; tests that change it work on a copy.
const Json& account_payload() {
  static const Json payload = host::read_metadata_payload(tests::example_account_path());
  return payload;
}

std::string repeat(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Each case pairs bad options with the exact "kind:message"; the RecordingAdapter must show no
// read, so every argument check runs before the adapter is touched.
TEST(BuildGuidance, ArgumentChecksComeBeforeAnyRead) {
  struct Case {
    BuildGuidanceOptions options;
    std::string error;
  };
  // Limits must be positive integers: zero, negatives, booleans, floats, strings and null all give
  // this error.
  const std::string limit = "ValueError:invalid_output_limit";
  const Case cases[] = {
      {{.query = 5}, "TypeError:query_must_be_string"},
      {{.query = nullptr}, "TypeError:query_must_be_string"},
      {{.query = repeat("销", 4097)}, "ValueError:query_too_long"},
      {{.output_mode = "Contract"}, "ValueError:unsupported_output_mode"},
      {{.output_mode = "FULL"}, "ValueError:unsupported_output_mode"},
      // the mode is checked before the limits
      {{.output_mode = "", .max_dimensions = 0}, "ValueError:unsupported_output_mode"},
      {{.max_dimensions = 0}, limit},
      {{.max_metrics = -1}, limit},
      {{.max_components = true}, limit},  // a boolean is no integer
      {{.max_dimensions = 1.0}, limit},
      {{.max_metrics = "8"}, limit},
      {{.max_components = nullptr}, limit},
      // text that is not UTF-8 is refused where it enters
      {{.query = "\xff\xfe"}, "ValueError:invalid_utf8"},
  };
  // A fresh adapter per case keeps calls() limited to that case.
  for (const auto& c : cases) {
    const RecordingAdapter adapter(account_payload());
    EXPECT_EQ(error_of([&] { build_guidance(adapter, "ds_sales_daily", c.options); }), c.error) << c.error;
    EXPECT_TRUE(adapter.calls().empty()) << c.error;
  }
  // The limits themselves: a request of exactly 4096 characters and limits of 1 pass.
  const RecordingAdapter adapter(account_payload());
  // The query limit counts characters, not bytes: 4096 three-byte characters (12288 bytes) pass
  // where 4097 fail.
  const Json guidance = build_guidance(
      adapter, "ds_sales_daily",
      {.query = repeat("销", 4096), .max_dimensions = 1, .max_metrics = 1, .max_components = 1});
  EXPECT_EQ(guidance.at("field_guidance").at("dimensions").size(), 1u);
  // A successful call reads datasets, fields, select columns and fingerprint once each, in that
  // order.
  EXPECT_EQ(adapter.calls(),
            (std::vector<std::string>{"datasets_rows", "fields_rows", "select_columns_rows", "fingerprint"}));
}

// The alias is checked first: an unknown or blank alias raises its own error even when the
// requested fields are also invalid.
TEST(BuildGuidance, DatasetErrorsComeBeforeRequestedFieldErrors) {
  const host::PayloadMetadataAdapter adapter(account_payload());
  struct Case {
    const char* alias;
    Json requested;
    std::string error;
  };
  const Case cases[] = {
      {"ds_unknown", "not a list", "LookupError:dataset_not_found_in_current_scope"},
      {"  ", J("[1]"), "ValueError:lookup_value_required"},
      {"ds_sales_daily", "not a list", "TypeError:requested_fields_must_be_iterable_of_strings"},
      {"ds_sales_daily", Json::array({repeat("x", 257)}), "ValueError:requested_fields_too_large"},
  };
  // Requested fields must be a list of strings, and a name of 257 characters is refused as too
  // large.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { build_guidance(adapter, c.alias, {.requested_fields = c.requested}); }), c.error)
        << c.alias;
  }
}

// Any unresolved requested name gives clarify_required with "fields" missing; component datasets
// otherwise give permission_enum_only.
TEST(BuildGuidance, StatusAndNextAction) {
  const host::PayloadMetadataAdapter adapter(account_payload());
  struct Case {
    const char* alias;
    Json requested;
    const char* status;
    const char* next_action;
    const char* missing;
  };
  const Case cases[] = {
      {"ds_sales_daily", Json::array(), "ready", "validate_filters_then_construct_query", "[]"},
      {"ds_sales_daily", J(R"(["销售额", "没有的字段"])"), "clarify_required", "clarify_fields",
       R"(["fields"])"},
      // unresolved names win over the component category
      {"cmp_shop", J(R"(["没有的字段"])"), "clarify_required", "clarify_fields", R"(["fields"])"},
      {"cmp_shop", J(R"(["店铺"])"), "permission_enum_only", "permission_enum_lookup_only", "[]"},
      {"cmp_site", Json::array(), "permission_enum_only", "permission_enum_lookup_only", "[]"},
      // 渠道SKU is the label of one field of the component and of none elsewhere
      {"cmp_sku", J(R"(["渠道SKU"])"), "permission_enum_only", "permission_enum_lookup_only", "[]"},
  };
  for (const auto& c : cases) {
    const Json g = build_guidance(adapter, c.alias, {.requested_fields = c.requested});
    EXPECT_EQ(g.at("guidance_status"), c.status) << c.alias;
    EXPECT_EQ(g.at("next_action"), c.next_action) << c.alias;
    EXPECT_EQ(write_json(g.at("missing_information")), c.missing) << c.alias;
    // Execution is never allowed by guidance, not even when the status is ready.
    EXPECT_EQ(g.at("query_execution_allowed"), false);
  }
}

// Both modes share the top-level and field_guidance key order; only the per-field entries differ
// in size.
TEST(BuildGuidance, RecordLayoutInBothModes) {
  const host::PayloadMetadataAdapter adapter(account_payload());
  for (const char* mode : {"contract", "full"}) {
    const Json g = build_guidance(adapter, "ds_ad_campaign", {.query = "广告花费", .output_mode = mode});
    std::vector<std::string> keys;
    for (const auto& item : g.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"contract", "guidance_status", "query_execution_allowed",
                                              "metadata_fingerprint", "dataset", "field_guidance",
                                              "permission_scope", "default_filters", "missing_information",
                                              "next_action"}));
    keys.clear();
    for (const auto& item : g.at("field_guidance").items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"output_mode", "dimensions", "metrics", "dimension_count",
                                              "metric_count", "formula_field_count", "snapshot_field_count",
                                              "formula_rule", "snapshot_rule", "unknown_requested_fields",
                                              "duplicate_fields_deduped_count", "date_fields", "truncated"}));
    EXPECT_EQ(g.at("field_guidance").at("output_mode"), mode);
    const std::size_t field_keys = std::string(mode) == "full" ? 7u : 6u;  // ad_spend is no formula
    EXPECT_EQ(g.at("field_guidance").at("metrics").at(0).at("field_name"), "ad_spend");
    // A non-formula metric carries 7 keys in full mode and 6 in contract mode.
    EXPECT_EQ(g.at("field_guidance").at("metrics").at(0).size(), field_keys);
  }
}

TEST(BuildGuidance, AliasSpellingOfTheMetadataIsUsedThroughout) {
  const host::PayloadMetadataAdapter adapter(account_payload());
  // Surrounding spaces, full-width letters and case are ignored when matching, but every output
  // field uses the metadata's own spelling.
  const Json g = build_guidance(adapter, "  ＤＳ_Listing ");
  EXPECT_EQ(g.at("dataset").at("dataset_alias"), "ds_listing");
  EXPECT_EQ(g.at("default_filters").at(0).at("source_dataset_alias"), "ds_listing");
  EXPECT_EQ(g.at("permission_scope").at("filter_field_count"), 6);
}

// truncated turns true as soon as a limit drops a field: the VC dataset has 6 dimensions and 9
// metrics, so max_metrics 8 cuts one.
TEST(BuildGuidance, CountsAndFlags) {
  const host::PayloadMetadataAdapter adapter(account_payload());
  // Every field of the VC dataset selected: nothing truncated.
  const Json vc = build_guidance(adapter, "ds_vc_sales", {.max_dimensions = 6, .max_metrics = 9});
  EXPECT_EQ(vc.at("field_guidance").at("truncated"), false);
  EXPECT_EQ(vc.at("field_guidance").at("dimension_count"), 6);
  EXPECT_EQ(vc.at("field_guidance").at("metric_count"), 9);
  const Json vc_cut = build_guidance(adapter, "ds_vc_sales", {.max_dimensions = 6, .max_metrics = 8});
  EXPECT_EQ(vc_cut.at("field_guidance").at("truncated"), true);
  // Counts cover all fields, not the selected ones.
  const Json inventory =
      build_guidance(adapter, "ds_inventory_snapshot", {.max_dimensions = 1, .max_metrics = 1});
  // These counts cover every field of the dataset even though only one dimension and one metric
  // are selected.
  EXPECT_EQ(inventory.at("field_guidance").at("formula_field_count"), 4);
  EXPECT_EQ(inventory.at("field_guidance").at("snapshot_field_count"), 13);
  EXPECT_EQ(inventory.at("field_guidance").at("date_fields").size(), 2u);
}

// Hand-built edges: ds lacks every optional dataset column, lonely is a component no field belongs
// to, twin has two rows for field "a" differing only in x, and the fingerprint is null.
const char* const SMALL_ACCOUNT = R"({
  "datasets": [
    {"dataset_alias": "ds", "dataset_name": "ds_set"},
    {"dataset_alias": "lonely", "dataset_name": "lonely_set", "dataset_category": "query_component"},
    {"dataset_alias": "twin", "dataset_name": "twin_set"}
  ],
  "fields": [
    {"dataset_alias": "ds", "dataset_name": "ds_set", "field_name": "d1", "verbose_name": "日期", "field_type": "dimension"},
    {"dataset_alias": "ds", "dataset_name": "ds_set", "field_name": "m1", "field_type": "metric"},
    {"dataset_alias": "twin", "dataset_name": "twin_set", "field_name": "a", "field_type": "metric", "x": 1},
    {"dataset_alias": "twin", "dataset_name": "twin_set", "field_name": "a", "field_type": "metric", "x": 2}
  ],
  "select_columns": [],
  "fingerprint": null
})";

TEST(BuildGuidance, SmallAccountEdges) {
  const host::PayloadMetadataAdapter adapter(J(SMALL_ACCOUNT));
  // A dataset row without description, table_id or category yields "" for each.
  const Json g = build_guidance(adapter, "ds");
  EXPECT_EQ(
      write_json(g.at("dataset")),
      R"({"dataset_alias":"ds","dataset_name":"ds_set","display_name_zh":"","table_id":"","dataset_category":""})");
  // A null fingerprint is passed through as null.
  EXPECT_TRUE(g.at("metadata_fingerprint").is_null());
  EXPECT_EQ(g.at("field_guidance").at("duplicate_fields_deduped_count"), 0);
  // A field without verbose_name gets "" in the record, with keys in this fixed order.
  EXPECT_EQ(write_json(g.at("field_guidance").at("metrics").at(0)),
            R"({"field_name":"m1","verbose_name":"","selection_source":"fallback","is_formula":false,)"
            R"("is_snapshot":false,"aggregation_policy":"service_metadata_or_query_contract"})");
  // A component nothing points at derives no field and fails validation.
  EXPECT_EQ(error_of([&] { build_guidance(adapter, "lonely"); }), "ValueError:dataset_has_no_fields");
  // Two rows for the same field name are refused, not merged, when their other values differ.
  EXPECT_EQ(error_of([&] { build_guidance(adapter, "twin"); }), "ValueError:duplicate_dataset_field");
}

// A one-field dataset whose label pads the record to a chosen size.
Json padded_account(const std::string& label) {
  // No fingerprint key is given, so only the label changes between the padded accounts.
  Json payload = J(R"({"datasets": [{"dataset_alias": "ds", "dataset_name": "n"}], "select_columns": []})");
  payload["fields"] = Json::array({{{"dataset_alias", "ds"},
                                    {"dataset_name", "n"},
                                    {"field_name", "f"},
                                    {"verbose_name", label},
                                    {"field_type", "dimension"}}});
  return payload;
}

TEST(BuildGuidance, ByteCapAtTheLimitAndOneOver) {
  for (const char* mode : {"contract", "full"}) {
    // The size with an empty label is the fixed part; each byte of label is then expected to add
    // one byte to the record.
    const std::size_t base = compact_json_size(
        build_guidance(host::PayloadMetadataAdapter(padded_account("")), "ds", {.output_mode = mode}));
    ASSERT_LT(base, 16000u);
    const std::size_t room = 16000 - base;
    // Chinese text counts three bytes per character; make up the rest in ASCII.
    const std::string exact = repeat("汉", room / 3) + repeat("x", room % 3);
    const Json at_limit =
        build_guidance(host::PayloadMetadataAdapter(padded_account(exact)), "ds", {.output_mode = mode});
    EXPECT_EQ(compact_json_size(at_limit), 16000u) << mode;
    // The counted size agrees with the length of the written compact text.
    EXPECT_EQ(write_json(at_limit).size(), 16000u) << mode;
    // One byte past 16000 is refused rather than cut.
    EXPECT_EQ(error_of([&] {
                build_guidance(host::PayloadMetadataAdapter(padded_account(exact + "x")), "ds",
                               {.output_mode = mode});
              }),
              "ValueError:tablecoach_output_too_large")
        << mode;
  }
}

// Reviewed guidance of the example account: each file holds the call and the record it must
// produce, compared key order included.
TEST(BuildGuidance, ExampleAccountGolden) {
  // Each golden file holds "call" and "expected"; absent call keys take the defaults below: empty
  // query and fields, contract mode, 8, 8 and 32.
  const host::PayloadMetadataAdapter adapter(account_payload());
  for (const char* name :
       {"sales_daily_contract", "ad_campaign_requested_fields", "inventory_snapshot_full",
        "profit_monthly_full", "platform_component_lookup", "listing_unknown_field", "shop_component"}) {
    const std::string path = tests::source_dir() + "/tests/tablecoach/golden/" + name + ".json";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::stringstream text;
    text << in.rdbuf();
    const Json file = parse_json(text.str());
    const Json& call = file.at("call");
    const Json actual =
        build_guidance(adapter, call.at("dataset_alias").get<std::string>(),
                       {.query = member_or(call, "query", ""),
                        .requested_fields = member_or(call, "requested_fields", Json::array()),
                        .output_mode = member_or(call, "output_mode", "contract").get<std::string>(),
                        .max_dimensions = member_or(call, "max_dimensions", 8),
                        .max_metrics = member_or(call, "max_metrics", 8),
                        .max_components = member_or(call, "max_components", 32)});
    // Indented text compares key order as well as values and shows differences line by line.
    EXPECT_EQ(write_json(actual, JsonForm::indented), write_json(file.at("expected"), JsonForm::indented))
        << name;
  }
}

// Nothing is cached between calls: the second call reads all four sources again.
TEST(BuildGuidance, EveryCallReadsTheAdapterAgain) {
  const RecordingAdapter adapter(account_payload());
  build_guidance(adapter, "ds_sales_daily");
  build_guidance(adapter, "ds_ad_campaign");
  EXPECT_EQ(adapter.calls(),
            (std::vector<std::string>{"datasets_rows", "fields_rows", "select_columns_rows", "fingerprint",
                                      "datasets_rows", "fields_rows", "select_columns_rows", "fingerprint"}));
}

// A failure in any read reaches the caller as RuntimeError:adapter_failed:<operation>, unchanged.
TEST(BuildGuidance, AdapterFailuresPassThrough) {
  for (const char* operation : {"datasets_rows", "fields_rows", "select_columns_rows", "fingerprint"}) {
    RecordingAdapter adapter(account_payload());
    adapter.fail_on(operation);
    EXPECT_EQ(error_of([&] { build_guidance(adapter, "ds_sales_daily"); }),
              std::string("RuntimeError:adapter_failed:") + operation);
  }
}

using tessaro::tests::nested_lists;

// The example account with one value nested so that the named value, as the adapter or the
// caller hands it over, is `depth` levels deep.
struct DeepCase {
  // Which value is made deep: requested_fields or one of the four adapter reads.
  std::string argument;
  // The reads the adapter should record before the deep value is refused.
  std::vector<std::string> reads_before_refusal;
};

// Depth is counted from the value the adapter returns: a row inside the list uses depth - 2, a
// filter value inside a row uses depth - 3, and the fingerprint uses depth itself. Callers pass
// MAX_JSON_DEPTH or one more.
Json deep_payload(const std::string& argument, std::size_t depth) {
  Json payload = account_payload();
  // One row of each list, of the target dataset: a list and a row make two levels.
  const auto first_row = [&](const char* list, const char* alias_key) -> Json& {
    for (Json& row : payload[list]) {
      if (row.at(alias_key) == "ds_sales_daily") return row;
    }
    throw std::logic_error("no row");
  };
  if (argument == "datasets_rows") first_row("datasets", "dataset_alias")["extra"] = nested_lists(depth - 2);
  if (argument == "select_columns_rows") {
    first_row("select_columns", "current_dataset_alias")["extra"] = nested_lists(depth - 2);
  }
  if (argument == "fields_rows") {
    // A default filter whose value is nested: list, row and filter_config make three levels.
    Json config = Json::object();
    config["type"] = "in";
    config["value"] = nested_lists(depth - 3);
    first_row("fields", "dataset_alias")["filter_config"] = std::move(config);
  }
  if (argument == "fingerprint") payload["fingerprint"] = nested_lists(depth);
  return payload;
}

// At MAX_JSON_DEPTH each value passes the depth check; one level more is refused by name, and
// reading stops right after the read that returned it.
TEST(BuildGuidance, ValuesFromOutsideAreBoundedInDepthWhereTheyEnter) {
  const std::vector<std::string> all_reads = {"datasets_rows", "fields_rows", "select_columns_rows",
                                              "fingerprint"};
  const DeepCase cases[] = {
      {"requested_fields", {}},
      {"datasets_rows", {"datasets_rows"}},
      {"fields_rows", {"datasets_rows", "fields_rows"}},
      {"select_columns_rows", {"datasets_rows", "fields_rows", "select_columns_rows"}},
      {"fingerprint", all_reads},
  };
  for (const DeepCase& c : cases) {
    const bool requested = c.argument == "requested_fields";
    const auto call = [&](std::size_t depth, const RecordingAdapter& adapter) {
      const Json fields = requested ? nested_lists(depth) : Json::array();
      return build_guidance(adapter, "ds_sales_daily", {.requested_fields = fields});
    };
    // At the bound the value goes on to the ordinary checks and into the record.
    const RecordingAdapter at_bound(requested ? account_payload() : deep_payload(c.argument, MAX_JSON_DEPTH));
    // Nested lists are no strings, so requested_fields at the bound fail the ordinary type check
    // instead.
    if (requested) {
      EXPECT_EQ(error_of([&] { call(MAX_JSON_DEPTH, at_bound); }),
                "TypeError:requested_fields_must_be_iterable_of_strings");
    } else {
      const Json guidance = call(MAX_JSON_DEPTH, at_bound);
      EXPECT_EQ(guidance.at("guidance_status"), "ready") << c.argument;
      // Depth at the bound does not stop the remaining reads.
      EXPECT_EQ(at_bound.calls(), all_reads) << c.argument;
    }
    // One level more is refused by name, and nothing after it is read.
    const RecordingAdapter over(requested ? account_payload() : deep_payload(c.argument, MAX_JSON_DEPTH + 1));
    EXPECT_EQ(error_of([&] { call(MAX_JSON_DEPTH + 1, over); }), "ValueError:" + c.argument + "_too_deep");
    // The refusal comes straight after the offending read: a deep fields row stops before select
    // columns and the fingerprint are read.
    EXPECT_EQ(over.calls(), c.reads_before_refusal) << c.argument;
  }
  // The deep default filter and fingerprint reach the record unchanged.
  const Json guidance =
      build_guidance(RecordingAdapter(deep_payload("fields_rows", MAX_JSON_DEPTH)), "ds_sales_daily");
  // The deep filter value is copied into the record unchanged.
  EXPECT_EQ(guidance.at("default_filters").at(0).at("filter_config").at("value"),
            nested_lists(MAX_JSON_DEPTH - 3));
}

// A host may build a payload in memory with values nested far past what a parser would take.
// The guidance refuses them by name before any copy, comparison or write walks them: on a
// small stack such a walk would crash.
TEST(BuildGuidance, FarTooDeepValuesAreRefusedBeforeAnyCopy) {
  // 100000 levels: any recursive walk would overflow the 1 MiB stack, so the test only passes if
  // the depth check refuses the value first.
  constexpr std::size_t depth = 100'000;
  const host::PayloadMetadataAdapter deep_fingerprint = [&] {
    Json payload = account_payload();
    payload["fingerprint"] = nested_lists(depth);
    return host::PayloadMetadataAdapter(std::move(payload));
  }();
  // The error raised on the small-stack thread is rethrown here, so error_of sees it as usual.
  EXPECT_EQ(error_of([&] {
              tests::run_on_small_stack([&] { build_guidance(deep_fingerprint, "ds_sales_daily"); });
            }),
            "ValueError:fingerprint_too_deep");

  const RecordingAdapter plain(account_payload());
  EXPECT_EQ(error_of([&] {
              tests::run_on_small_stack([&] {
                // A caller-built value this deep is refused the same way before any read.
                build_guidance(plain, "ds_sales_daily", {.requested_fields = nested_lists(depth)});
              });
            }),
            "ValueError:requested_fields_too_deep");
}

}  // namespace
}  // namespace tessaro::tablecoach
