// Component lookup, writing and blocking, the resolution of one field and the whole pass over
// a planned contract, with a counting enumeration.

#include "tessaro/common/clock.h"
#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"
#include "tessaro/query/services/planner/metadata_adapter.h"
#include "tests/askbrief/component_fixtures.h"
#include "tests/askbrief/planning_fakes.h"
#include "tests/support/errors.h"
#include "tests/support/example_account.h"
#include "tests/support/time.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaro::askbrief::detail {
namespace {

using testing::all_components;
using testing::component;
using testing::component_rows;
using testing::CountingEnumeration;
using testing::planned_contract;
using Strings = std::vector<std::string>;

const EnumComponentSpec& spec_of(std::string_view field_name) {
  for (const EnumComponentSpec& spec : ENUM_COMPONENT_SPECS()) {
    if (spec.field_name == field_name) return spec;
  }
  throw std::logic_error("no spec " + std::string(field_name));
}

Json row(const char* field, const char* op, const Json& value) {
  return {{"field", field}, {"operator", op}, {"value", value}};
}

// Metadata of the test dataset "ds_sales": it has an asin field; its brand column is linked
// to a component that filter_components does not list; its channel column to a component
// whose first dataset row has no table identifier.
host::PayloadMetadataAdapter sales_adapter() {
  return host::PayloadMetadataAdapter(Json::parse(R"({
    "datasets": [
      {"dataset_alias": "ds_sales", "table_id": 1},
      {"dataset_alias": "cmp_shop", "table_id": ""},
      {"dataset_alias": "cmp_shop", "table_id": 9},
      {"dataset_alias": "cmp_brand", "table_id": 104}
    ],
    "fields": [
      {"dataset_alias": "ds_other", "field_name": "sku"},
      {"dataset_alias": "ds_sales", "field_name": "asin"},
      {"dataset_alias": "ds_sales", "field_name": "sales_amount"}
    ],
    "select_columns": [
      {"current_dataset_alias": "ds_other", "column_name": "brand_name", "component_dataset_alias": "cmp_other"},
      {"current_dataset_alias": "ds_sales", "column_name": "channel_name", "component_dataset_alias": "cmp_shop",
       "verbose_name": "店铺"},
      {"current_dataset_alias": "ds_sales", "column_name": "brand_name", "component_dataset_alias": "cmp_brand",
       "verbose_name": "品牌"}
    ]
  })"));
}

// ---- Component lookup

TEST(AskbriefFilterComponentLookup, ContractFirstThenMetadata) {
  const host::PayloadMetadataAdapter adapter = sales_adapter();
  Json execution = planned_contract(Json::array({"not a map", 7, component("channel_name", "店铺", 102)}))["execution_ref"];

  EXPECT_EQ(_component_of(execution, "channel_name"), component("channel_name", "店铺", 102));
  EXPECT_TRUE(_component_of(execution, "brand_name").is_null());
  EXPECT_EQ(_lookup_component(execution, "channel_name", &adapter), component("channel_name", "店铺", 102));
  EXPECT_EQ(_lookup_component(execution, "brand_name", &adapter),
            Json({{"field_name", "brand_name"},
                  {"label_zh", "品牌"},
                  {"component_dataset_alias", "cmp_brand"},
                  {"component_table_id", 104}}));
  EXPECT_TRUE(_lookup_component(execution, "country_name", &adapter).is_null());

  // Only the first dataset row of the component counts, even with no table identifier.
  execution["filter_components"] = Json::array();
  EXPECT_TRUE(_lookup_component(execution, "channel_name", &adapter).is_null());

  EXPECT_TRUE(_lookup_component(execution, "brand_name", nullptr).is_null());
  EXPECT_TRUE(_dataset_has_field(execution, "asin", &adapter));
  EXPECT_FALSE(_dataset_has_field(execution, "sku", &adapter));
  EXPECT_FALSE(_dataset_has_field(execution, "asin", nullptr));
  for (const Json& alias : {Json(nullptr), Json("")}) {
    execution["dataset_alias"] = alias;
    EXPECT_TRUE(_lookup_component(execution, "brand_name", &adapter).is_null());
    EXPECT_FALSE(_dataset_has_field(execution, "asin", &adapter));
  }
  EXPECT_EQ(tests::error_of([&] { _component_of(Json::array(), "x"); }), "TypeError:execution_must_be_object");
}

TEST(AskbriefFilterComponentLookup, CrossFieldCandidates) {
  const Json execution = planned_contract()["execution_ref"];
  CountingEnumeration enumeration;
  enumeration.answer(106, "sell_sku", Json::array({"mirt5290417", "KR-UX-PD-402-319"}));
  enumeration.answer(107, "ed_sku", Json::array({"MIRT5290417"}));
  enumeration.answer(108, "model", Json::array({"QTM-352"}));
  enumeration.answer(109, "spu", Json::array({"QTM-352"}));
  EnumCache cache;

  // The owner first, then every other coded field holding the value, in table order; the
  // owner itself and the fields without a code shape are never enumerated here.
  EXPECT_EQ(_cross_field_candidates(spec_of("model"), "QTM-352", execution, enumeration.fn(), cache, nullptr),
            (Strings{"产品型号", "SPU"}));
  EXPECT_EQ(enumeration.fields_called(), (Strings{"sell_sku", "ed_sku", "spu"}));
  // Compared normalised, and whatever the value's shape: MIRT5290417 is no channel SKU by
  // shape, yet the account holds it as one.
  EXPECT_EQ(_cross_field_candidates(spec_of("ed_sku"), "MIRT5290417", execution, enumeration.fn(), cache, nullptr),
            (Strings{"公司SKU", "渠道SKU"}));
  EXPECT_EQ(enumeration.fields_called(), (Strings{"sell_sku", "ed_sku", "spu", "model"}));
  EXPECT_EQ(_cross_field_candidates(spec_of("dept_name"), "QTM-352", execution, enumeration.fn(), cache, nullptr),
            (Strings{"部门", "产品型号", "SPU"}));
  EXPECT_EQ(enumeration.calls.size(), 4u);
}

TEST(AskbriefFilterComponentLookup, CrossFieldFailureIsCachedNotRaised) {
  const Json execution = planned_contract()["execution_ref"];
  CountingEnumeration enumeration;
  enumeration.answer(108, "model", Json::array({"QTM-352"}));
  enumeration.raise(109, "spu", [] { throw RuntimeError("spu_column_missing"); });
  EnumCache cache;
  EXPECT_EQ(_cross_field_candidates(spec_of("ed_sku"), "QTM-352", execution, enumeration.fn(), cache, nullptr),
            (Strings{"公司SKU", "产品型号"}));
  const EnumCacheEntry& spu = cache.at({"109", "spu"});
  EXPECT_TRUE(spu.values.empty());
  EXPECT_EQ(spu.errors, Strings{"RuntimeError: spu_column_missing"});
  EXPECT_TRUE(cache.at({"108", "model"}).errors.empty());
}

// ---- Writing and blocking

TEST(AskbriefComponentWriting, FilterRowsRecordsAndDisclosures) {
  Json contract = planned_contract();
  contract["execution_ref"]["query_template"].erase("filters");
  _write_component_filter(contract, contract["execution_ref"],
                          {.field_name = "channel_name", .label_zh = "渠道", .requested = "栖橙谷-美国",
                           .resolved = "栖橙谷-美国"});
  _write_component_filter(contract, contract["execution_ref"],
                          {.field_name = "country_name", .label_zh = "国家", .requested = "美国、加拿大",
                           .resolved = Json::array({"美国", "加拿大"})});

  const Json& execution = contract["execution_ref"];
  EXPECT_EQ(execution["query_template"]["filters"],
            Json::array({row("channel_name", "=", "栖橙谷-美国"),
                         row("country_name", "in", Json::array({"美国", "加拿大"}))}));
  EXPECT_EQ(execution["resolved_component_filters"],
            Json::array({{{"field_name", "channel_name"},
                          {"label_zh", "渠道"},
                          {"requested_value", "栖橙谷-美国"},
                          {"resolved_value", "栖橙谷-美国"},
                          {"match_strategy", "exact_normalized"}},
                         {{"field_name", "country_name"},
                          {"label_zh", "国家"},
                          {"requested_value", "美国、加拿大"},
                          {"resolved_value", Json::array({"美国", "加拿大"})},
                          {"match_strategy", "exact_normalized"}}}));
  EXPECT_EQ(contract["model_view"]["component_filter_state"], "resolved");
  EXPECT_EQ(contract["model_view"]["component_filter_disclosures_zh"],
            Json::array({"渠道按当前账号授权枚举完整等值匹配为“栖橙谷-美国”。",
                         "国家按当前账号授权枚举完整等值匹配为“美国”、“加拿大”（任一命中）。"}));
  EXPECT_EQ(contract["status"], "planned");

  // No template: nothing at all is written.
  Json bare = planned_contract();
  bare["execution_ref"].erase("query_template");
  const Json before = bare;
  _write_component_filter(bare, bare["execution_ref"],
                          {.field_name = "channel_name", .label_zh = "渠道", .requested = "x", .resolved = "x"});
  EXPECT_EQ(bare, before);

  Json no_view = planned_contract();
  no_view.erase("model_view");
  const Json untouched = no_view;
  EXPECT_EQ(tests::error_of([&] {
              _write_component_filter(no_view, no_view["execution_ref"],
                                      {.field_name = "a", .label_zh = "A", .requested = "x", .resolved = "x"});
            }),
            "KeyError:model_view");
  EXPECT_EQ(no_view, untouched);
}

TEST(AskbriefComponentWriting, ContractThatCannotTakeTheWriteIsLeftAsItWas) {
  // A member of the wrong kind is refused before anything is written: no filter row without
  // its record, no status without its message.
  const host::PayloadMetadataAdapter adapter = sales_adapter();
  const auto write = [](Json& contract) {
    _write_component_filter(contract, contract["execution_ref"],
                            {.field_name = "a", .label_zh = "A", .requested = "x", .resolved = "x"});
  };
  const auto asin = [&](Json& contract) { _resolve_asin_filter(contract, "B0CXYZ1234", &adapter); };
  const auto block = [](Json& contract) {
    _block_component_filter(contract, contract["execution_ref"],
                            {.status = "blocked", .state = "enum_failed", .next_action = "n", .message_zh = "m"});
  };
  const struct {
    const char* place;
    const char* key;
    std::function<void(Json&)> call;
  } cases[] = {
      {"execution_ref", "resolved_component_filters", write},
      {"model_view", "component_filter_disclosures_zh", write},
      {"execution_ref", "resolved_component_filters", asin},
      {"model_view", "component_filter_disclosures_zh", asin},
      {"model_view", "clarification_messages_zh", block},
  };
  for (const auto& c : cases) {
    Json contract = planned_contract();
    contract[c.place][c.key] = "not a list";
    const Json before = contract;
    EXPECT_EQ(tests::error_of([&] { c.call(contract); }), std::string("TypeError:") + c.key + "_must_be_list") << c.key;
    EXPECT_EQ(contract, before) << c.key;
  }
}

TEST(AskbriefComponentWriting, BlockKeepsWhatWasWrittenAndWithdrawsTheTemplate) {
  Json contract = planned_contract();
  contract["model_view"]["clarification_messages_zh"] = Json::array({"先前的澄清。"});
  for (const char* field : {"channel_name", "brand_name"}) {
    _write_component_filter(contract, contract["execution_ref"],
                            {.field_name = field, .label_zh = "L", .requested = "v", .resolved = "v"});
  }
  Json& result = _block_component_filter(contract, contract["execution_ref"],
                                          {.status = "clarify_required", .state = "clarify_required",
                                           .next_action = "ask_user_for_component_filter", .message_zh = "请确认。"});
  EXPECT_EQ(&result, &contract);
  EXPECT_EQ(contract["status"], "clarify_required");
  EXPECT_FALSE(contract["execution_ref"].contains("query_template"));
  EXPECT_FALSE(contract["execution_ref"].contains("query_template_fill_rules_zh"));
  EXPECT_EQ(contract["execution_ref"]["resolved_component_filters"].size(), 2u);
  EXPECT_EQ(contract["model_view"]["component_filter_disclosures_zh"].size(), 2u);
  EXPECT_EQ(contract["model_view"]["component_filter_state"], "clarify_required");
  EXPECT_EQ(contract["model_view"]["next_action"], "ask_user_for_component_filter");
  EXPECT_EQ(contract["model_view"]["clarification_messages_zh"], Json::array({"先前的澄清。", "请确认。"}));

  // Blocking again, with nothing left to withdraw and no message list, is no error.
  contract["model_view"].erase("clarification_messages_zh");
  _block_component_filter(contract, contract["execution_ref"],
                          {.status = "blocked", .state = "enum_failed", .next_action = "n", .message_zh = "m"});
  EXPECT_EQ(contract["model_view"]["clarification_messages_zh"], Json::array({"m"}));
}

TEST(AskbriefComponentWriting, ProductIdentifiers) {
  const host::PayloadMetadataAdapter adapter = sales_adapter();
  const struct {
    const char* query;
    Json expected_row;
    const char* requested;
    Json resolved;
  } cases[] = {
      {"看B0CXYZ1234的销量", row("asin", "=", "B0CXYZ1234"), "B0CXYZ1234", "B0CXYZ1234"},
      {"B0CXYZ1234、b0aaaa0001 和 B0BBBB0002", row("asin", "in", Json::array({"B0CXYZ1234", "B0AAAA0001", "B0BBBB0002"})),
       "B0CXYZ1234、B0AAAA0001、B0BBBB0002", Json::array({"B0CXYZ1234", "B0AAAA0001", "B0BBBB0002"})},
  };
  for (const auto& c : cases) {
    Json contract = planned_contract();
    _resolve_asin_filter(contract, c.query, &adapter);
    EXPECT_EQ(component_rows(contract), Json::array({c.expected_row})) << c.query;
    EXPECT_EQ(contract["execution_ref"]["resolved_component_filters"],
              Json::array({{{"field_name", "asin"},
                            {"label_zh", "ASIN"},
                            {"requested_value", c.requested},
                            {"resolved_value", c.resolved},
                            {"match_strategy", "asin_literal_format"}}}));
    EXPECT_EQ(contract["model_view"]["component_filter_disclosures_zh"],
              Json::array({std::string("商品 ID 按原文字面锁定为 ") + c.requested + "。"}));
    EXPECT_FALSE(contract["model_view"].contains("component_filter_state"));
  }

  // Nothing without the asin field, an adapter, identifiers or a template.
  Json other = planned_contract();
  other["execution_ref"]["dataset_alias"] = "ds_other";
  Json no_template = planned_contract();
  no_template["execution_ref"].erase("query_template");
  const struct {
    Json contract;
    const host::MetadataAdapter* adapter;
    const char* query;
  } unchanged[] = {{other, &adapter, "看销量"},
                   {other, nullptr, "B0CXYZ1234"},
                   {planned_contract(), nullptr, "B0CXYZ1234"},
                   {planned_contract(), &adapter, "看销量"},
                   {no_template, &adapter, "B0CXYZ1234"}};
  for (const auto& c : unchanged) {
    Json contract = c.contract;
    EXPECT_EQ(_resolve_asin_filter(contract, c.query, c.adapter), c.contract) << c.query;
  }
}

// Identifiers named for a dataset without an asin field would be dropped, and the query would
// run over every product: the user is asked instead.
TEST(AskbriefComponentWriting, ProductIdentifiersTheDatasetCannotFilterOn) {
  const host::PayloadMetadataAdapter adapter = sales_adapter();
  Json contract = planned_contract();
  contract["execution_ref"]["dataset_alias"] = "ds_other";
  EXPECT_EQ(&_resolve_asin_filter(contract, "B0CXYZ1234 和 b0aaaa0001 上月销量", &adapter), &contract);
  EXPECT_EQ(contract["status"], "clarify_required");
  EXPECT_EQ(contract["model_view"]["component_filter_state"], "clarify_required");
  EXPECT_EQ(contract["model_view"]["next_action"], "ask_user_for_component_filter");
  EXPECT_EQ(
      contract["model_view"]["clarification_messages_zh"],
      Json::array({"当前数据集不支持按ASIN筛选，无法限定“B0CXYZ1234、B0AAAA0001”，已阻止扩大为全范围查询；"
                   "请改用可按ASIN筛选的数据集，或确认是否不需要该筛选。"}));
  EXPECT_FALSE(contract["execution_ref"].contains("query_template"));
  EXPECT_FALSE(contract["execution_ref"].contains("resolved_component_filters"));
}

// ---- Resolution of one field

struct Resolution {
  Json contract = planned_contract();
  CountingEnumeration enumeration;
  EnumCache cache;
  ConsumedValues consumed;

  Json& resolve(std::string_view field, std::string_view query, bool labeled_only = false, bool auto_enum = true,
                const host::MetadataAdapter* adapter = nullptr) {
    return _resolve_enum_component_filter(contract, query, spec_of(field), enumeration.fn(),
                                          {.auto_enum = auto_enum,
                                           .adapter = adapter,
                                           .enum_cache = cache,
                                           .labeled_only = labeled_only,
                                           .consumed = &consumed});
  }
  const Json& messages() const { return contract.at("model_view").at("clarification_messages_zh"); }
};

TEST(AskbriefComponentResolution, LeftAloneWhenNothingIsToBeResolved) {
  {
    Resolution r;
    r.contract.erase("execution_ref");
    const Json before = r.contract;
    EXPECT_EQ(&r.resolve("channel_name", "渠道是栖橙谷-美国"), &r.contract);
    EXPECT_EQ(r.contract, before);
  }
  {
    Resolution r;
    r.contract["execution_ref"]["resolved_component_filters"] = Json::array({{{"field_name", "channel_name"}}});
    const Json before = r.contract;
    r.resolve("channel_name", "渠道是栖橙谷-美国");
    EXPECT_EQ(r.contract, before);
  }
  {
    // First pass: only labelled values count, even when authorised values stand bare.
    Resolution r;
    r.enumeration.answer(102, "channel_name", Json::array({"栖橙谷-美国"}));
    const Json before = r.contract;
    r.resolve("channel_name", "看栖橙谷-美国的销量", true);
    EXPECT_EQ(r.contract, before);
    // Second pass: a field without reverse lookup and without a value is not even enumerated.
    r.resolve("category", "家居的销量");
    EXPECT_EQ(r.contract, before);
    EXPECT_TRUE(r.enumeration.calls.empty());
  }
  {
    // No component for the field and no value named for it: nothing to look for.
    Resolution r;
    r.contract["execution_ref"]["filter_components"] = Json::array();
    const Json before = r.contract;
    r.resolve("channel_name", "看栖橙谷-美国的销量");
    EXPECT_EQ(r.contract, before);
    EXPECT_TRUE(r.enumeration.calls.empty());
  }
}

// A value named for a field the selected dataset cannot filter on would be dropped, and the
// query would run over every value of the field: the user is asked instead.
TEST(AskbriefComponentResolution, NamedValueWithoutComponentAsksTheUser) {
  const struct {
    const char* field;
    const char* query;
    bool labeled_only;
    const char* label;
    const char* requested;
  } cases[] = {
      {"brand_name", "品牌是VELTRA，看上月销售额", true, "品牌", "VELTRA"},
      {"channel_name", "渠道为栖橙谷-美国、栖橙谷-加拿大中任意一个", true, "渠道", "栖橙谷-美国"},
      {"dept_name", "看市场部上月的销售额", true, "部门", "市场部"},
      {"model", "看QTM-352上月销量", false, "产品型号", "QTM-352"},
  };
  for (const auto& c : cases) {
    Resolution r;
    r.contract["execution_ref"]["filter_components"] = Json::array();
    r.resolve(c.field, c.query, c.labeled_only);
    EXPECT_EQ(r.contract["status"], "clarify_required") << c.query;
    EXPECT_EQ(r.contract["model_view"]["component_filter_state"], "clarify_required") << c.query;
    EXPECT_EQ(r.contract["model_view"]["next_action"], "ask_user_for_component_filter") << c.query;
    EXPECT_EQ(r.messages(), Json::array({std::string("当前数据集不支持按") + c.label + "筛选，无法限定“" +
                                         c.requested + "”，已阻止扩大为全范围查询；请改用可按" + c.label +
                                         "筛选的数据集，或确认是否不需要该筛选。"}))
        << c.query;
    EXPECT_FALSE(r.contract["execution_ref"].contains("query_template")) << c.query;
    EXPECT_TRUE(r.enumeration.calls.empty()) << c.query;
    EXPECT_TRUE(r.consumed.empty()) << c.query;
  }
}

TEST(AskbriefComponentResolution, BlocksWhenTheValuesCannotBeEnumerated) {
  const std::string failed_tail = "），重试无效——通常是该筛选组件的元数据配置异常，请提交反馈由平台侧核查；已阻止扩大为全范围查询。";
  const struct {
    const char* name;
    const char* field;
    const char* query;
    bool auto_enum;
    bool raises;
    const char* status;
    const char* state;
    const char* next_action;
    std::string message;  // empty: the contract comes back unchanged
  } cases[] = {
      {"auto_enum off, value named", "channel_name", "渠道是栖橙谷-美国", false, false, "blocked", "enum_unavailable",
       "retry_component_permission_enum",
       "当前未能枚举渠道“栖橙谷-美国”的授权原值，已阻止扩大为全范围查询；请原样重试一次。"},
      {"auto_enum off, nothing named", "channel_name", "看销量", false, false, "", "", "", ""},
      {"no values, value named", "channel_name", "渠道是栖橙谷-美国", true, false, "blocked", "enum_unavailable",
       "retry_component_permission_enum",
       "当前未能枚举渠道“栖橙谷-美国”的授权原值，已阻止扩大为全范围查询；请原样重试一次。"},
      {"no values, nothing named", "channel_name", "看销量", true, false, "", "", "", ""},
      {"call failed, value named", "channel_name", "渠道是栖橙谷-美国", true, true, "blocked", "enum_failed",
       "report_component_enum_defect",
       "渠道“栖橙谷-美国”的授权枚举调用失败（LookupError: field_not_exposed" + failed_tail},
      {"call failed, nothing named", "dept_name", "看销量", true, true, "blocked", "enum_failed",
       "report_component_enum_defect", "部门的授权枚举调用失败（LookupError: field_not_exposed" + failed_tail},
  };
  for (const auto& c : cases) {
    Resolution r;
    if (c.raises) {
      r.enumeration.raise(101, "dept_name", [] { throw LookupError("field_not_exposed"); });
      r.enumeration.raise(102, "channel_name", [] { throw LookupError("field_not_exposed"); });
    }
    const Json before = r.contract;
    r.resolve(c.field, c.query, false, c.auto_enum);
    EXPECT_EQ(r.enumeration.calls.size(), c.auto_enum ? 1u : 0u) << c.name;
    if (c.message.empty()) {
      EXPECT_EQ(r.contract, before) << c.name;
      continue;
    }
    EXPECT_EQ(r.contract["status"], c.status) << c.name;
    EXPECT_EQ(r.contract["model_view"]["component_filter_state"], c.state) << c.name;
    EXPECT_EQ(r.contract["model_view"]["next_action"], c.next_action) << c.name;
    EXPECT_EQ(r.messages(), Json::array({c.message})) << c.name;
    EXPECT_FALSE(r.contract["execution_ref"].contains("query_template")) << c.name;
    EXPECT_TRUE(r.consumed.empty()) << c.name;
  }
}

TEST(AskbriefComponentResolution, FailureCachedByAnEarlierCallIsReportedAgain) {
  Resolution r;
  r.enumeration.raise(102, "channel_name", [] { throw RuntimeError("no_permission_table"); });
  r.cache[{"102", "channel_name"}] = {{}, {"RuntimeError: no_permission_table"}};
  r.resolve("channel_name", "渠道是栖橙谷-美国");
  EXPECT_TRUE(r.enumeration.calls.empty());
  EXPECT_EQ(r.contract["model_view"]["component_filter_state"], "enum_failed");
}

TEST(AskbriefComponentResolution, PinsOrAsks) {
  const Json shop = Json::array({"栖橙谷-美国", "栖橙谷-加拿大", "栖橙谷-tiktok"});
  const struct {
    const char* name;
    const char* field;
    const char* query;
    Json values;
    Json rows;            // the component rows written
    std::string message;  // the question, when one is asked
    Strings consumed;
  } cases[] = {
      {"two base hits", "channel_name", "查栖橙谷的所有ASIN", Json::array({"栖橙谷-美国", "栖橙谷-加拿大"}),
       Json::array(),
       "渠道“栖橙谷”没有唯一完整等值的授权成员，当前账号可见的近似成员：“栖橙谷-美国”、“栖橙谷-加拿大”；"
       "请指定当前账号可见的准确渠道名称。",
       {}},
      {"one base hit", "channel_name", "查栖橙谷的所有ASIN", Json::array({"栖橙谷-美国", "禾岚仕-日本"}),
       Json::array({row("channel_name", "=", "栖橙谷-美国")}), "", {"栖橙谷-美国"}},
      {"listed, all authorised", "channel_name", "筛选渠道为栖橙谷-美国、栖橙谷-tiktok、栖橙谷-加拿大中任意一个", shop,
       Json::array({row("channel_name", "in", shop)}), "",
       {"栖橙谷-美国、栖橙谷-加拿大、栖橙谷-tiktok", "栖橙谷-美国", "栖橙谷-加拿大", "栖橙谷-tiktok"}},
      {"listed, one authorised", "channel_name", "筛选渠道为栖橙谷-美国、栖橙谷-tiktok、栖橙谷-加拿大中任意一个",
       Json::array({"禾岚仕-日本", "栖橙谷-tiktok"}), Json::array({row("channel_name", "=", "栖橙谷-tiktok")}), "",
       {"栖橙谷-tiktok"}},
      {"listed, none authorised", "channel_name", "筛选渠道为栖橙谷-美国、栖橙谷-tiktok、栖橙谷-加拿大中任意一个",
       Json::array({"禾岚仕-日本"}), Json::array(),
       "识别到渠道“栖橙谷-美国”等表述，但均不在当前账号授权范围内，已阻止扩大为全范围查询；请改用当前账号可见的渠道取值，"
       "或确认是否需要该筛选。",
       {}},
      {"labelled, equal after normalising", "brand_name", "品牌是veltra的销售额", Json::array({"禾岚仕", "VELTRA"}),
       Json::array({row("brand_name", "=", "VELTRA")}), "", {"veltra"}},
      {"labelled, near members", "brand_name", "品牌是禾岚仕的销售额",
       Json::array({"禾岚仕体系外", "VELTRA", "禾岚仕-2", "1禾岚仕", "禾岚仕3", "禾岚仕4", "禾岚仕5", "禾岚仕6", "禾岚仕7",
                    "禾岚仕8"}),
       Json::array(),
       "品牌“禾岚仕”没有唯一完整等值的授权成员，当前账号可见的近似成员：“禾岚仕体系外”、“禾岚仕-2”、“1禾岚仕”、“禾岚仕3”、"
       "“禾岚仕4”、“禾岚仕5”、“禾岚仕6”、“禾岚仕7”；请指定当前账号可见的准确品牌名称。",
       {}},
      {"labelled, no near member", "brand_name", "品牌是禾岚仕的销售额", Json::array({"VELTRA"}), Json::array(),
       "品牌“禾岚仕”没有唯一完整等值的授权成员，请指定当前账号可见的准确品牌名称。", {}},
      {"labelled, two equal values", "brand_name", "品牌是veltra", Json::array({"Veltra", "VELTRA "}), Json::array(),
       "品牌“veltra”没有唯一完整等值的授权成员，当前账号可见的近似成员：“Veltra”、“VELTRA”；请指定当前账号可见的准确品牌名称。",
       {}},
      {"department, numerals equated", "dept_name", "看9部的销售额", Json::array({"项目九部", "九部"}),
       Json::array({row("dept_name", "=", "九部")}), "", {"9部", "九部"}},
      {"department, never a part of another", "dept_name", "看9部的销售额", Json::array({"项目九部"}), Json::array(),
       "部门“9部”没有唯一完整等值的授权成员，当前账号可见的近似成员：“项目九部”；请指定当前账号可见的准确部门名称。", {}},
  };
  for (const auto& c : cases) {
    Resolution r;
    const Json table_id = c.field == std::string("channel_name") ? 102 : c.field == std::string("brand_name") ? 104 : 101;
    r.enumeration.answer(table_id, c.field, c.values);
    r.resolve(c.field, c.query);
    EXPECT_EQ(r.enumeration.calls_for(c.field), 1) << c.name;
    if (c.message.empty()) {
      EXPECT_EQ(r.contract["status"], "planned") << c.name;
      EXPECT_EQ(component_rows(r.contract), c.rows) << c.name;
      EXPECT_EQ(r.messages(), Json::array()) << c.name;
    } else {
      EXPECT_FALSE(r.contract["execution_ref"].contains("query_template")) << c.name;
      EXPECT_EQ(r.contract["status"], "clarify_required") << c.name;
      EXPECT_EQ(r.contract["model_view"]["next_action"], "ask_user_for_component_filter") << c.name;
      EXPECT_EQ(r.messages(), Json::array({c.message})) << c.name;
    }
    EXPECT_EQ(Strings(r.consumed.begin(), r.consumed.end()),
              [&] {
                Strings normalized;
                for (const std::string& v : c.consumed) normalized.push_back(_normalize_component_value(v));
                std::sort(normalized.begin(), normalized.end());
                return normalized;
              }())
        << c.name;
  }
}

TEST(AskbriefComponentResolution, BareCodeHeldByTwoFieldsIsAskedAbout) {
  const auto prepare = [](Resolution& r) {
    r.enumeration.answer(108, "model", Json::array({"QTM-352"}));
    r.enumeration.answer(109, "spu", Json::array({"QTM-352"}));
  };
  Resolution bare;
  prepare(bare);
  bare.resolve("model", "看QTM-352的销量");
  EXPECT_EQ(bare.contract["status"], "clarify_required");
  EXPECT_EQ(bare.messages(), Json::array({"“QTM-352”同时是“产品型号”、“SPU”的授权值，无法确定你要按哪个字段筛选；"
                                          "请指明字段，例如「产品型号是QTM-352」。"}));
  EXPECT_EQ(bare.enumeration.fields_called(), (Strings{"model", "sell_sku", "ed_sku", "spu"}));

  Resolution labelled;
  prepare(labelled);
  labelled.resolve("model", "产品型号是QTM-352");
  EXPECT_EQ(component_rows(labelled.contract), Json::array({row("model", "=", "QTM-352")}));
  EXPECT_EQ(labelled.enumeration.fields_called(), Strings{"model"});

  // Several complete values written out are no bare single value: no collision test.
  Resolution listed;
  listed.enumeration.answer(102, "channel_name", Json::array({"栖橙谷-美国", "栖橙谷-加拿大"}));
  listed.resolve("channel_name", "栖橙谷-美国和栖橙谷-加拿大的销量");
  EXPECT_EQ(component_rows(listed.contract),
            Json::array({row("channel_name", "in", Json::array({"栖橙谷-美国", "栖橙谷-加拿大"}))}));
  EXPECT_EQ(listed.enumeration.fields_called(), Strings{"channel_name"});

  // Without auto_enum nothing could be enumerated to collide with.
  Resolution off;
  prepare(off);
  off.resolve("model", "看QTM-352的销量", false, false);
  EXPECT_EQ(off.contract["model_view"]["component_filter_state"], "enum_unavailable");
}

// ---- The pass

struct Pass {
  Json contract = planned_contract();
  CountingEnumeration enumeration;

  Pass() {
    enumeration.answer(101, "dept_name", Json::array({"运营一部", "项目九部", "运营中心"}));
    enumeration.answer(102, "channel_name", Json::array({"栖橙谷-美国", "栖橙谷-加拿大", "veltra-shopify-美国"}));
    enumeration.answer(103, "country_name", Json::array({"美国", "加拿大", "英国"}));
    enumeration.answer(104, "brand_name", Json::array({"VELTRA", "禾岚仕"}));
    enumeration.answer(105, "team_username", Json::array({"亚马逊-运营C组", "张三"}));
    enumeration.answer(106, "sell_sku", Json::array({"KR-UX-PD-402-319"}));
    enumeration.answer(107, "ed_sku", Json::array({"MIRT5290417", "CXYZ1234"}));
    enumeration.answer(108, "model", Json::array({"QTM-352"}));
    enumeration.answer(109, "spu", Json::array({"AB-12"}));
  }
  Json& run(std::string_view query, const host::MetadataAdapter* adapter = nullptr, bool auto_enum = true) {
    return _resolve_component_filters(contract, query, enumeration.fn(), {.auto_enum = auto_enum, .adapter = adapter});
  }
};

TEST(AskbriefComponentPass, NamedValuesBecomeFiltersInTheirOrder) {
  const host::PayloadMetadataAdapter adapter = sales_adapter();
  Pass pass;
  Json& result =
      pass.run("B0CXYZ1234 在栖橙谷-美国上个月按品牌是VELTRA，部门=运营一部，看 MIRT5290417 的销量", &adapter);
  EXPECT_EQ(&result, &pass.contract);
  EXPECT_EQ(pass.contract["status"], "planned");
  // Identifiers first, then the labelled fields, then the bare ones, each in table order.
  EXPECT_EQ(component_rows(pass.contract),
            Json::array({row("asin", "=", "B0CXYZ1234"), row("dept_name", "=", "运营一部"),
                         row("brand_name", "=", "VELTRA"), row("channel_name", "=", "栖橙谷-美国"),
                         row("ed_sku", "=", "MIRT5290417")}));
  EXPECT_EQ(pass.contract["model_view"]["component_filter_state"], "resolved");
  EXPECT_EQ(pass.contract["model_view"]["component_filter_disclosures_zh"].size(), 5u);
  // Every field at most once, each call asking for 500 values; the bare department name was
  // checked against every coded field.
  EXPECT_EQ(pass.enumeration.fields_called(),
            (Strings{"dept_name", "sell_sku", "ed_sku", "model", "spu", "brand_name", "channel_name", "country_name",
                     "team_username"}));
  for (const auto& call : pass.enumeration.calls) EXPECT_EQ(call.limit, 500);
}

TEST(AskbriefComponentPass, OnlyPlannedContractsAreTouched) {
  for (const Json& status : {Json("clarify_required"), Json("blocked"), Json(nullptr)}) {
    const host::PayloadMetadataAdapter adapter = sales_adapter();
    Pass pass;
    pass.contract["status"] = status;
    const Json before = pass.contract;
    pass.run("渠道是栖橙谷-美国 B0CXYZ1234", &adapter);
    EXPECT_EQ(pass.contract, before);
    EXPECT_TRUE(pass.enumeration.calls.empty());
  }
  Pass pass;
  pass.contract.erase("status");
  const Json before = pass.contract;
  pass.run("渠道是栖橙谷-美国");
  EXPECT_EQ(pass.contract, before);

  Json not_a_record = Json::array();
  EXPECT_EQ(tests::error_of([&] { _resolve_component_filters(not_a_record, "q", nullptr, {.auto_enum = true}); }),
            "TypeError:contract_must_be_object");
  EXPECT_EQ(tests::error_of([&] { pass.run("\xff"); }), "ValueError:query_must_be_valid_utf8");
}

TEST(AskbriefComponentPass, FirstBlockEndsTheWholePass) {
  const host::PayloadMetadataAdapter adapter = sales_adapter();
  Pass pass;
  pass.run("B0CXYZ1234 渠道是栖橙谷-日本的数据，品牌是VELTRA，看 QTM-352", &adapter);
  EXPECT_EQ(pass.contract["status"], "clarify_required");
  EXPECT_EQ(pass.contract["model_view"]["clarification_messages_zh"],
            Json::array({"渠道“栖橙谷-日本”没有唯一完整等值的授权成员，请指定当前账号可见的准确渠道名称。"}));
  // The identifier row left with the template; its record and disclosure stay.
  EXPECT_FALSE(pass.contract["execution_ref"].contains("query_template"));
  EXPECT_EQ(pass.contract["execution_ref"]["resolved_component_filters"].size(), 1u);
  EXPECT_EQ(pass.contract["model_view"]["component_filter_disclosures_zh"],
            Json::array({"商品 ID 按原文字面锁定为 B0CXYZ1234。"}));
  EXPECT_EQ(pass.enumeration.fields_called(), Strings{"channel_name"});
}

TEST(AskbriefComponentPass, CrossFieldEnumerationIsReused) {
  Pass pass;
  pass.run("看MIRT5290417和QTM-352的销量");
  EXPECT_EQ(component_rows(pass.contract),
            Json::array({row("ed_sku", "=", "MIRT5290417"), row("model", "=", "QTM-352")}));
  EXPECT_EQ(pass.contract["model_view"]["component_filter_state"], "resolved");
  for (const char* field : {"sell_sku", "ed_sku", "model", "spu"}) EXPECT_EQ(pass.enumeration.calls_for(field), 1) << field;
}

TEST(AskbriefComponentPass, ValuesTakenByOneFieldAreNotTakenByAnother) {
  const struct {
    const char* query;
    Json rows;
  } cases[] = {
      // The window's dates have the channel-SKU shape.
      {"沿用 2026-06-01 至 2026-06-30 的口径看销量", Json::array()},
      // Labelled first: the model pattern does not take the channel SKU again.
      {"渠道SKU是KR-UX-PD-402-319", Json::array({row("sell_sku", "=", "KR-UX-PD-402-319")})},
      // The brand is no channel base.
      {"品牌是VELTRA的销量", Json::array({row("brand_name", "=", "VELTRA")})},
      // The listed channels hold 美国 and 加拿大: no country filter the user never asked for.
      {"渠道为栖橙谷-美国、栖橙谷-加拿大中任意一个",
       Json::array({row("channel_name", "in", Json::array({"栖橙谷-美国", "栖橙谷-加拿大"}))})},
      // Generic words are no base: 亚马逊 names no sales team.
      {"亚马逊的销量", Json::array()},
  };
  for (const auto& c : cases) {
    Pass pass;
    pass.run(c.query);
    EXPECT_EQ(pass.contract["status"], "planned") << c.query;
    EXPECT_EQ(component_rows(pass.contract), c.rows) << c.query;
  }
}

TEST(AskbriefComponentPass, WithoutAdapterComponentsStillResolve) {
  Pass pass;
  Json& components = pass.contract["execution_ref"]["filter_components"];
  components.erase(components.begin() + 6);  // ed_sku
  pass.run("B0CXYZ1234 渠道是栖橙谷-美国");
  EXPECT_EQ(component_rows(pass.contract), Json::array({row("channel_name", "=", "栖橙谷-美国")}));
}

TEST(AskbriefComponentPass, AutoEnumOff) {
  Pass named;
  named.run("渠道是栖橙谷-美国", nullptr, false);
  EXPECT_EQ(named.contract["model_view"]["component_filter_state"], "enum_unavailable");
  Pass none;
  const Json before = none.contract;
  none.run("看上个月的销量", nullptr, false);
  EXPECT_EQ(none.contract, before);
  EXPECT_TRUE(named.enumeration.calls.empty());
  EXPECT_TRUE(none.enumeration.calls.empty());
}

TEST(AskbriefComponentPass, FailingEnumerationOfAReverseLookupFieldBlocks) {
  // Kept as designed: the field was never named, yet a broken component cannot be searched.
  Pass pass;
  pass.enumeration.raise(103, "country_name", [] { throw RuntimeError("country_component_broken"); });
  pass.run("看上个月的销量");
  EXPECT_EQ(pass.contract["status"], "blocked");
  EXPECT_EQ(pass.contract["model_view"]["component_filter_state"], "enum_failed");
  EXPECT_EQ(pass.enumeration.fields_called(), (Strings{"dept_name", "channel_name", "country_name"}));
}

// ---- The example account

// The example account's planned contract on its daily sales dataset, with no filter
// component listed (every component comes from the metadata), and its enumeration.
struct ExampleAccount {
  host::PayloadMetadataAdapter adapter{host::read_metadata_payload(tests::example_account_path())};
  Json permission_values = [] {
    std::ifstream in(tests::example_permission_values_path());
    std::stringstream text;
    text << in.rdbuf();
    return parse_json(text.str());
  }();
  std::vector<std::string> calls;

  Json plan(std::string_view query) {
    Json contract = planned_contract(Json::array());
    contract["execution_ref"]["dataset_alias"] = "ds_sales_daily";
    const EnumFn enumerate = [&](const Json& table_id, const std::string& field_name, int limit) -> Json {
      calls.push_back(write_json(table_id) + "." + field_name + "/" + std::to_string(limit));
      const Json* table = find_member(permission_values, write_json(table_id));
      const Json* values = table != nullptr ? find_member(*table, field_name) : nullptr;
      return values != nullptr ? *values : Json(nullptr);
    };
    return _resolve_component_filters(contract, query, enumerate, {.auto_enum = true, .adapter = &adapter});
  }
};

TEST(AskbriefComponentExampleAccount, WorkedExamples) {
  const struct {
    const char* query;
    Json rows;
    const char* message;
  } cases[] = {
      {"上个月渠道是栖橙谷-美国，部门=运营一部，品牌是VELTRA的销售额",
       Json::array({row("dept_name", "=", "运营一部"), row("channel_name", "=", "栖橙谷-美国"),
                    row("brand_name", "=", "VELTRA")}),
       nullptr},
      {"看B0CXYZ1234在项目9部的销量", Json::array({row("asin", "=", "B0CXYZ1234"), row("dept_name", "=", "项目九部")}),
       nullptr},
      {"渠道SKU是KR-UX-PD-402-319", Json::array({row("sell_sku", "=", "KR-UX-PD-402-319")}), nullptr},
      {"查栖橙谷的所有ASIN", nullptr,
       "渠道“栖橙谷”没有唯一完整等值的授权成员，当前账号可见的近似成员：“栖橙谷-美国”、“栖橙谷-加拿大”、“栖橙谷-tiktok”；"
       "请指定当前账号可见的准确渠道名称。"},
      {"看QTM-352的销量", nullptr,
       "“QTM-352”同时是“产品型号”、“SPU”的授权值，无法确定你要按哪个字段筛选；请指明字段，例如「产品型号是QTM-352」。"},
      {"看MIRT5290417的销量", nullptr,
       "“MIRT5290417”同时是“公司SKU”、“渠道SKU”的授权值，无法确定你要按哪个字段筛选；请指明字段，例如「公司SKU是MIRT5290417」。"},
      {"帮我查询魔法部的数据", nullptr,
       "部门“魔法部”没有唯一完整等值的授权成员，请指定当前账号可见的准确部门名称。"},
  };
  for (const auto& c : cases) {
    ExampleAccount account;
    const Json contract = account.plan(c.query);
    if (c.message == nullptr) {
      EXPECT_EQ(contract["status"], "planned") << c.query;
      EXPECT_EQ(component_rows(contract), c.rows) << c.query;
    } else {
      EXPECT_EQ(contract["status"], "clarify_required") << c.query;
      EXPECT_EQ(contract["model_view"]["clarification_messages_zh"], Json::array({c.message})) << c.query;
    }
    for (const std::string& call : account.calls) EXPECT_TRUE(call.ends_with("/500")) << call;
  }

  ExampleAccount account;
  account.plan("上个月渠道是栖橙谷-美国，部门=运营一部，品牌是VELTRA的销售额");
  EXPECT_EQ(account.calls,
            (Strings{"920004.dept_name/500", "920005.sell_sku/500", "920005.ed_sku/500", "920005.model/500",
                     "920005.spu/500", "920002.channel_name/500", "920006.brand_name/500",
                     "920003.country_name/500"}));
}

// The example account's metadata without the asin field of its instant dataset, which the
// requests below select.
host::PayloadMetadataAdapter example_account_without_asin() {
  Json payload = testing::example_payload();
  Json& fields = payload.at("fields");
  fields.erase(std::remove_if(fields.begin(), fields.end(),
                              [](const Json& row) {
                                return row.at("dataset_alias") == "ds_instant_overview" &&
                                       row.at("field_name") == "asin";
                              }),
               fields.end());
  return host::PayloadMetadataAdapter(payload);
}

// Requests that name a value the selected dataset cannot filter on, end to end: each is a
// question to the user, with no template left to run.
TEST(AskbriefComponentExampleAccount, NamedValueTheDatasetCannotFilterOn) {
  const clock::ScopedClock fixed(tests::utc(2026, 5, 20, 2));
  const host::PayloadMetadataAdapter without_asin = example_account_without_asin();
  const struct {
    const char* query;
    const host::MetadataAdapter& adapter;
    const char* label;
    const char* requested;
  } cases[] = {
      {"品牌是VELTRA，看上月销售额", testing::example_adapter(), "品牌", "VELTRA"},
      {"看QTM-352上月销量", testing::example_adapter(), "产品型号", "QTM-352"},
      // Not read as the company SKU CXYZ1234 either.
      {"上个月B0CXYZ1234的销售额", without_asin, "ASIN", "B0CXYZ1234"},
  };
  for (const auto& c : cases) {
    const testing::EnumFake enumeration;
    const Json contract =
        build_model_askbrief(c.adapter, c.query, Json::array(), nullptr, {.enum_fn = enumeration.fn()});
    const Json& view = contract.at("model_view");
    EXPECT_EQ(contract.at("status"), "clarify_required") << c.query;
    EXPECT_EQ(member_or_null(view, "next_action"), "ask_user_for_component_filter") << c.query;
    EXPECT_EQ(member_or_null(view, "component_filter_state"), "clarify_required") << c.query;
    EXPECT_EQ(view.at("clarification_messages_zh"),
              Json::array({std::string("当前数据集不支持按") + c.label + "筛选，无法限定“" + c.requested +
                           "”，已阻止扩大为全范围查询；请改用可按" + c.label +
                           "筛选的数据集，或确认是否不需要该筛选。"}))
        << c.query;
    const Json& execution = contract.at("execution_ref");
    EXPECT_FALSE(execution.contains("query_template")) << c.query;
    EXPECT_FALSE(execution.contains("query_templates")) << c.query;
    EXPECT_FALSE(execution.contains("resolved_component_filters")) << c.query;
    // Unplanned: the agent is given the only catalogue it may pick another dataset from.
    EXPECT_TRUE(execution.contains("fallback_catalog")) << c.query;
  }

  // Where the dataset has the field, the identifier is its only filter.
  const testing::EnumFake enumeration;
  const Json planned = build_model_askbrief(testing::example_adapter(), "上个月B0CXYZ1234的销售额",
                                            Json::array(), nullptr, {.enum_fn = enumeration.fn()});
  EXPECT_EQ(planned.at("status"), "planned");
  EXPECT_EQ(component_rows(planned), Json::array({row("asin", "=", "B0CXYZ1234")}));
}

// ---- Mended faults

TEST(AskbriefComponentMends, IdentifierFragmentIsNoCompanySku) {
  const host::PayloadMetadataAdapter adapter = sales_adapter();
  Pass pass;  // CXYZ1234 is even an authorised company SKU
  pass.run("看B0CXYZ1234的销量", &adapter);
  EXPECT_EQ(pass.contract["status"], "planned");
  EXPECT_EQ(component_rows(pass.contract), Json::array({row("asin", "=", "B0CXYZ1234")}));
  EXPECT_EQ(pass.enumeration.calls_for("ed_sku"), 0);

  // Also when the identifier could not be written: without an adapter, or without a template.
  Pass without_adapter;
  without_adapter.run("看B0CXYZ1234的销量");
  Pass without_template;
  without_template.contract["execution_ref"].erase("query_template");
  without_template.run("看B0CXYZ1234的销量", &adapter);
  for (const Pass* p : {&without_adapter, &without_template}) {
    EXPECT_EQ(p->contract["status"], "planned");
    EXPECT_FALSE(p->contract["execution_ref"].contains("resolved_component_filters"));
    EXPECT_EQ(p->enumeration.calls_for("ed_sku"), 0);
  }
}

TEST(AskbriefComponentMends, IdentifiersForADatasetWithoutAsinAreNotMisread) {
  const host::PayloadMetadataAdapter adapter = sales_adapter();
  Pass pass;  // ds_other has no asin field; CXYZ1234 is an authorised company SKU
  pass.contract["execution_ref"]["dataset_alias"] = "ds_other";
  pass.run("上个月B0CXYZ1234的销售额", &adapter);
  EXPECT_EQ(pass.contract["status"], "clarify_required");
  EXPECT_EQ(pass.contract["model_view"]["clarification_messages_zh"],
            Json::array({"当前数据集不支持按ASIN筛选，无法限定“B0CXYZ1234”，已阻止扩大为全范围查询；"
                         "请改用可按ASIN筛选的数据集，或确认是否不需要该筛选。"}));
  EXPECT_TRUE(pass.enumeration.calls.empty());
}

TEST(AskbriefComponentMends, DepartmentNamesAreNeitherCutNorGluedToTimeWords) {
  const std::string unknown = "没有唯一完整等值的授权成员，";
  const struct {
    const char* query;
    Json rows;
    std::string message;  // the question, when one is asked
  } cases[] = {
      {"上个月运营二部的销售额", Json::array({row("dept_name", "=", "运营二部")}), ""},
      {"看一下项目九部上月的销售额", Json::array({row("dept_name", "=", "项目九部")}), ""},
      {"上个月按部门看销售额", Json::array(), ""},
      {"上个月9部的销售额", nullptr,
       "部门“9部”" + unknown + "当前账号可见的近似成员：“项目九部”；请指定当前账号可见的准确部门名称。"},
      {"上个月市场部的销售额", nullptr, "部门“市场部”" + unknown + "请指定当前账号可见的准确部门名称。"},
      {"销售二部和运营二部上个月的销售额", nullptr,
       "部门“二部”" + unknown + "请指定当前账号可见的准确部门名称。"},
  };
  for (const auto& c : cases) {
    Pass pass;
    pass.enumeration.answer(101, "dept_name",
                            Json::array({"运营一部", "运营二部", "销售二部", "项目九部", "运营中心"}));
    pass.run(c.query);
    if (c.message.empty()) {
      EXPECT_EQ(pass.contract["status"], "planned") << c.query;
      EXPECT_EQ(component_rows(pass.contract), c.rows) << c.query;
    } else {
      EXPECT_EQ(pass.contract["status"], "clarify_required") << c.query;
      EXPECT_EQ(pass.contract["model_view"]["clarification_messages_zh"], Json::array({c.message}))
          << c.query;
    }
  }
}

TEST(AskbriefComponentMends, LongEnumerationAnswerIsReadToTheLimit) {
  Json first = Json::array();
  for (int i = 0; i < COMPONENT_ENUM_LIMIT; ++i) first.push_back("店铺-" + std::to_string(i));
  Json longer = first;
  for (int i = COMPONENT_ENUM_LIMIT; i < 1'000'000; ++i) longer.push_back("店铺-" + std::to_string(i));
  const auto run = [](const Json& channels, const char* query) {
    Pass pass;
    pass.enumeration.answer(102, "channel_name", channels);
    pass.run(query);
    return pass.contract;
  };
  // Named beyond the limit, and found by the reverse lookup among the first values.
  for (const char* query : {"渠道是店铺-700000的销量", "看店铺的销量"}) {
    EXPECT_EQ(run(longer, query), run(first, query)) << query;
  }
}

TEST(AskbriefComponentMends, DateBeforeACodeDoesNotHideIt) {
  Pass pass;
  pass.run("沿用 2026-06-01 至 2026-06-30 的口径，看 KR-UX-PD-402-319 的销量");
  EXPECT_EQ(pass.contract["status"], "planned");
  EXPECT_EQ(component_rows(pass.contract), Json::array({row("sell_sku", "=", "KR-UX-PD-402-319")}));
}

TEST(AskbriefComponentMends, LabelledDepartmentKeepsItsWholeName) {
  for (const char* query : {"部门=运营一部，看销售额", "部门=运营一部的销售额"}) {
    Pass pass;
    pass.run(query);
    EXPECT_EQ(component_rows(pass.contract), Json::array({row("dept_name", "=", "运营一部")})) << query;
  }
  Pass numbered;
  numbered.run("看项目九部的销售额");
  EXPECT_EQ(component_rows(numbered.contract), Json::array({row("dept_name", "=", "项目九部")}));
}

TEST(AskbriefComponentMends, NullValueIsNoValue) {
  Pass pass;
  pass.enumeration.answer(102, "channel_name", Json::array({nullptr}));
  pass.run("渠道是None的销量");
  EXPECT_EQ(pass.contract["model_view"]["component_filter_state"], "enum_unavailable");
  EXPECT_FALSE(pass.contract["execution_ref"].contains("query_template"));
}

TEST(AskbriefComponentMends, CredentialsNeverReachTheUser) {
  Pass pass;
  pass.enumeration.raise(101, "dept_name", [] {
    throw RuntimeError("query failed on mysql://enum:s3cr3t@10.0.0.5/perm with password=s3cr3t");
  });
  pass.run("部门是运营中心");
  const std::string message = pass.contract["model_view"]["clarification_messages_zh"].back();
  EXPECT_EQ(message,
            "部门“运营中心”的授权枚举调用失败（RuntimeError: query failed on mysql://***@10.0.0.5/perm with "
            "password=***），重试无效——通常是该筛选组件的元数据配置异常，请提交反馈由平台侧核查；已阻止扩大为全范围查询。");
}

TEST(AskbriefComponentMends, DepartmentLabelNeedsACopula) {
  for (const char* query : {"各部门的销售额", "按部门看销售额"}) {
    Pass pass;
    const Json before = pass.contract;
    pass.run(query);
    EXPECT_EQ(pass.contract, before) << query;
  }
  Pass labelled;
  labelled.run("部门是运营中心，看销售额");
  EXPECT_EQ(component_rows(labelled.contract), Json::array({row("dept_name", "=", "运营中心")}));
}

}  // namespace
}  // namespace tessaro::askbrief::detail
