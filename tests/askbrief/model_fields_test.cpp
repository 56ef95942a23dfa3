// The model-visible field choice, and how the chosen fields are shown: Chinese labels for the
// model view, execution fields for the execution reference.

#include "tessaro/common/errors.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"
#include "tests/support/errors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tessaro::askbrief::detail {
namespace {

using tests::error_of;

Json field(const char* name, const char* label, const char* source = "query") {
  // A full guidance or label record. Both flags are false, the policy is the ordinary one, and the
  // source defaults to "query".
  return Json{{"field_name", name},   {"verbose_name", label},  {"selection_source", source},
              {"is_formula", false}, {"is_snapshot", false}, {"aggregation_policy", "service_metadata_or_query_contract"}};
}

Json guidance_with(Json dimensions, Json metrics) {
  return Json{{"field_guidance", {{"dimensions", std::move(dimensions)}, {"metrics", std::move(metrics)}}}};
}

Json labels_with(Json dimensions, Json metrics) {
  return Json{{"dimensions", std::move(dimensions)}, {"metrics", std::move(metrics)}};
}

// "name:source" of each field, which shows both what was chosen and where it came from.
std::vector<std::string> described(const Json& fields) {
  std::vector<std::string> out;
  for (const Json& f : fields) {
    // at() throws if a field lacks either key, so every chosen field must carry a
    // selection_source.
    out.push_back(f.at("field_name").get<std::string>() + ":" + f.at("selection_source").get<std::string>());
  }
  return out;
}

TEST(AskbriefModelFields, SelectedFields) {
  const Json no_labels = labels_with(Json::array(), Json::array());
  // Every source here is "fallback". When the request names nothing, the first three dimensions
  // and both metrics are recommended, with their source rewritten to "recommended".
  const Json five_and_two = guidance_with(
      Json::array({field("d1", "日期", "fallback"), field("d2", "店铺", "fallback"), field("d3", "站点", "fallback"),
                   field("d4", "平台", "fallback"), field("d5", "部门", "fallback")}),
      Json::array({field("m1", "销售额", "fallback"), field("m2", "销量", "fallback")}));
  // A metric takes a label it shares with a dimension unless the dimension is explicit. A
  // dimension said only inside a metric's label is dropped unless it is said on its own or is
  // explicit. A metric whose label is a proper part of a mentioned dimension label is dropped.
  // Authorised labels add dimensions the guidance lacks, marked authorized_query_label, but not
  // from inside negated phrases.
  const struct {
    const char* name;
    Json guidance;
    const char* query;
    Json labels;
    std::vector<std::string> dimensions, metrics, recommended_dimensions, recommended_metrics;
  } cases[] = {
      {"a dimension and a metric share a label: the metric takes it",
       guidance_with(Json::array({field("d_fee", "广告费")}), Json::array({field("m_fee", "广告费")})), "看广告费",
       no_labels, {}, {"m_fee:query"}, {}, {}},
      {"an explicit dimension stays, and an equal label swallows no metric",
       guidance_with(Json::array({field("d_fee", "广告费", "explicit")}), Json::array({field("m_fee", "广告费")})),
       "看广告费", no_labels, {"d_fee:explicit"}, {"m_fee:query"}, {}, {}},
      {"an explicit metric swallows no dimension",
       guidance_with(Json::array({field("d_c", "广告活动")}), Json::array({field("m_cs", "广告活动花费", "explicit")})),
       "看广告活动花费", no_labels, {"d_c:query"}, {"m_cs:explicit"}, {}, {}},
      {"a dimension said only inside the metric's label goes",
       guidance_with(Json::array({field("d_c", "广告活动")}), Json::array({field("m_cs", "广告活动花费")})),
       "看广告活动花费", no_labels, {}, {"m_cs:query"}, {}, {}},
      {"a dimension said on its own as well stays",
       guidance_with(Json::array({field("d_c", "广告活动")}), Json::array({field("m_cs", "广告活动花费")})),
       "按广告活动看广告活动花费", no_labels, {"d_c:query"}, {"m_cs:query"}, {}, {}},
      {"a metric that is a proper part of a dimension label goes",
       guidance_with(Json::array({field("d_band", "销量区间")}), Json::array({field("m_qty", "销量")})), "看销量区间",
       no_labels, {"d_band:query"}, {}, {}, {}},
      {"a dimension the guidance cut comes from the authorised labels",
       guidance_with(Json::array(), Json::array({field("m1", "销售额")})), "按广告活动看销售额",
       labels_with(Json::array({field("d_c", "广告活动", "authorized_query_label")}), Json::array()),
       {"d_c:authorized_query_label"}, {"m1:query"}, {}, {}},
      {"a label said only inside a negated phrase is not taken",
       guidance_with(Json::array(), Json::array({field("m1", "销售额")})), "不要按日期分组，看销售额",
       labels_with(Json::array({field("d_date", "日期", "fallback")}), Json::array()), {}, {"m1:query"}, {}, {}},
      {"a label said once outside a negated phrase is taken",
       guidance_with(Json::array(), Json::array({field("m1", "销售额")})), "不要日期汇总，按日期看销售额",
       labels_with(Json::array({field("d_date", "日期", "fallback")}), Json::array()),
       {"d_date:authorized_query_label"}, {"m1:query"}, {}, {}},
      {"no guidance: the authorised labels alone, nothing recommended", Json::object(), "各店铺的销量",
       labels_with(Json::array({field("d_shop", "店铺", "x")}), Json::array({field("m_qty", "销量", "x")})),
       {"d_shop:authorized_query_label"}, {"m_qty:authorized_query_label"}, {}, {}},
      {"a named metric and no dimension recommends nothing",
       guidance_with(Json::array({field("d1", "日期", "fallback")}), Json::array({field("m1", "销售额")})), "看销售额",
       labels_with(Json::array({field("d_shop", "店铺")}), Json::array()), {}, {"m1:query"}, {}, {}},
      {"nothing named: the guidance's first fields are recommended", five_and_two, "看看情况", no_labels, {}, {},
       {"d1:recommended", "d2:recommended", "d3:recommended"}, {"m1:recommended", "m2:recommended"}},
      {"an explicit field without a label leaves four empty lists",
       guidance_with(Json::array({field("d_x", "", "explicit")}), Json::array()), "看看", no_labels, {}, {}, {}, {}},
      {"an unmentioned field sorts first, then by first mention",
       guidance_with(Json::array({field("d_site", "站点"), field("d_shop", "店铺"), field("d_x", "渠道", "explicit")}),
                     Json::array()),
       "按店铺和站点", no_labels, {"d_x:explicit", "d_shop:query", "d_site:query"}, {}, {}, {}},
      {"equal positions keep their order",
       guidance_with(Json::array({field("d_b", "店铺名", "explicit"), field("d_a", "店铺", "explicit")}), Json::array()),
       "按店铺名", no_labels, {"d_b:explicit", "d_a:explicit"}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    // Output order: fields not mentioned in the request come first, the rest follow by first
    // mention, and equal positions keep their input order.
    const SelectedFields f = _selected_fields(c.guidance, c.query, c.labels);
    EXPECT_EQ(described(f.dimensions), c.dimensions) << c.name;
    EXPECT_EQ(described(f.metrics), c.metrics) << c.name;
    EXPECT_EQ(described(f.recommended_dimensions), c.recommended_dimensions) << c.name;
    EXPECT_EQ(described(f.recommended_metrics), c.recommended_metrics) << c.name;
  }
}

TEST(AskbriefModelFields, SelectedFieldsCopiesWhatItRelabels) {
  // The non-record entry 5 in the metrics list is skipped, not refused.
  const Json guidance = guidance_with(Json::array(), Json::array({field("m1", "销售额", "fallback"), 5}));
  const Json labels = labels_with(Json::array({field("d_shop", "店铺", "authorized_query_label")}), Json::array());
  const Json guidance_before = guidance;
  const Json labels_before = labels;
  // Named from the authorised labels. The record already has source authorized_query_label, so the
  // copy equals the original.
  const SelectedFields named = _selected_fields(guidance, "各店铺", labels);
  // The copy keeps the key order of the record it was made from.
  EXPECT_EQ(named.dimensions, Json::array({labels.at("dimensions")[0]}));
  // An empty query names nothing, so the guidance metric is recommended as a copy with only its
  // source changed. The inputs stay equal to their snapshots.
  const SelectedFields recommended = _selected_fields(guidance, "", labels);
  Json expected = guidance.at("field_guidance").at("metrics")[0];
  expected["selection_source"] = "recommended";
  EXPECT_EQ(recommended.recommended_metrics, Json::array({expected}));  // the non-record entry is skipped
  EXPECT_EQ(guidance, guidance_before);
  EXPECT_EQ(labels, labels_before);

  // A record without a selection source gets one at its end.
  Json bare = Json{{"field_name", "d_shop"}, {"verbose_name", "店铺"}};
  // The bare record gains selection_source as its last key.
  const SelectedFields fallback = _selected_fields(Json::object(), "店铺", labels_with(Json::array({bare}), Json::array()));
  EXPECT_EQ(fallback.dimensions[0].dump(), R"({"field_name":"d_shop","verbose_name":"店铺","selection_source":"authorized_query_label"})");
}

// A bad entry's error names its Json type, for example null or string.
TEST(AskbriefModelFields, SelectedFieldsRefusesBadArguments) {
  const Json labels = labels_with(Json::array(), Json::array());
  EXPECT_EQ(error_of([&] { _selected_fields(nullptr, "", labels); }), "TypeError:guidance_must_be_object");
  EXPECT_EQ(error_of([&] { _selected_fields(Json::object(), "", Json::array()); }),
            "TypeError:authorized_field_labels_must_be_object");
  EXPECT_EQ(error_of([&] { _selected_fields(Json::object(), "", labels_with(Json::array({nullptr}), Json::array())); }),
            "TypeError:authorized_field_labels_entry_must_be_object:null");
  EXPECT_EQ(error_of([&] { _selected_fields(Json::object(), "", labels_with(Json::array(), Json::array({"销量"}))); }),
            "TypeError:authorized_field_labels_entry_must_be_object:string");
}

TEST(AskbriefModelFields, FieldNames) {
  // _field_names keeps distinct non-empty labels in first-seen order. Labels are compared exactly
  // as stored, so GMV, gmv and ＧＭＶ all stay.
  const struct {
    const char* name;
    Json fields;
    std::vector<std::string> names;
  } cases[] = {
      {"empty", Json::array(), {}},
      {"one label for two fields", Json::array({field("a", "销售额"), field("b", "销售额")}), {"销售额"}},
      {"an empty or missing label shows nothing",
       Json::array({field("a", ""), Json{{"field_name", "b"}}, field("c", "销量")}), {"销量"}},
      {"labels are compared as stored", Json::array({field("a", "GMV"), field("b", "gmv"), field("c", "ＧＭＶ")}),
       {"GMV", "gmv", "ＧＭＶ"}},
  };
  for (const auto& c : cases) EXPECT_EQ(_field_names(c.fields), c.names) << c.name;
}

TEST(AskbriefModelFields, ExecutionFields) {
  Json formula = field("acos", "ACoS");
  formula["is_formula"] = true;
  formula["aggregation_policy"] = "formula_expression_without_extra_aggregation";
  Json snapshot = field("stock", "库存");
  // The integer 1 reads as true, and the output shows it as the boolean true.
  snapshot["is_snapshot"] = 1;
  snapshot["aggregation_policy"] = "latest_snapshot_no_period_aggregation";
  Json later_duplicate = field("acos", "另一个");
  later_duplicate["is_formula"] = false;
  // The later acos and the field with an empty name are dropped. "Shop" stays because names are
  // matched case-sensitively. A missing or empty label becomes "".
  const Json fields = Json::array({field("shop", "店铺"), formula, snapshot, later_duplicate, field("", "空名"),
                                   Json{{"field_name", "Shop"}}, field("n", "")});
  // aggregation_policy is kept only when is_formula or is_snapshot is true, so the ordinary policy
  // of shop is left out.
  EXPECT_EQ(_execution_fields(fields), Json::parse(R"([
    {"field_name":"shop","label_zh":"店铺","is_formula":false,"is_snapshot":false},
    {"field_name":"acos","label_zh":"ACoS","is_formula":true,"is_snapshot":false,
     "aggregation_policy":"formula_expression_without_extra_aggregation"},
    {"field_name":"stock","label_zh":"库存","is_formula":false,"is_snapshot":true,
     "aggregation_policy":"latest_snapshot_no_period_aggregation"},
    {"field_name":"Shop","label_zh":"","is_formula":false,"is_snapshot":false},
    {"field_name":"n","label_zh":"","is_formula":false,"is_snapshot":false}
  ])"));
  EXPECT_EQ(_execution_fields(Json::array()), Json::array());
}

}  // namespace
}  // namespace tessaro::askbrief::detail
