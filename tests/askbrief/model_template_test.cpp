// The query template: order and row limit read from the request, the payload, the currencies
// a request names and the per-currency templates.

#include "tessaro/common/errors.h"
#include "tessaro/common/regex.h"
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

using tests::error_of;

// Builds a field record with the four keys the helpers read. Both flags start false;
// BuildQueryTemplate sets is_snapshot on one metric and erases is_formula from another to show
// that a snapshot metric gets no aggregation while a metric lacking is_formula gets SUM.
Json exec(const char* name, const char* label) {
  return Json{{"field_name", name}, {"label_zh", label}, {"is_formula", false}, {"is_snapshot", false}};
}

// Each order and limit pattern must have a non-empty source. The detection check shows that 对比
// puts CNY ahead of the one currency the request names.
TEST(AskbriefModelTemplate, PatternsCompile) {
  for (const Regex* re : {&LIMIT_RE(), &DESC_RE(), &ASC_RE(), &ORDER_FIELD_RE()}) EXPECT_GT(re->pattern().size(), 0U);
  EXPECT_EQ(_detect_global_currencies("加元对比显示"), (std::vector<std::string>{"CNY", "CAD"}));
}

// Arabic digits may carry spaces and leading zeros, but must fall in 1 to 5000; a value too large
// for int gives nullopt rather than an error. Chinese numerals cover one digit (两 as 2), 十, a
// digit before 十, and 百 with or without 一. A ten plus a unit such as 十五 is refused, and so is 两百.
TEST(AskbriefModelTemplate, ParseCount) {
  const struct {
    const char* text;
    std::optional<int> count;
  } cases[] = {
      {"10", 10},   {" 007 ", 7},      {"5000", 5000},  {"5001", std::nullopt}, {"0", std::nullopt},
      {"99999999999999999999999", std::nullopt}, {"十", 10}, {"二十", 20},     {"一百", 100},
      {"百", 100},  {"两", 2},         {"九", 9},       {"十五", std::nullopt}, {"两百", std::nullopt},
      {"", std::nullopt},
  };
  // The streamed text names the failing input, because the two printed values alone would not show
  // which case failed.
  for (const auto& c : cases) EXPECT_EQ(_parse_count(c.text), c.count) << c.text;
}

// Labels are compared after trimming, and full-width letters are not folded. A label of the form
// name(unit), in ASCII or full-width brackets, also answers to its base name alone.
TEST(AskbriefModelTemplate, MatchOrderedField) {
  const Json fields = Json::array({exec("gmv_usd", "销售额(USD)"), exec("qty", "销量"), exec("gmv", "销售额")});
  // Maps a match to its field_name, or to an empty string when nothing matches, so each
  // expectation is a single string compare.
  const auto bound = [&](const char* label) {
    const Json* f = _match_ordered_field(label, fields);
    return f == nullptr ? std::string() : f->at("field_name").get<std::string>();
  };
  EXPECT_EQ(bound("销售额"), "gmv");  // a full label anywhere wins over an earlier base label
  EXPECT_EQ(bound("ＳＡＬＥＳ"), "");
  EXPECT_EQ(bound(" 销量 "), "qty");
  EXPECT_EQ(bound(""), "");
  const Json only_base = Json::array({exec("gmv_usd", "销售额（USD）"), exec("p", "(x)")});
  // Comparing addresses shows that the result points into the array passed in. Here it is the
  // first element, whose full-width bracketed label still yields the base 销售额.
  EXPECT_EQ(_match_ordered_field("销售额", only_base), &only_base[0]);
  EXPECT_EQ(_match_ordered_field("(x", only_base), nullptr);  // an empty base label never matches
}

// A count alone orders descending by the only metric. A count that _parse_count refuses (十五, 6000)
// drops the order as well as the limit. A sort word with a field but no direction sets neither.
// With two metrics, 按 followed by a label (spaces allowed) binds the field, while 按照 leaves it
// unresolved. A dimension label can be bound too. Where a dimension and a metric share a label,
// the metric wins.
TEST(AskbriefModelTemplate, OrderAndLimit) {
  const Json sales = Json::array({exec("gmv", "销售额")});
  const Json two = Json::array({exec("orders", "订单量"), exec("gmv", "销售额")});
  const Json none = Json::array();
  const Json shop = Json::array({exec("shop", "店铺")});
  // The count in each disclosure is the number of metrics passed: 2 for two and 0 for none. With
  // none, the message speaks of a field instead of a metric.
  const std::string unresolved_metric =
      "用户要求了排序或行数限制，但未能唯一确定排序指标（本次共 2 个指标）：本次查询未应用排序与行数限制，返回的是完整结果集且按服务端自然序排列，不得当作 Top N 汇报。";
  const std::string unresolved_field =
      "用户要求了排序或行数限制，但未能唯一确定排序字段（本次共 0 个指标）：本次查询未应用排序与行数限制，返回的是完整结果集且按服务端自然序排列，不得当作 Top N 汇报。";
  // Builds the one-entry orderBy array returned when a field is bound: its field name and whether
  // it sorts descending.
  const auto order = [](const char* field, bool desc) { return Json::array({Json{{"field", field}, {"desc", desc}}}); };
  const struct {
    const char* query;
    Json dimensions, metrics;
    // Null when no field was bound, whether because none was asked for or because none could be
    // chosen.
    Json order_by;
    std::optional<int> limit;
    // Empty unless an order or limit was asked for and no field could be bound; a span of time
    // never sets it.
    std::string disclosure;
  } cases[] = {
      {"前10名的销售额", shop, sales, order("gmv", true), 10, ""},
      {"TOP5店铺", shop, sales, order("gmv", true), 5, ""},
      {"top 5 店铺", shop, sales, order("gmv", true), 5, ""},
      {"top五店铺", shop, sales, order("gmv", true), std::nullopt, ""},
      {"前十名", shop, sales, order("gmv", true), 10, ""},
      {"前二十名", shop, sales, order("gmv", true), 20, ""},
      {"前一百名", shop, sales, order("gmv", true), 100, ""},
      {"前百名", shop, sales, order("gmv", true), 100, ""},
      {"前十五名", shop, sales, nullptr, std::nullopt, ""},
      {"前6000名", shop, sales, nullptr, std::nullopt, ""},
      {"按销售额排序", shop, sales, nullptr, std::nullopt, ""},
      {"前3天的销售额", shop, sales, nullptr, std::nullopt, ""},
      {"laptop 的销售额", shop, sales, order("gmv", true), std::nullopt, ""},
      {"获取5条记录", shop, sales, order("gmv", true), 5, ""},
      {"前10名，再看top 3", shop, sales, order("gmv", true), 10, ""},
      {"倒数3名", shop, sales, order("gmv", false), std::nullopt, ""},
      {"按销售额从低到高", shop, two, order("gmv", false), std::nullopt, ""},
      {"按 销售额 降序", shop, two, order("gmv", true), std::nullopt, ""},
      {"按照销售额降序", shop, two, nullptr, std::nullopt, unresolved_metric},
      {"按店铺降序", shop, two, order("shop", true), std::nullopt, ""},
      {"按销售额降序", Json::array({exec("gmv_d", "销售额")}), two, order("gmv", true), std::nullopt, ""},
      {"前10名", shop, two, nullptr, std::nullopt, unresolved_metric},
      {"前10名", shop, none, nullptr, std::nullopt, unresolved_field},
      {"销售额降序，最少的前5个", shop, sales, order("gmv", false), 5, ""},
      // A count of months, quarters, weeks, years, days or hours is a span of time, not rows.
      {"前3个月各店铺的销售额", shop, sales, nullptr, std::nullopt, ""},
      // Nor does a span of time leave an unresolved-order disclosure where no field could be bound.
      {"前3个月各店铺的销售额和订单量", shop, two, nullptr, std::nullopt, ""},
      {"前三个月各店铺的销售额", shop, sales, nullptr, std::nullopt, ""},
      {"前两个季度的销售额", shop, sales, nullptr, std::nullopt, ""},
      {"获取6个月数据", shop, sales, nullptr, std::nullopt, ""},
      {"前2个 星期", shop, sales, nullptr, std::nullopt, ""},
      {"前5个工作日", shop, sales, nullptr, std::nullopt, ""},
      {"前3个星期", shop, sales, nullptr, std::nullopt, ""},
      {"前3个天", shop, sales, nullptr, std::nullopt, ""},
      {"前3个小时", shop, sales, nullptr, std::nullopt, ""},
      // 日 alone is no unit of time after 个: it begins a name (日本, 日用品), and the count is rows.
      {"前3个日本店铺的销售额", shop, sales, order("gmv", true), 3, ""},
      {"前3个日用品", shop, sales, order("gmv", true), 3, ""},
      {"只要5个日本站点", shop, sales, order("gmv", true), 5, ""},
      {"top3个月", shop, sales, order("gmv", true), std::nullopt, ""},
      {"前3个月销售额前10名的店铺", shop, sales, order("gmv", true), 10, ""},
      {"前3个月销量最高的店铺", shop, sales, order("gmv", true), std::nullopt, ""},
      {"前10个", shop, sales, order("gmv", true), 10, ""},
      {"前3名", shop, sales, order("gmv", true), 3, ""},
      {"前5个商品", shop, sales, order("gmv", true), 5, ""},
  };
  // A later 最少 overrides an earlier 降序 and turns the order ascending while keeping the count. When
  // two counts appear, the first one sets the limit.
  for (const auto& c : cases) {
    const OrderAndLimit result = _resolve_order_and_limit(c.query, c.dimensions, c.metrics);
    EXPECT_EQ(result.order_by, c.order_by) << c.query;
    EXPECT_EQ(result.row_limit, c.limit) << c.query;
    EXPECT_EQ(result.unresolved_disclosure, c.disclosure) << c.query;
  }
  // A metric without field_name raises once a count needs a field to order by, so every record
  // handed in must carry that key. error_of reports the error kind and its message joined by a
  // colon.
  EXPECT_EQ(error_of([&] { _resolve_order_and_limit("前3名", shop, Json::array({Json{{"label_zh", "销售额"}}})); }),
            "KeyError:field_name");
}

// Payloads are compared as dumped strings, so the key order is fixed: tableId, dimensions,
// metrics, filters, orderBy, limit, then dataComparison and globalCurrency when present. A null or
// empty table id yields a null payload, while 0 is kept. Each alias equals its field.
TEST(AskbriefModelTemplate, BuildQueryTemplate) {
  Json snapshot = exec("stock", "库存");
  snapshot["is_snapshot"] = true;
  Json formula_unset = exec("qty", "销量");
  formula_unset.erase("is_formula");
  const Json dims = Json::array({exec("shop", "店铺")});
  const Json mets = Json::array({snapshot, formula_unset});
  // Only the first date field, D, appears in the filters and the comparison; D2 is not used.
  const Json dates = Json::array({Json{{"field_name", "D"}, {"label_zh", "日期"}}, Json{{"field_name", "D2"}}});
  // Gives two filters on D, >= start and <= end, and a dataComparison on D that carries the
  // comparison's start and end dates.
  const Json yoy = Json{{"start", "2024-05-01"}, {"end", "2024-05-31"}, {"unbounded", false},
                        {"comparison", {{"type", "yoy"}, {"start", "2023-05-01"}, {"end", "2023-05-31"}}}};
  // Null dates with unbounded true add no date filter, and the null comparison adds no
  // dataComparison.
  const Json all_time = Json{{"start", nullptr}, {"end", nullptr}, {"unbounded", true}, {"comparison", nullptr}};
  const struct {
    const char* name;
    Json table_id, dimensions, metrics, date_fields, scope, platforms;
    // Both nullopt and an empty string leave globalCurrency out of the payload.
    std::optional<std::string_view> currency;
    const char* payload;
  } cases[] = {
      {"no table", nullptr, dims, mets, dates, yoy, nullptr, std::nullopt, "null"},
      {"an empty table", "", dims, mets, dates, yoy, nullptr, std::nullopt, "null"},
      {"table 0, no fields", 0, Json::array(), Json::array(), Json::array(), nullptr, nullptr, std::nullopt,
       R"({"tableId":0,"dimensions":[],"metrics":[],"filters":[],"orderBy":null,"limit":null})"},
      {"every part", "T1", dims, mets, dates, yoy, Json::array({" Amazon SC ", "Walmart US"}), "USD",
       R"({"tableId":"T1","dimensions":[{"field":"shop","alias":"shop"}],)"
       R"("metrics":[{"field":"stock","alias":"stock"},{"field":"qty","alias":"qty","aggregation":"SUM"}],)"
       R"("filters":[{"field":"D","operator":">=","value":"2024-05-01"},{"field":"D","operator":"<=","value":"2024-05-31"},)"
       R"({"field":"platform_name","operator":"in","value":["Amazon SC","Walmart US"]}],"orderBy":null,"limit":null,)"
       R"("dataComparison":{"field":"D","startDate":"2023-05-01","endDate":"2023-05-31"},"globalCurrency":"USD"})"},
      {"the all-time window and one platform", 7, Json::array(), Json::array(), dates, all_time,
       Json::array({"  ", " Amazon SC "}), "",
       R"({"tableId":7,"dimensions":[],"metrics":[],"filters":[{"field":"platform_name","operator":"=","value":"Amazon SC"}],"orderBy":null,"limit":null})"},
      {"a comparison without date fields", 7, Json::array(), Json::array(), Json::array(), yoy,
       Json::array({"A", "A"}), std::nullopt,
       R"({"tableId":7,"dimensions":[],"metrics":[],"filters":[{"field":"platform_name","operator":"in","value":["A","A"]}],"orderBy":null,"limit":null})"},
  };
  // Platform names are trimmed and blank ones dropped. One survivor becomes an = filter on
  // platform_name; several become an in filter, with duplicates kept. Without date fields, a
  // comparison adds neither date filters nor dataComparison.
  for (const auto& c : cases) {
    const Json payload =
        _build_query_template(c.table_id, c.dimensions, c.metrics, c.date_fields, c.scope, c.platforms, c.currency);
    EXPECT_EQ(payload.dump(), c.payload) << c.name;
  }

  // The error cases pass five arguments, so platforms and currency take their defaults. Each
  // failure comes either from a missing key or from a scope that is neither an object nor null.
  const struct {
    const char* name;
    Json metrics, dates, scope;
    const char* error;
  } errors[] = {
      {"a field without a name", Json::array({Json{{"label_zh", "x"}}}), dates, yoy, "KeyError:field_name"},
      {"a date field without a name", Json::array(), Json::array({Json{{"label_zh", "日期"}}}), yoy, "KeyError:field_name"},
      {"a start without an end", Json::array(), dates, Json{{"start", "2024-05-01"}}, "KeyError:end"},
      {"a comparison without its end", Json::array(), dates,
       Json{{"start", "2024-05-01"}, {"end", "2024-05-31"}, {"comparison", {{"start", "2023-05-01"}}}}, "KeyError:end"},
      {"a window of another kind", Json::array(), dates, "2024-05", "TypeError:scope_must_be_object_or_null"},
  };
  for (const auto& e : errors) {
    EXPECT_EQ(error_of([&] { _build_query_template(1, Json::array(), e.metrics, e.dates, e.scope); }), e.error) << e.name;
  }
}

// Codes come out in order of first appearance, each at most once. ASCII aliases match in any
// letter case, but full-width letters do not. 人民幣 also counts as CNY.
TEST(AskbriefModelTemplate, DetectCurrencies) {
  using Codes = std::vector<std::string>;
  const struct {
    const char* query;
    Codes codes;
  } cases[] = {
      {"", {}},
      {"按美元显示", {"USD"}},
      {"美元和加元", {"USD", "CAD"}},
      {"加元和美元", {"CAD", "USD"}},
      {"canadian dollar", {"CAD"}},
      {"Canadian Dollar", {"CAD"}},
      {"us dollar", {"USD"}},
      {"USD 和 usd", {"USD"}},
      {"人民幣", {"CNY"}},
      {"同时看加元", {"CNY", "CAD"}},
      {"加元对比显示", {"CNY", "CAD"}},
      {"双币种 加元", {"CNY", "CAD"}},
      {"加元和人民币", {"CAD", "CNY"}},
      {"ＵＳＤ", {}},
      {"美元、欧元、日元", {"USD", "EUR", "JPY"}},
      // ASCII aliases stand alone: no letter before, no letter after but one plural s.
      {"europe", {}},
      {"decade", {}},
      {"arcade", {}},
      {"compound", {}},
      {"eurusd", {}},
      {"100usd", {"USD"}},
      {"USD/CNY", {"USD", "CNY"}},
      {"sales in dollars", {"USD"}},
      {"pounds and euros", {"GBP", "EUR"}},
      {"dollarss", {}},
      {"在europe站按日元", {"JPY"}},
      // Chinese aliases still match wherever they stand (日元 inside 1日元旦).
      {"1月1日元旦的销售额", {"JPY"}},
      // A refused hit blocks nothing: "us dollar" inside "bus dollar" is refused, and the
      // overlapping "dollar" still counts.
      {"bus dollar", {"USD"}},
      {"xcanadian dollar", {"USD"}},
  };
  // 同时, 对比 and 双币种 put CNY first when the request does not name it; a named CNY keeps its place,
  // as in 加元和人民币.
  for (const auto& c : cases) EXPECT_EQ(_detect_global_currencies(c.query), c.codes) << c.query;
  // Returns the first detected code (USD out of two) and nullopt when the request names no
  // currency.
  EXPECT_EQ(_detect_global_currency("美元和加元"), "USD");
  EXPECT_EQ(_detect_global_currency("看销售额"), std::nullopt);
}

// Builds one template per detected currency, in detection order, each with globalCurrency set to
// its code, and leaves query_template equal to the first. The three new keys are appended after
// the existing ones, so later stays where it was.
TEST(AskbriefModelTemplate, MultiCurrencyTemplates) {
  const Json base = Json{{"tableId", 1}, {"filters", Json::array({Json{{"field", "D"}}})}, {"orderBy", nullptr},
                         {"globalCurrency", "USD"}};
  Json contract = Json{{"status", "planned"},
                       {"query_mode", "dataset_query"},
                       {"execution_ref", {{"user_visible", false}, {"query_template", base}, {"later", 1}}}};
  const std::string query = "美元、欧元、日元";
  // Comparing addresses shows that the call hands back the very contract it was given.
  Json& same = _attach_multi_currency_templates(contract, query);
  EXPECT_EQ(&same, &contract);
  const Json& ref = contract.at("execution_ref");
  std::vector<std::string> keys;
  for (const auto& [key, value] : ref.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"user_visible", "query_template", "later", "requested_global_currencies",
                                            "query_templates", "currency_execution_contract_zh"}));
  EXPECT_EQ(ref.at("requested_global_currencies"), Json::array({"USD", "EUR", "JPY"}));
  ASSERT_EQ(ref.at("query_templates").size(), 3U);
  EXPECT_EQ(ref.at("query_templates")[1].at("globalCurrency"), "EUR");
  EXPECT_EQ(ref.at("query_template"), ref.at("query_templates")[0]);

  // Every template is a deep copy: changing one changes no other.
  Json& templates = contract["execution_ref"]["query_templates"];
  templates[0]["filters"][0]["field"] = "changed";
  EXPECT_EQ(contract["execution_ref"]["query_template"]["filters"][0]["field"], "D");
  EXPECT_EQ(templates[1]["filters"][0]["field"], "D");

  // A template without a currency gets one at its end.
  Json bare = Json{{"status", "planned"}, {"query_mode", "dataset_query"},
                   {"execution_ref", {{"query_template", {{"tableId", 1}, {"limit", nullptr}}}}}};
  _attach_multi_currency_templates(bare, "美元和欧元");
  EXPECT_EQ(bare["execution_ref"]["query_templates"][1].dump(), R"({"tableId":1,"limit":null,"globalCurrency":"EUR"})");

  // Takes the contract by value, so each check works on its own copy. It reports whether the call
  // left that copy equal to its earlier state.
  const auto unchanged = [&](Json c, const std::string& q) {
    const Json before = c;
    _attach_multi_currency_templates(c, q);
    return c == before;
  };
  Json clarifying = contract;
  clarifying["status"] = "clarify_required";
  Json chart = Json{{"status", "planned"}, {"query_mode", "chart_uuid"}, {"execution_ref", {{"query_template", base}}}};
  Json withdrawn = Json{{"status", "planned"}, {"query_mode", "dataset_query"}, {"execution_ref", {{"user_visible", false}}}};
  // The call changes nothing unless status is planned, query_mode is dataset_query, execution_ref
  // holds a query_template, and the request names more than one currency.
  EXPECT_TRUE(unchanged(clarifying, "美元和欧元"));
  EXPECT_TRUE(unchanged(chart, "美元和欧元"));
  EXPECT_TRUE(unchanged(withdrawn, "美元和欧元"));
  EXPECT_TRUE(unchanged(Json{{"status", "planned"}, {"query_mode", "dataset_query"}, {"execution_ref", {{"query_template", base}}}},
                        "按美元显示"));
  // A contract that is not a JSON object raises TypeError.
  EXPECT_EQ(error_of([] {
              Json not_a_record = Json::array();
              _attach_multi_currency_templates(not_a_record, "美元和欧元");
            }),
            "TypeError:contract_must_be_object");
}

}  // namespace
}  // namespace tessaro::askbrief::detail
