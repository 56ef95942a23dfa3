// Field selection, the compact field record, the permission scope and the default filters.
#include "tessaro/common/errors.h"
#include "tessaro/common/json.h"
#include "tessaro/query/services/planner/tablecoach/tablecoach.h"
#include "tessaro/query/services/planner/tablecoach/tablecoach_internal.h"
#include "tests/tablecoach/fake_adapter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tessaro::tablecoach::detail {
namespace {

using tests::error_of;

Json J(const char* text) { return Json::parse(text); }

// "name:source" of each selected record.
std::string picks(const Json& records) {
  std::string out;
  for (const Json& r : records) {
    out += (out.empty() ? "" : " ") + r.at("field_name").get<std::string>() + ":" +
           r.at("selection_source").get<std::string>();
  }
  return out;
}

// Builds count dimension rows named d0, d1 and so on, labelled 维度0, 维度1 and so on. The test below
// overwrites the labels of d3 and d9.
Json dims(int count) {
  Json rows = Json::array();
  for (int i = 0; i < count; ++i) {
    rows.push_back({{"field_name", "d" + std::to_string(i)}, {"verbose_name", "维度" + std::to_string(i)}});
  }
  return rows;
}

TEST(SelectFields, RankingAndLimits) {
  // Twelve dimensions; the request hits d7 by its name, d3 and d9 by labels.
  Json twelve = dims(12);
  twelve[3]["verbose_name"] = "店铺";
  twelve[9]["verbose_name"] = "店铺名称";
  struct Case {
    Json fields;
    const char* query;
    std::int64_t limit;
    NameSet explicit_names;
    std::string expected;
  };
  // With no explicit names, up to limit rows come back. A limit of zero or below returns none even
  // when rows score. Explicit rows come back in metadata order rather than text order, so d11
  // follows d5.
  const Case cases[] = {
      // scored first, best first (d7 100, d9 98, d3 92), then score-0 rows in metadata order
      {twelve,
       "按d7和店铺名称看",
       8,
       {},
       "d7:query d9:query d3:query d0:fallback d1:fallback d2:fallback d4:fallback d5:fallback"},
      {twelve, "按d7和店铺名称看", 2, {}, "d7:query d9:query"},
      {twelve, "按d7和店铺名称看", 0, {}, ""},
      {twelve, "按d7和店铺名称看", -3, {}, ""},
      // equal scores keep metadata order
      {twelve,
       "d2 d1",
       8,
       {},
       "d1:query d2:query d0:fallback d3:fallback d4:fallback d5:fallback d6:fallback d7:fallback"},
      // fewer rows than the limit: every row once, the scored ones first
      {dims(3), "d2", 8, {}, "d2:query d0:fallback d1:fallback"},
      // explicit names always come first and widen the limit; the limit never cuts them
      {twelve,
       "店铺名称",
       8,
       {"d5", "d1", "d11", "d0", "d2"},
       "d0:explicit d1:explicit d2:explicit d5:explicit d11:explicit"},
      {twelve, "", 2, {"d4", "d3", "d2", "d1"}, "d1:explicit d2:explicit d3:explicit d4:explicit"},
      // one explicit name (of another kind or of this one) cuts this kind to three
      {twelve, "店铺名称", 8, {"some_metric"}, "d9:query d3:query d0:fallback"},
      {twelve, "店铺名称", 8, {"d6"}, "d6:explicit d9:query d3:query"},
  };
  // With five rows named and a limit of 8, only those five come back. Explicit names thus replace
  // the limit rather than fill up to it.
  for (const auto& c : cases) {
    EXPECT_EQ(picks(_select_fields(rows_of(c.fields), c.query, c.limit, c.explicit_names, "contract")),
              c.expected)
        << c.query << " limit " << c.limit;
  }
}

TEST(SelectFields, EveryRowNeedsItsFieldName) {
  // The row without a name would not be chosen, yet ranking reads every row's name.
  const Json rows = J(R"([{"field_name": "a", "verbose_name": "甲"}, {"verbose_name": "乙"}])");
  EXPECT_EQ(error_of([&] { _select_fields(rows_of(rows), "甲", 1, {}, "contract"); }), "KeyError:field_name");
}

// Sources rank as explicit, then semantic_alias for fields reached through field-semantics
// aliases, then query hits, then fallback. The second call names a field explicitly, so three rows
// come back despite the limit of 8.
TEST(SelectFields, CanonicalAliasRanksBetweenExplicitAndScored) {
  const Json metrics = J(R"([
    {"field_name": "refund_qty", "verbose_name": "退款量"},
    {"field_name": "ad_spend", "verbose_name": "广告花费"},
    {"field_name": "sales_amount", "verbose_name": "销售额"},
    {"field_name": "ad_sales", "verbose_name": "广告销售额"}
  ])");
  // 营业额 names sales_amount only through field semantics; 退款量 hits a label.
  EXPECT_EQ(picks(_select_fields(rows_of(metrics), "营业额和退款量", 3, {}, "contract")),
            "sales_amount:semantic_alias refund_qty:query ad_spend:fallback");
  // A field named explicitly and by canonical alias is explicit.
  EXPECT_EQ(picks(_select_fields(rows_of(metrics), "营业额和广告费", 8, {"sales_amount"}, "contract")),
            "sales_amount:explicit ad_spend:semantic_alias ad_sales:query");
}

TEST(CompactField, ShortAndFullForms) {
  struct Case {
    const char* row;
    const char* mode;
    const char* expected;
  };
  // Flags arrive as the texts 1 and 0 and become booleans, and the aggregation policy follows from
  // them. A formula field gets formula_expression_without_extra_aggregation even when it is also a
  // snapshot. A snapshot alone gets latest_snapshot_no_period_aggregation, and anything else gets
  // service_metadata_or_query_contract. An absent verbose_name becomes empty text, while an
  // explicit null stays null.
  const Case cases[] = {
      {R"({"field_name": "acos", "verbose_name": "ACoS", "field_type": "metric", "has_formula_config": "1",
           "summary_expression": "a / b", "snapshot_metric": "1"})",
       "full",
       R"({"field_name":"acos","verbose_name":"ACoS","selection_source":"query","is_formula":true,"is_snapshot":true,)"
       R"("aggregation_policy":"formula_expression_without_extra_aggregation","field_type":"metric",)"
       R"("summary_expression":"a / b","detail_expression":""})"},
      {R"({"field_name": "acos", "verbose_name": "ACoS", "field_type": "metric", "has_formula_config": "1"})",
       "contract",
       R"({"field_name":"acos","verbose_name":"ACoS","selection_source":"query","is_formula":true,"is_snapshot":false,)"
       R"("aggregation_policy":"formula_expression_without_extra_aggregation"})"},
      {R"({"field_name": "stock", "field_type": "metric", "snapshot_metric": "1"})", "full",
       R"({"field_name":"stock","verbose_name":"","selection_source":"query","is_formula":false,"is_snapshot":true,)"
       R"("aggregation_policy":"latest_snapshot_no_period_aggregation","field_type":"metric"})"},
      {R"({"field_name": "shop", "verbose_name": null, "field_type": "dimension"})", "FULL",
       R"({"field_name":"shop","verbose_name":null,"selection_source":"query","is_formula":false,"is_snapshot":false,)"
       R"("aggregation_policy":"service_metadata_or_query_contract"})"},
  };
  // Only the full rows add field_type, and expressions appear only in the formula row, where a
  // missing detail_expression is filled as empty text. The upper-case FULL row comes back with
  // neither.
  for (const auto& c : cases)
    EXPECT_EQ(write_json(_compact_field(J(c.row), "query", c.mode)), c.expected) << c.row;
  EXPECT_EQ(error_of([] { _compact_field(J(R"({"verbose_name": "x"})"), "query", "contract"); }),
            "KeyError:field_name");
  // Full mode reads field_type and fails without it, while contract mode needs only field_name.
  EXPECT_EQ(error_of([] { _compact_field(J(R"({"field_name": "x"})"), "query", "full"); }),
            "KeyError:field_type");
  // The selection source is copied as given, whatever its text.
  EXPECT_EQ(_compact_field(J(R"({"field_name": "x"})"), "authorized_query_label", "contract")
                .at("selection_source"),
            "authorized_query_label");
}

// cmp_shop has two rows, and the scope reports table_id 3 from the later one. cmp_dept has no
// table_id. cmp_brand and CMP_SHOP have no row at all, so their columns are blocked.
const char* const SCOPE_DATASETS = R"([
  {"dataset_alias": "ds", "table_id": 1},
  {"dataset_alias": "cmp_shop", "table_id": 2},
  {"dataset_alias": "cmp_dept"},
  {"dataset_alias": "cmp_shop", "table_id": 3}
])";
// channel_name is a field of ds, while dept_name exists only under another dataset. Full mode
// reports that as field_in_dataset_fields false.
const char* const SCOPE_FIELDS = R"([
  {"dataset_alias": "ds", "field_name": "channel_name"},
  {"dataset_alias": "other", "field_name": "dept_name"}
])";
// Four columns belong to ds, and the last one belongs to other, so it never appears in a scope for
// ds. seller points at CMP_SHOP, which matches no dataset alias exactly.
const char* const SCOPE_COLUMNS = R"([
  {"current_dataset_alias": "ds", "component_dataset_alias": "cmp_shop", "column_name": "channel_name", "verbose_name": "店铺"},
  {"current_dataset_alias": "ds", "component_dataset_alias": "cmp_dept", "column_name": "dept_name", "verbose_name": "部门"},
  {"current_dataset_alias": "ds", "component_dataset_alias": "cmp_brand", "column_name": "brand_name", "verbose_name": "品牌"},
  {"current_dataset_alias": "ds", "component_dataset_alias": "CMP_SHOP", "column_name": "seller"},
  {"current_dataset_alias": "other", "component_dataset_alias": "cmp_shop", "column_name": "channel_name"}
])";

// Builds the scope of ds over the fixtures above; a test can swap in its own columns.
Json scope(const char* query, NameSet explicit_names, const char* mode, std::int64_t max_components,
           const char* columns = SCOPE_COLUMNS) {
  const Json datasets = J(SCOPE_DATASETS);
  const Json fields = J(SCOPE_FIELDS);
  const Json select_columns = J(columns);
  return _permission_scope("ds", rows_of(datasets), rows_of(fields), rows_of(select_columns), query,
                           explicit_names, mode, max_components);
}

// Lists the filter field names of a scope record in the record's order.
std::string listed(const Json& scope_record) {
  std::string out;
  for (const Json& f : scope_record.at("filter_fields")) {
    out += (out.empty() ? "" : " ") + f.at("field_name").get<std::string>();
  }
  return out;
}

TEST(PermissionScope, ContractModeListsWhatMattersAndWhatIsBlocked) {
  // Contract mode lists channel_name, because 店铺 is its label, and both blocked columns. dept_name
  // is available but not asked for, so it is left out. filter_field_count still counts all four ds
  // columns, and components_truncated is true because fewer are listed.
  const Json record = scope("看店铺", {}, "contract", 32);
  EXPECT_EQ(
      write_json(record),
      R"({"default_scope":"current_authenticated_account","client_may_expand_scope":false,)"
      R"("default_filter_invention_allowed":false,"explicit_filter_requires_component_validation":true,)"
      R"("filter_fields":[{"field_name":"channel_name","verbose_name":"店铺","component_status":"component_available",)"
      R"("component_dataset_alias":"cmp_shop","component_table_id":3},)"
      R"({"field_name":"brand_name","verbose_name":"品牌","component_status":"blocked_missing_authorized_component"},)"
      R"({"field_name":"seller","verbose_name":null,"component_status":"blocked_missing_authorized_component"}],)"
      R"("filter_field_count":4,"components_truncated":true,"blocked_filter_fields":["brand_name","seller"]})");
}

TEST(PermissionScope, Ranking) {
  struct Case {
    const char* query;
    NameSet explicit_names;
    const char* mode;
    std::int64_t cap;
    const char* expected;
  };
  // With an empty query, contract mode lists only the blocked columns, while full mode lists all
  // four in column order. The cap trims from the end of the ranked list and drops blocked names as
  // well.
  const Case cases[] = {
      // explicit first, then label hits; ties keep column order
      {"看店铺", {"brand_name"}, "contract", 32, "brand_name channel_name seller"},
      // a numbered department makes dept_name rank like an explicit column, but no other name
      {"项目三部的店铺", {}, "contract", 32, "dept_name channel_name brand_name seller"},
      {"３部", {}, "contract", 32, "dept_name brand_name seller"},
      {"", {}, "contract", 32, "brand_name seller"},
      {"", {}, "full", 32, "channel_name dept_name brand_name seller"},
      {"品牌", {}, "full", 2, "brand_name channel_name"},
      {"", {}, "contract", 1, "brand_name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listed(scope(c.query, c.explicit_names, c.mode, c.cap)), c.expected)
        << c.query << " " << c.mode;
  }
  // The cap leaves blocked names all listed.
  EXPECT_EQ(scope("", {}, "contract", 1).at("blocked_filter_fields"), J(R"(["brand_name", "seller"])"));
  // Nothing is truncated when full mode lists every column under the cap.
  EXPECT_EQ(scope("", {}, "full", 32).at("components_truncated"), false);
}

TEST(PermissionScope, FullModeFlags) {
  // Full mode adds field_in_dataset_fields and explicit_filter_allowed. explicit_filter_allowed is
  // true for the two available components and false for the blocked seller.
  const Json record = scope("", {}, "full", 32);
  const Json& fields = record.at("filter_fields");
  EXPECT_EQ(write_json(fields[0]),
            R"({"field_name":"channel_name","verbose_name":"店铺","component_status":"component_available",)"
            R"("component_dataset_alias":"cmp_shop","component_table_id":3,"field_in_dataset_fields":true,)"
            R"("explicit_filter_allowed":true})");
  // a component without table_id gives null; a column that is no field of the dataset says so
  EXPECT_EQ(
      write_json(fields[1]),
      R"({"field_name":"dept_name","verbose_name":"部门","component_status":"component_available",)"
      R"("component_dataset_alias":"cmp_dept","component_table_id":null,"field_in_dataset_fields":false,)"
      R"("explicit_filter_allowed":true})");
  // A blocked entry carries no component alias or table id.
  EXPECT_EQ(
      write_json(fields[3]),
      R"({"field_name":"seller","verbose_name":null,"component_status":"blocked_missing_authorized_component",)"
      R"("field_in_dataset_fields":false,"explicit_filter_allowed":false})");
}

TEST(PermissionScope, EmptyAndBrokenColumns) {
  // With no columns the scope is empty: a zero count, nothing truncated and nothing blocked.
  const Json none = scope("店铺", {}, "contract", 32, "[]");
  EXPECT_EQ(none.at("filter_fields"), Json::array());
  EXPECT_EQ(none.at("filter_field_count"), 0);
  EXPECT_EQ(none.at("components_truncated"), false);
  EXPECT_EQ(none.at("blocked_filter_fields"), Json::array());
  struct Case {
    const char* columns;
    const char* error;
  };
  // A column name may appear only once per dataset, even when the two columns point at different
  // components. Each of the three keys is required on every column, in both modes and with an
  // empty query.
  const Case cases[] = {
      {R"([{"current_dataset_alias": "ds", "component_dataset_alias": "cmp_shop", "column_name": "a"},
           {"current_dataset_alias": "ds", "component_dataset_alias": "cmp_dept", "column_name": "a"}])",
       "ValueError:duplicate_dataset_select_column"},
      {R"([{"component_dataset_alias": "cmp_shop", "column_name": "a"}])", "KeyError:current_dataset_alias"},
      {R"([{"current_dataset_alias": "ds", "component_dataset_alias": "cmp_shop"}])", "KeyError:column_name"},
      {R"([{"current_dataset_alias": "ds", "column_name": "a"}])", "KeyError:component_dataset_alias"},
  };
  for (const auto& c : cases) {
    for (const char* mode : {"contract", "full"}) {
      EXPECT_EQ(error_of([&] { scope("", {}, mode, 32, c.columns); }), c.error) << c.columns << " " << mode;
    }
  }
}

TEST(DefaultFilters, OwnThenComponentEntries) {
  // Own entries come from rows whose alias is exactly ds and whose filter_config is a non-empty
  // map. An empty map or no config gives no entry, and DS rows are not own. For status only type,
  // operator and value survive, in that order, yet plain keeps its filter_agg. A missing label
  // becomes empty text and a missing field_type becomes dimension.
  const Json fields = J(R"([
    {"dataset_alias": "cmp_shop", "field_name": "channel_name", "verbose_name": "店铺",
     "filter_config": {"type": "select", "operator": "in"}},
    {"dataset_alias": "ds", "field_name": "status", "verbose_name": "状态", "field_type": "dimension",
     "filter_config": {"value": null, "widget": "x", "operator": "=", "type": "select"}},
    {"dataset_alias": "ds", "field_name": "no_filter", "filter_config": {}},
    {"dataset_alias": "ds", "field_name": "no_filter_either"},
    {"dataset_alias": "DS", "field_name": "other_case", "filter_config": {"type": "x"}},
    {"dataset_alias": "ds", "field_name": "plain", "filter_config": {"filter_agg": "sum"}},
    {"dataset_alias": "cmp_shop", "field_name": "channel_name", "verbose_name": "新店铺",
     "filter_config": {"type": "select", "operator": "not_in"}},
    {"dataset_alias": "ds", "field_name": "self", "filter_config": {"type": "self"}}
  ])");
  // Component entries follow, one per matching ds column in column order, each looked up by the
  // column's component alias and name. The column of other, the column with no field row, and the
  // column pointing back at ds itself add no component entry.
  const Json columns = J(R"([
    {"current_dataset_alias": "ds", "component_dataset_alias": "cmp_shop", "column_name": "channel_name"},
    {"current_dataset_alias": "other", "component_dataset_alias": "cmp_shop", "column_name": "channel_name"},
    {"current_dataset_alias": "ds", "component_dataset_alias": "ds", "column_name": "self"},
    {"current_dataset_alias": "ds", "component_dataset_alias": "DS", "column_name": "other_case"},
    {"current_dataset_alias": "ds", "component_dataset_alias": "cmp_shop", "column_name": "missing"},
    {"current_dataset_alias": "ds", "component_dataset_alias": "cmp_shop", "column_name": "channel_name"}
  ])");
  EXPECT_EQ(
      write_json(_default_filters("ds", rows_of(fields), rows_of(columns))),
      R"([{"field_name":"status","verbose_name":"状态","field_type":"dimension","source_dataset_alias":"ds",)"
      R"("filter_config":{"type":"select","operator":"=","value":null}},)"
      R"({"field_name":"plain","verbose_name":"","field_type":"dimension","source_dataset_alias":"ds",)"
      R"("filter_config":{"filter_agg":"sum"}},)"
      R"({"field_name":"self","verbose_name":"","field_type":"dimension","source_dataset_alias":"ds",)"
      R"("filter_config":{"type":"self"}},)"
      // the later of two rows with the same key wins; each matching column yields its entry
      R"({"field_name":"channel_name","verbose_name":"新店铺","field_type":"dimension",)"
      R"("source_dataset_alias":"cmp_shop","filter_config":{"type":"select","operator":"not_in"}},)"
      R"({"field_name":"other_case","verbose_name":"","field_type":"dimension","source_dataset_alias":"DS",)"
      R"("filter_config":{"type":"x"}},)"
      R"({"field_name":"channel_name","verbose_name":"新店铺","field_type":"dimension",)"
      R"("source_dataset_alias":"cmp_shop","filter_config":{"type":"select","operator":"not_in"}}])");
  // An alias with no rows and no columns gives an empty list.
  EXPECT_EQ(_default_filters("nothing", rows_of(fields), rows_of(columns)), Json::array());
}

TEST(DefaultFilters, BrokenRows) {
  struct Case {
    const char* fields;
    const char* columns;
    const char* error;
  };
  // A field row of ds needs field_name. Every column needs all three keys even when, like the one
  // pointing at c, it would find no field row.
  const Case cases[] = {
      {R"([{"dataset_alias": "ds", "filter_config": {"type": "x"}}])", "[]", "KeyError:field_name"},
      {"[]", R"([{"component_dataset_alias": "c", "column_name": "a"}])", "KeyError:current_dataset_alias"},
      {"[]", R"([{"current_dataset_alias": "ds", "column_name": "a"}])", "KeyError:component_dataset_alias"},
      {"[]", R"([{"current_dataset_alias": "ds", "component_dataset_alias": "c"}])", "KeyError:column_name"},
      // a configuration that is not a map cannot be read as one
      {R"([{"dataset_alias": "ds", "field_name": "a", "filter_config": "on"}])", "[]",
       "TypeError:filter_config_must_be_map"},
  };
  for (const auto& c : cases) {
    const Json fields = J(c.fields);
    const Json columns = J(c.columns);
    EXPECT_EQ(error_of([&] { _default_filters("ds", rows_of(fields), rows_of(columns)); }), c.error)
        << c.fields;
  }
  // Rows of other datasets without a field name are no error until a column reaches them.
  const Json fields = J(R"([{"dataset_alias": "cmp", "filter_config": {"type": "x"}}])");
  EXPECT_EQ(_default_filters("ds", rows_of(fields), RowList{}), Json::array());
}

}  // namespace
}  // namespace tessaro::tablecoach::detail
