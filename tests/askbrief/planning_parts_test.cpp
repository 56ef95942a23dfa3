// The pieces of the planning entry on their own: the side tables, the automatic platform
// enumeration, the fallback field catalogue and the chart-identifier road.

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"
#include "tessaro/query/services/planner/metadata_adapter.h"
#include "tests/support/errors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tessaro::askbrief::detail {
namespace {

using tests::error_of;

using Strings = std::vector<std::string>;

// Builds one "fields" row; passing `absent` for the label or type leaves that key out entirely,
// while passing nullptr keeps the key with a JSON null, so the cases below can tell a missing key
// from a null one.
Json field_row(const char* alias, const char* name, Json label, Json type) {
  Json row = {{"dataset_alias", alias}, {"field_name", name}};
  if (!label.is_discarded()) row["verbose_name"] = std::move(label);
  if (!type.is_discarded()) row["field_type"] = std::move(type);
  return row;
}

// A discarded-valued Json acts as a marker distinct from JSON null; field_row checks it with
// is_discarded() to decide whether to write a key at all.
const Json absent = Json::value_t::discarded;

// A ready plan whose selected_tablecoach is null, or nests the alias under dataset.dataset_alias
// when one is given; side_tables follows that nested alias when choosing which dataset's label
// lists to build.
Json ready_plan(const char* selected_alias) {
  Json plan = {{"data_state", "ready"}, {"selected_tablecoach", nullptr}};
  if (selected_alias != nullptr)
    plan["selected_tablecoach"] = {{"dataset", {{"dataset_alias", selected_alias}}}};
  return plan;
}

// ---- Side tables

TEST(AskbriefSideTables, SummariesCountEveryRowAndShowThreeDistinctNames) {
  // Worked counts: ds_a has shop, shop2 and site as dimensions and sales and blank as metrics (3
  // and 2); shop2 repeats 店铺 and blank has no label, so three distinct names remain. ds_b's y has
  // no type yet counts as a metric, and with no non-empty label ds_b gets no 代表字段 part. The
  // alias-less orphan row is summarised under "". ds_c and ds_d have no fields, so they get no
  // summary.
  const Json payload = {
      {"datasets", Json::array({
                       {{"dataset_alias", "ds_a"}, {"description", "甲"}, {"dataset_name", "a_set"}},
                       {{"dataset_alias", "ds_b"}, {"description", ""}, {"dataset_name", "b_set"}},
                       {{"dataset_alias", ""}, {"description", "无别名"}},
                       {{"dataset_alias", "ds_c"}, {"description", nullptr}, {"dataset_name", ""}},
                       {{"dataset_alias", "ds_d"}, {"description", "丁"}},
                       {{"dataset_alias", "ds_a"}, {"description", "甲二"}},
                   })},
      {"fields", Json::array({
                     field_row("ds_a", "shop", "店铺", "dimension"),
                     field_row("ds_b", "x", "", "dimension"),
                     field_row("ds_a", "shop2", "店铺", "dimension"),
                     field_row("ds_a", "site", "站点", "dimension"),
                     field_row("ds_a", "sales", "销售额", "metric"),
                     field_row("ds_a", "blank", "", "metric"),
                     field_row("ds_b", "y", nullptr, absent),
                     {{"field_name", "orphan"}, {"verbose_name", "孤儿"}, {"field_type", "dimension"}},
                 })}};
  const host::PayloadMetadataAdapter adapter(payload);
  // Summaries cover every dataset that has field rows, not only the selected ds_a.
  const SideTables tables = side_tables(adapter, ready_plan("ds_a"));
  // Keys appear in the order their aliases first occur in the fields rows, so ds_a, ds_b, then "".
  EXPECT_EQ(
      write_json(tables.dataset_summaries_zh),
      R"({"ds_a":"3 个维度、2 个指标；代表字段：店铺、站点、销售额","ds_b":"1 个维度、1 个指标","":"1 个维度、0 个指标；代表字段：孤儿"})");
  // A later row of the same alias renames it in place; rows without an alias or a name add none.
  EXPECT_EQ(write_json(tables.dataset_names_zh), R"({"ds_a":"甲二","ds_b":"b_set","ds_d":"丁"})");
}

// field_type "dimension" goes to dimensions; both "metric" and "metric_formula" go to metrics.
TEST(AskbriefSideTables, LabelListsFollowTheSelectedDataset) {
  const Json payload = {{"datasets", Json::array({{{"dataset_alias", "ds_a"}}, {{"dataset_alias", "ds_b"}}})},
                        {"fields", Json::array({
                                       field_row("ds_a", "shop", "店铺", "dimension"),
                                       field_row("ds_b", "qty", "销量", "metric"),
                                       field_row("ds_a", "sales", "销售额", "metric_formula"),
                                   })}};
  const host::PayloadMetadataAdapter adapter(payload);
  // Reads field_name from every label entry, so each entry must keep that key.
  const auto names = [](const Json& list) {
    Strings out;
    for (const Json& f : list) out.push_back(f.at("field_name"));
    return out;
  };
  const SideTables selected = side_tables(adapter, ready_plan("ds_a"));
  EXPECT_EQ(names(selected.authorized_field_labels.at("dimensions")), Strings({"shop"}));
  EXPECT_EQ(names(selected.authorized_field_labels.at("metrics")), Strings({"sales"}));
  // Each label entry is tagged with where it came from.
  EXPECT_EQ(selected.authorized_field_labels.at("metrics")[0].at("selection_source"),
            "authorized_query_label");
  // No selected dataset: every dataset's fields, in row order.
  const SideTables all = side_tables(adapter, ready_plan(nullptr));
  // qty comes before sales because its row comes first, even though it belongs to ds_b.
  EXPECT_EQ(names(all.authorized_field_labels.at("metrics")), Strings({"qty", "sales"}));
  // Metadata that is not ready reads nothing.
  const SideTables missing = side_tables(adapter, {{"data_state", "missing"}});
  // Both lists are present but empty when the plan is not ready; the plan here has no
  // selected_tablecoach key at all, and that is accepted.
  EXPECT_EQ(write_json(missing.authorized_field_labels), R"({"dimensions":[],"metrics":[]})");
  EXPECT_TRUE(missing.dataset_names_zh.empty());
}

// Each case gives the text error_of reports for the raised error. Label rows of the selected
// dataset must carry field_type and field_name, and a non-map row in either list fails even when
// no dataset is selected.
TEST(AskbriefSideTables, RowsTheTablesCannotRead) {
  const struct {
    const char* name;
    Json payload;
    const char* selected;
    const char* error;
  } cases[] = {
      {"label row without field_type",
       {{"datasets", Json::array({{{"dataset_alias", "ds_a"}}})},
        {"fields", Json::array({field_row("ds_a", "shop", "店铺", absent)})}},
       "ds_a",
       "KeyError:field_type"},
      {"label row without field_name",
       {{"datasets", Json::array({{{"dataset_alias", "ds_a"}}})},
        {"fields", Json::array({{{"dataset_alias", "ds_a"}, {"field_type", "dimension"}}})}},
       "ds_a",
       "KeyError:field_name"},
      {"field row not a map",
       {{"datasets", Json::array({{{"dataset_alias", "ds_a"}}})}, {"fields", Json::array({"shop"})}},
       nullptr,
       "TypeError:fields_rows_must_be_list_of_maps"},
      {"dataset row not a map",
       {{"datasets", Json::array({1})},
        {"fields", Json::array({field_row("ds_a", "shop", "店铺", "dimension")})}},
       nullptr,
       "TypeError:datasets_rows_must_be_list_of_maps"},
  };
  for (const auto& c : cases) {
    const host::PayloadMetadataAdapter adapter(c.payload);
    // The case name is streamed in so a failing row can be identified.
    EXPECT_EQ(error_of([&] { side_tables(adapter, ready_plan(c.selected)); }), c.error) << c.name;
  }
  // Rows of other datasets are not label rows: a missing field_type there only makes a metric.
  const host::PayloadMetadataAdapter adapter(
      Json{{"datasets", Json::array({{{"dataset_alias", "ds_a"}}})},
           {"fields", Json::array({
                          field_row("ds_a", "shop", "店铺", "dimension"),
                          field_row("ds_b", "qty", "销量", absent),
                      })}});
  // Only label rows need a type; the untyped ds_b row is just counted as a metric, giving 0
  // dimensions and 1 metric.
  EXPECT_EQ(side_tables(adapter, ready_plan("ds_a")).dataset_summaries_zh.at("ds_b"),
            "0 个维度、1 个指标；代表字段：销量");
}

// ---- Automatic platform enumeration

TEST(AskbriefAutoEnum, ValuesAreTrimmedTextsInOrderWithoutRepeats) {
  // Values are trimmed, and empty texts and nulls are dropped. A repeat after trimming keeps its
  // first place, with comparison case-sensitive, and numbers become their text form. A null or
  // empty result gives no values.
  const struct {
    const char* name;
    Json result;
    Strings expected;
  } cases[] = {
      {"blanks and repeats",
       Json::array({" amazon_sc", "amazon_sc", "", "walmart "}),
       {"amazon_sc", "walmart"}},
      {"case matters", Json::array({"Amazon SC", "amazon sc"}), {"Amazon SC", "amazon sc"}},
      {"numbers as text", Json::array({12, 1.5}), {"12", "1.5"}},
      {"null items are no values", Json::array({nullptr, "Walmart US"}), {"Walmart US"}},
      {"null", nullptr, {}},
      {"empty", Json::array(), {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    // A local fake that records each call in the same "<table>/<field>/<limit>" form the shared
    // enumeration fake uses.
    const EnumFn fn = [&](const Json& table_id, const std::string& field, int limit) {
      calls.push_back(write_json(table_id) + "/" + field + "/" + std::to_string(limit));
      return c.result;
    };
    EXPECT_EQ(_auto_enum_platform_values(fn, 920001), c.expected) << c.name;
    // Each run makes exactly one call: the table id as given, the platform_name field and a limit
    // of 100.
    EXPECT_EQ(calls, Strings({"920001/platform_name/100"})) << c.name;
  }
  // Every value the callback returns stays, beyond the limit asked for.
  Json many = Json::array();
  // 150 values are more than the limit of 100 sent, and all 150 are kept: the limit is only passed
  // on, not enforced here.
  for (int i = 0; i < 150; ++i) many.push_back("p" + std::to_string(i));
  EXPECT_EQ(
      _auto_enum_platform_values([&](const Json&, const std::string&, int) { return many; }, "t").size(),
      150u);
}

// A null callback, a null table id or an empty-string table id each return at once; calls stays 0,
// proving the callback was never invoked.
TEST(AskbriefAutoEnum, NothingToCallOrAFailingCallGivesNoValues) {
  int calls = 0;
  const EnumFn counting = [&](const Json&, const std::string&, int) {
    ++calls;
    return Json::array({"x"});
  };
  EXPECT_TRUE(_auto_enum_platform_values(nullptr, 920001).empty());
  EXPECT_TRUE(_auto_enum_platform_values(counting, nullptr).empty());
  EXPECT_TRUE(_auto_enum_platform_values(counting, "").empty());
  EXPECT_EQ(calls, 0);

  // Both the library's own OsError and an unrelated std::logic_error are caught and turned into an
  // empty list.
  const EnumFn raises_error = [](const Json&, const std::string&, int) -> Json { throw OsError("timeout"); };
  const EnumFn raises_foreign = [](const Json&, const std::string&, int) -> Json {
    throw std::logic_error("x");
  };
  EXPECT_TRUE(_auto_enum_platform_values(raises_error, 920001).empty());
  EXPECT_TRUE(_auto_enum_platform_values(raises_foreign, 920001).empty());

  // Only the call is guarded: a result that is no list of values is an error of the request.
  const EnumFn not_a_list = [](const Json&, const std::string&, int) { return Json{{"a", 1}}; };
  // A map result is not caught like a failing call: it surfaces as a TypeError to the caller.
  EXPECT_EQ(error_of([&] { _auto_enum_platform_values(not_a_list, 920001); }),
            "TypeError:enum_values_must_be_list");
}

// ---- Fallback field catalogue

Json dataset_contract(const char* status, Json dimensions, Json metrics, Json date_fields) {
  // A dataset_query contract on version v7, table 910001 and alias ds_a, with the three field
  // lists taken as given so each case can make one of them null, empty or malformed.
  return {{"contract", MODEL_CONTRACT},
          {"query_mode", "dataset_query"},
          {"metadata_version", "v7"},
          {"status", status},
          {"model_view", {{"dataset_name_zh", "甲"}}},
          {"execution_ref",
           {{"user_visible", false},
            {"dataset_alias", "ds_a"},
            {"table_id", 910001},
            {"dimensions", std::move(dimensions)},
            {"metrics", std::move(metrics)},
            {"date_fields", std::move(date_fields)}}}};
}

// An execution-field entry with both flags false; only field_name and label_zh reach the
// catalogue.
Json exec_field(const char* name, const char* label) {
  return {{"field_name", name}, {"label_zh", label}, {"is_formula", false}, {"is_snapshot", false}};
}

TEST(AskbriefFallbackCatalog, UnplannedContractsGetTheCatalogueAndTheRule) {
  // Among the metrics, the "bad" string and the row without field_name are dropped. The row with
  // numeric field_name 5 is kept as "5" with an empty label.
  Json contract =
      dataset_contract("clarify_required", Json::array(),
                       Json::array({exec_field("sales", "销售额"), exec_field("qty", "销量"), Json("bad"),
                                    Json{{"label_zh", "无名"}}, Json{{"field_name", 5}}}),
                       Json::array({{{"field_name", "stat_date"}}}));
  // A clarify_required contract with known version and table gets source planner_contract and
  // level L1. Its status is left unchanged.
  _attach_fallback_guidance(contract);
  EXPECT_EQ(
      write_json(contract.at("execution_ref").at("fallback_catalog")),
      R"({"source":"planner_contract","metadata_version":"v7","table_id":910001,"dataset_alias":"ds_a","dimensions":[],"metrics":[{"field_name":"sales","label_zh":"销售额"},{"field_name":"qty","label_zh":"销量"},{"field_name":"5","label_zh":""}],"date_fields":[{"field_name":"stat_date","label_zh":""}]})");
  EXPECT_EQ(contract.at("model_view").at("fallback_level"), "L1_contract_catalog");
  EXPECT_EQ(contract.at("model_view").at("no_guess_policy_zh"), NO_GUESS_POLICY_ZH);
  EXPECT_EQ(contract.at("status"), "clarify_required");

  // Applied again: the same keys in the same places.
  const std::string once = write_json(contract);
  // Re-running rewrites the same keys to the same values, so the serialised contract is
  // byte-identical.
  _attach_fallback_guidance(contract);
  EXPECT_EQ(write_json(contract), once);
}

TEST(AskbriefFallbackCatalog, DateFieldsAloneAreNoCatalogue) {
  // dimensions is null here; the catalogue below shows it as an empty list.
  Json contract =
      dataset_contract("blocked", nullptr, Json::array(), Json::array({exec_field("stat_date", "日期")}));
  contract["execution_ref"].erase("table_id");
  contract.erase("metadata_version");
  // With no table_id and no metadata_version, the catalogue reports source "unavailable", an empty
  // version and a null table. Date fields alone still lead to the L3 refresh level, not L1.
  _attach_fallback_guidance(contract);
  EXPECT_EQ(
      write_json(contract.at("execution_ref").at("fallback_catalog")),
      R"({"source":"unavailable","metadata_version":"","table_id":null,"dataset_alias":"ds_a","dimensions":[],"metrics":[],"date_fields":[{"field_name":"stat_date","label_zh":"日期"}]})");
  EXPECT_EQ(contract.at("model_view").at("fallback_level"), "L3_metadata_refresh");
}

TEST(AskbriefFallbackCatalog, OtherContractsAreLeftAsTheyAre) {
  // Untouched shapes, each built from the previous: a planned contract and a chart_uuid contract.
  // Then one with no query_mode and a blocked one whose model_view is a string. Last is one with
  // no execution_ref.
  const Json planned =
      dataset_contract("planned", Json::array(), Json::array({exec_field("a", "甲")}), nullptr);
  Json chart = planned;
  chart["status"] = "clarify_required";
  chart["query_mode"] = "chart_uuid";
  Json no_mode = chart;
  no_mode.erase("query_mode");
  Json view_not_map = dataset_contract("blocked", nullptr, Json::array({exec_field("a", "甲")}), nullptr);
  view_not_map["model_view"] = "x";
  Json no_ref = view_not_map;
  no_ref["model_view"] = Json::object();
  no_ref.erase("execution_ref");
  for (const Json& original : {planned, chart, no_mode, view_not_map, no_ref}) {
    Json copy = original;
    _attach_fallback_guidance(copy);
    // Equality with the untouched original shows no key was added or changed.
    EXPECT_EQ(copy, original) << write_json(original);
  }
  Json not_a_map = Json::array();
  // Only a non-object contract is an error; the other odd shapes are skipped silently.
  EXPECT_EQ(error_of([&] { _attach_fallback_guidance(not_a_map); }), "TypeError:contract_must_be_object");
}

// ---- Chart-identifier road

constexpr const char* UUID_A = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
// Upper-case hex, used to check that case does not stop a bare identifier from being found.
constexpr const char* UUID_B = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";

// A bare identifier alone, with no chart word, gives nothing, yet once a chart word appears
// anywhere, bare identifiers are also collected. Results from a chart word come before bare ones,
// as in the b-then-a query. An identifier followed by _v2 yields the longer token first and then
// the embedded identifier. Two identifiers that differ only in case are both kept.
TEST(AskbriefChartRoad, IdentifiersOfARequest) {
  const std::string a = UUID_A;
  const std::string b = UUID_B;
  const struct {
    std::string query;
    Strings expected;
  } cases[] = {
      {"上个月销售额 " + a, {}},  // no chart word: the dataset road
      {"图表 uuid：" + a, {a}},   // the chart-word match and the bare match are one
      {"CHART ID = abc_123", {"abc_123"}},
      {"图表编号为 Report-2024", {"Report-2024"}},
      {"图表ＩＤ：ＡＢＣ１２３", {"ABC123"}},  // full-width forms read as ASCII
      {"chart 12345", {}},                     // too short
      {"chart " + a + "_v2", {a + "_v2", a}},
      {"图表 " + a + " 和 " + std::string("3F2504E0-4F89-11D3-9A0C-0305E82C3301"),
       {a, "3F2504E0-4F89-11D3-9A0C-0305E82C3301"}},
      {b + " 以及图表 " + a, {a, b}},
      {"flowchart x9y8z7w6", {"x9y8z7w6"}},
      // A chart word before a word with no digit names no chart.
      {"图表 amazon销售额", {}},
      {"show a chart comparing sales", {}},
      {"chart dashboard", {}},
      {"chart deadbeefcafe", {}},
      {"图表 amazon 与 图表 abc_123", {"abc_123"}},
      {"chart dashboard " + b, {b}},
  };
  // The query is streamed so a failing case names its input.
  for (const auto& c : cases) EXPECT_EQ(_extract_chart_uuids(c.query), c.expected) << c.query;
}

// 不执行 alone falls to structure, while 只生成SQL with it gives dry_run. A document word wins over 数据,
// DRY RUN is matched case-insensitively, and 仅看结构 wins over 分析. Plain analysis or export gives
// run.
TEST(AskbriefChartRoad, ActionWords) {
  const struct {
    const char* query;
    const char* action;
  } cases[] = {
      {"看一下图表", "structure"},
      {"只生成SQL，不执行", "dry_run"},
      {"不执行", "structure"},
      {"导出结果", "run"},
      {"Chart-Doc", "document"},
      {"给我 API文档 和数据", "document"},
      {"DRY RUN 一下数据", "dry_run"},
      {"仅看结构，然后分析", "structure"},
      {"分析趋势", "run"},
  };
  for (const auto& c : cases) EXPECT_EQ(_chart_action(c.query), c.action) << c.query;
}

// Each action maps to one command and one opening disclosure. structure adds no flag, run adds
// --run and dry_run adds --dry-run. document switches to the chart-doc subcommand, and every form
// ends in --pretty.
TEST(AskbriefChartRoad, PlannedContractNamesOneCommand) {
  const struct {
    const char* query;
    const char* command;
    bool run;
    bool dry_run;
    const char* disclosure;
  } cases[] = {
      {"图表 abc_123", "tessaro query chart --uuid abc_123 --pretty", false, false,
       "本次只获取图表保存的查询结构，不执行数据查询。"},
      {"图表 abc_123 的数据", "tessaro query chart --uuid abc_123 --run --pretty", true, false,
       "本次执行图表保存的全部查询，并合并返回结果。"},
      {"图表 abc_123 dry-run", "tessaro query chart --uuid abc_123 --dry-run --pretty", false, true,
       "本次只生成图表查询 SQL，不执行数据查询。"},
      {"图表 abc_123 调用文档", "tessaro query chart-doc --uuid abc_123 --pretty", false, false,
       "本次生成图表查询 API 调用文档，不执行数据查询。"},
  };
  for (const auto& c : cases) {
    const Json contract = _build_chart_query_contract(c.query, {"abc_123"});
    const Json& ref = contract.at("execution_ref");
    EXPECT_EQ(contract.at("status"), "planned");
    EXPECT_EQ(ref.at("query_command"), c.command);
    EXPECT_EQ(ref.at("run"), c.run);
    EXPECT_EQ(ref.at("dry_run"), c.dry_run);
    EXPECT_EQ(contract.at("answer_contract").at("required_disclosures_zh").at(0), c.disclosure);
  }
  // Pins the whole contract, key order included: no metadata is needed, next_action is
  // run_chart_query, and execution_ref holds the identifier, the action, the command and both
  // flags.
  const Json contract = _build_chart_query_contract("图表 abc_123", {"abc_123"});
  EXPECT_EQ(
      write_json(contract),
      R"({"contract":"askbrief_model_contract_v2","query_mode":"chart_uuid","data_state":"not_required","metadata_source":"","metadata_version":"","status":"planned","model_view":{"dataset_name_zh":"图表保存查询","dimensions":[],"metrics":[],"platform_semantic_members":[],"platform_filter_state":"not_requested","clarification_reason_codes":[],"clarification_messages_zh":[],"next_action":"run_chart_query"},"answer_contract":{"required_disclosures_zh":["本次只获取图表保存的查询结构，不执行数据查询。","图表包含多条查询时必须遍历全部查询，并按 _query_index 区分来源。","查询范围受当前认证账号权限约束。"],"forbidden_outputs_zh":["不得把图表 UUID 查询改写为普通数据集查询。","不得只读取第一条查询后把局部结果表述为完整图表结果。","不得在本地累加明细行替代服务端返回的小计或总计。"],"technical_identifiers_user_visible":false,"user_visible_language":"zh-CN"},"execution_ref":{"user_visible":false,"chart_uuid":"abc_123","chart_action":"structure","query_command":"tessaro query chart --uuid abc_123 --pretty","run":false,"dry_run":false}})");
}

// With two identifiers the contract asks which one: no command or action is built, and the
// candidates are kept in the order given.
TEST(AskbriefChartRoad, SeveralIdentifiersAskWhichOne) {
  const Json contract =
      _build_chart_query_contract("图表 abc_123 图表 xyz_789 的数据", {"abc_123", "xyz_789"});
  EXPECT_EQ(contract.at("status"), "clarify_required");
  EXPECT_EQ(contract.at("model_view").at("next_action"), "clarify_chart_uuid");
  EXPECT_EQ(write_json(contract.at("execution_ref")),
            R"({"user_visible":false,"chart_uuid_candidates":["abc_123","xyz_789"]})");
  EXPECT_EQ(
      write_json(contract.at("answer_contract")),
      R"({"required_disclosures_zh":["需要说明检测到多个图表 UUID。"],"forbidden_outputs_zh":["不得静默选择其中一个图表 UUID 执行。"],"technical_identifiers_user_visible":false,"user_visible_language":"zh-CN"})");
}

}  // namespace
}  // namespace tessaro::askbrief::detail
