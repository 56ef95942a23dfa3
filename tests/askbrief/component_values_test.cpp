// Recognising component values: department names and keys, product identifiers, the label
// form, code patterns, consumed values, the enumeration call and the reverse lookup.

#include "tessaro/common/errors.h"
#include "tessaro/common/regex.h"
#include "tessaro/common/text.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"
#include "tessaro/query/services/planner/resources.h"
#include "tests/askbrief/component_fixtures.h"
#include "tests/support/errors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaro::askbrief::detail {
namespace {

using Strings = std::vector<std::string>;

const EnumComponentSpec& spec_of(std::string_view field_name) {
  for (const EnumComponentSpec& spec : ENUM_COMPONENT_SPECS()) {
    if (spec.field_name == field_name) return spec;
  }
  throw std::logic_error("no spec " + std::string(field_name));
}

TEST(AskbriefComponentSpecs, TableAndPatterns) {
  Strings fields;
  for (const EnumComponentSpec& spec : ENUM_COMPONENT_SPECS()) {
    fields.emplace_back(spec.field_name);
    (void)_labeled_value_match("", spec.label_terms);  // every label pattern compiles
    if (!spec.value_pattern.empty()) (void)cached_regex(spec.value_pattern);
  }
  EXPECT_EQ(fields, (Strings{"dept_name", "channel_name", "country_name", "brand_name", "team_username",
                             "develop_username", "team_name", "large_team_name", "category", "amazon_cat", "sell_sku",
                             "ed_sku", "model", "pmc_code", "spu", "product_name"}));
  for (const Regex* re : {&ASIN_TOKEN_RE(), &VALUE_SEPARATOR(), &DEPARTMENT_NUMBER_RE(), &DEPARTMENT_LABEL_RE(),
                          &DEPARTMENT_ANALYSIS_RE(), &DEPARTMENT_WIDE_SUFFIX_RE(), &DEPARTMENT_NOISE_PREFIX_RE()}) {
    EXPECT_FALSE(re->pattern().empty());
  }

  // Which shapes the code patterns take, letter case as written.
  const struct {
    const char* value;
    const char* field;
    bool matches;
  } shapes[] = {
      {"2026-07-01", "sell_sku", true},        {"KR-UX-PD-402-319", "sell_sku", true},
      {"KR-UX-PD-402-319", "model", true},     {"QTM-352", "model", true},
      {"QTM-352", "spu", true},                {"qtm-352", "model", true},
      {"qtm-352", "spu", false},               {"MIRT5290417", "ed_sku", true},
      {"MIRT5290417", "sell_sku", false},      {"12.3456", "pmc_code", true},
      {"1.2345", "pmc_code", false},
  };
  for (const auto& c : shapes) {
    const Regex& re = cached_regex(spec_of(c.field).value_pattern);
    EXPECT_EQ(re.fullmatch(to_u32(c.value)).has_value(), c.matches) << c.value << " " << c.field;
  }

  EXPECT_TRUE(VALUE_SEPARATOR().fullmatch(U"、"));
  EXPECT_TRUE(VALUE_SEPARATOR().fullmatch(U" 或 "));
  EXPECT_TRUE(VALUE_SEPARATOR().fullmatch(U" / "));
  EXPECT_FALSE(ASIN_TOKEN_RE().contains(std::string(21, 'A')));
  EXPECT_EQ(ASIN_TOKEN_RE().search(U"查B0CXYZ1234的")->str(), "B0CXYZ1234");
}

TEST(AskbriefDepartments, ComparisonKey) {
  const struct {
    const char* value;
    const char* key;
  } cases[] = {
      {"九部", "9部"},         {"9部", "9部"},           {"项目九部", "项目9部"},  {"项目 9 部", "项目9部"},
      {"项目９部", "项目9部"}, {"十部", "10部"},         {"十二部", "12部"},       {"二十部", "20部"},
      {"项目十部", "项目10部"}, {"二十一部", "二十一部"}, {"一百部", "一百部"},     {"两部", "两部"},
      {"零部", "0部"},         {"〇部", "0部"},           {"运营一部", "运营一部"}, {"Sales Team", "salesteam"},
  };
  for (const auto& c : cases) EXPECT_EQ(_normalize_department_value(c.value), c.key) << c.value;
}

TEST(AskbriefDepartments, RequestedValue) {
  const struct {
    const char* query;
    const char* value;
  } cases[] = {
      {"看一下项目九部上月的销售额", "项目九部"},
      {"看项目九部的销售额", "项目九部"},
      {"部门是运营中心，看销售", "运营中心"},
      {"部门：华南大区 上月销售额", "华南大区"},
      // A numbered part inside the labelled value ends the name; at its start it is the name.
      {"部门=运营一部，看销售额", "运营一部"},
      {"部门=运营一部的销售额", "运营一部"},
      {"部门为运营项目九部的数据", "运营项目九部"},
      {"部门是九部的销售额", "九部"},
      {"九部和部门=运营一部", "九部"},
      // The label needs a copula: these ask for sales per department.
      {"各部门的销售额", ""},
      {"按部门看销售额", ""},
      {"部门 运营中心", ""},
      {"分析华南大区的数据", "华南大区"},
      {"分析本月的数据", ""},
      {"查询近30天的数据", ""},
      // Every relative time phrase the noise prefix knows is no organisation either.
      {"分析上个月的数据", ""},
      {"查看这个星期的情况", ""},
      {"分析今年的数据", ""},
      {"获取最近7天的数据", ""},
      {"分析过去三个月的数据", ""},
      {"分析上半年的数据", ""},
      {"查看上周的情况，按市场部", "市场部"},
      {"帮我查询魔法部的数据", "魔法部"},
      {"请统计市场部上月销售额", "市场部"},
      {"近7天运营部的数据", "运营部"},
      {"全部数据", ""},
      {"看看华东部的销量", ""},
      {"上月俱乐部的数据", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(_extract_requested_department_value(c.query), c.value) << c.query;
  EXPECT_EQ(_extract_wide_suffix_department_value("近三个月的全部和俱乐部，看市场部"), "市场部");
  EXPECT_EQ(tests::error_of([] { _extract_requested_department_value("\xff部"); }), "ValueError:invalid_utf8");
}

// A relative time phrase before a word ending in 部 is cut off, with 个 or 这 as well: it is
// no part of a department's name, and 部门 after it names none.
TEST(AskbriefDepartments, TimePhrasesBeforeTheName) {
  for (const char* phrase : {"上个月", "下个月", "这个月", "这周", "上个星期", "这季度", "上周", "本月",
                             "上个季度", "这个星期", "下个礼拜", "今年", "上半年"}) {
    const std::string phrase_text(phrase);
    EXPECT_EQ(_extract_requested_department_value(phrase_text + "市场部的销售额"), "市场部") << phrase;
    EXPECT_EQ(_extract_requested_department_value(phrase_text + "按部门看销售额"), "") << phrase;
  }
}

TEST(AskbriefDepartments, NumberedPartWrittenOutInFull) {
  const std::vector<std::string_view> authorised = {"运营一部", "运营二部", "项目九部", "销售三部", "运营三部"};
  const struct {
    const char* query;
    const char* requested;
    std::optional<std::string> named;
  } cases[] = {
      {"上个月运营二部的销售额", "二部", "运营二部"},
      {"上个月运营 二部的销售额", "二部", "运营二部"},   // compared without blanks
      {"上个月二部的销售额", "二部", std::nullopt},      // no value is written out
      {"上个月9部的销售额", "9部", std::nullopt},        // 项目九部 does not end with 9部 as written
      {"销售三部和运营三部", "三部", std::nullopt},      // two are written out: which one is unclear
      {"上个月运营二部的销售额", "运营", std::nullopt},  // not a numbered part
  };
  for (const auto& c : cases) {
    EXPECT_EQ(department_named_in_full(c.query, c.requested, authorised), c.named)
        << c.query << " " << c.requested;
  }
}

TEST(AskbriefProductIdentifiers, Recognition) {
  const struct {
    const char* query;
    Strings identifiers;
  } cases[] = {
      {"b0cxyz1234 和 B0CXYZ1234 的销量", {"B0CXYZ1234"}},
      {"Ｂ０ＣＸＹＺ１２３４的销量", {"B0CXYZ1234"}},
      {"bestseller", {"BESTSELLER"}},
      {"订单12345678901", {"12345678901"}},
      {"订单12345678", {}},
      {"ABCDEFGHIJ", {}},
      {"A1B2C3D4E5", {"A1B2C3D4E5"}},
      {"B0CXYZ12345", {}},
      {"B0CXYZ1234B0CXYZ1234X", {}},  // 21 characters: no part of it either
      {"B0CXYZ1234-US", {"B0CXYZ1234"}},
      {"B0CXYZ1234US", {}},
      {"查B0CXYZ1234的销量", {"B0CXYZ1234"}},
      {"不要B0CXYZ1234", {"B0CXYZ1234"}},  // a negation is not read
      {"B0CXYZ1234、B0AAAA0001、123456789 以及 B0CXYZ1234", {"B0CXYZ1234", "B0AAAA0001", "123456789"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(_extract_asin_values(c.query), c.identifiers) << c.query;

  EXPECT_TRUE(_is_asin_like("b0cxyz1234"));
  EXPECT_TRUE(_is_asin_like("\u0661\u0662\u0663"));  // Arabic-Indic digits are digits
  EXPECT_FALSE(_is_asin_like(""));
  EXPECT_FALSE(_is_asin_like("ABCDEFGHI1X"));
}

TEST(AskbriefNamedValues, Normalization) {
  EXPECT_EQ(_normalize_component_value(" \u3000Ｖｅｌｔｒａ "), "veltra");
  EXPECT_EQ(_normalize_component_value("Amazon SC"), "amazon sc");
  EXPECT_EQ(_normalize_component_value("Straße"), "strasse");
}

TEST(AskbriefNamedValues, LabelForm) {
  const std::vector<std::string_view> channel = {"渠道", "channel", "channel_name"};
  const std::vector<std::string_view> brand = {"品牌", "brand", "brand_name"};
  const std::vector<std::string_view> country = {"国家", "站点", "country", "country_name"};
  const std::vector<std::string_view> channel_sku = {"渠道", "渠道sku"};
  const struct {
    const char* query;
    const std::vector<std::string_view>* terms;
    const char* value;
    bool listed;
  } cases[] = {
      {"渠道是栖橙谷的所有ASIN", &channel, "栖橙谷", false},
      {"筛选渠道为栖橙谷-美国、栖橙谷-tiktok、栖橙谷-加拿大中任意一个", &channel, "栖橙谷-美国", true},
      {"渠道为栖橙谷-美国 或 栖橙谷-加拿大", &channel, "栖橙谷-美国", true},
      {"渠道为栖橙谷-美国/栖橙谷-加拿大", &channel, "栖橙谷-美国", true},
      {"渠道为栖橙谷-美国和栖橙谷-加拿大", &channel, "栖橙谷-美国", false},
      {"渠道和ASIN", &channel, "", false},
      {"CHANNEL_NAME等于栖橙谷-美国", &channel, "栖橙谷-美国", false},
      {"品牌 = VELTRA", &brand, "VELTRA", false},
      {"Brand是VELTRA", &brand, "VELTRA", false},
      {"品牌是VELTRA中国", &brand, "VELTRA", false},
      {"品牌是ＶＥＬＴＲＡ", &brand, "", false},
      {"国家是美", &country, "", false},
      {"站点：英国下的销量", &country, "英国", false},
      {"渠道SKU是KR-UX-PD-402-319", &channel_sku, "KR-UX-PD-402-319", false},
  };
  for (const auto& c : cases) {
    const LabeledValue found = _labeled_value_match(c.query, *c.terms);
    EXPECT_EQ(found.value, c.value) << c.query;
    EXPECT_EQ(found.listed, c.listed) << c.query;
  }
  EXPECT_EQ(_extract_labeled_value("品牌是VELTRA、禾岚仕", brand), "VELTRA");
}

std::optional<std::string> no_value(std::string_view) { return std::nullopt; }

TEST(AskbriefNamedValues, SpecExtract) {
  const ConsumedValues taken = {"kr-ux-pd-402-319"};
  const ConsumedValues window = {"2026-07-01", "2026-07-30"};
  const EnumComponentSpec own{.field_name = "x", .label_zh = "X", .extract = &no_value};
  const struct {
    const EnumComponentSpec* spec;
    const char* query;
    bool labeled_only;
    const ConsumedValues* consumed;
    std::optional<std::string> value;
  } cases[] = {
      {&spec_of("sell_sku"), "看KR-UX-PD-402-319的销量", false, nullptr, "KR-UX-PD-402-319"},
      {&spec_of("sell_sku"), "看KR-UX-PD-402-319的销量", true, nullptr, ""},
      {&spec_of("sell_sku"), "渠道SKU是KR-UX-PD-402-319", true, nullptr, "KR-UX-PD-402-319"},
      // A labelled value is returned although it was taken; a code match is not.
      {&spec_of("sell_sku"), "渠道SKU是KR-UX-PD-402-319", true, &taken, "KR-UX-PD-402-319"},
      {&spec_of("model"), "看KR-UX-PD-402-319的销量", false, &taken, ""},
      {&spec_of("model"), "看PD-402的销量", false, &taken, ""},
      {&spec_of("model"), "看ｑｔｍ-352的销量", false, nullptr, "qtm-352"},  // code patterns read NFKC
      {&spec_of("spu"), "看qtm-352的销量", false, nullptr, ""},
      // The first match not taken, not only the leftmost.
      {&spec_of("sell_sku"), "沿用 2026-07-01 至 2026-07-30 的口径看 KR-UX-PD-402-319", false, &window,
       "KR-UX-PD-402-319"},
      {&spec_of("sell_sku"), "沿用 2026-07-01 至 2026-07-30 的口径", false, &window, ""},
      {&spec_of("dept_name"), "看项目九部的销售额", true, nullptr, "项目九部"},
      {&spec_of("category"), "家居的销量", false, nullptr, ""},
      {&own, "品牌是VELTRA", true, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_spec_extract(*c.spec, c.query, {.labeled_only = c.labeled_only, .consumed = c.consumed}), c.value)
        << c.spec->field_name << " " << c.query;
  }
  EXPECT_EQ(_extract_patterned_value("2026-07-01 看 KR-UX-PD-402-319", spec_of("sell_sku").value_pattern),
            "2026-07-01");
}

TEST(AskbriefNamedValues, AlreadyConsumed) {
  const ConsumedValues consumed = {"veltra"};
  const struct {
    const char* value;
    bool taken;
  } cases[] = {{"veltra", true}, {"veltra-shopify-美国", true}, {"vel", true}, {"shopify", false},
               {"", true},       {"veltrax", false}};
  for (const auto& c : cases) EXPECT_EQ(_value_already_consumed(c.value, consumed), c.taken) << c.value;
  EXPECT_TRUE(_value_already_consumed("", {}));
  EXPECT_FALSE(_value_already_consumed("veltra", {}));
}

TEST(AskbriefReverseLookup, Matches) {
  const Strings shop = {"栖橙谷-美国", "栖橙谷-加拿大", "栖橙谷-tiktok"};
  const struct {
    const char* query;
    Strings values;
    ValueNormalizer normalize;
    Strings candidates;
    std::string_view kind;
  } cases[] = {
      {"查栖橙谷的所有ASIN", shop, &_normalize_component_value, shop, "base"},
      {"栖橙谷-tiktok、栖橙谷-加拿大、栖橙谷-美国", shop, &_normalize_component_value, shop, "exact"},
      {"只看栖橙谷-美国", shop, &_normalize_component_value, {"栖橙谷-美国"}, "exact"},
      {"亚马逊的销量", {"亚马逊-运营C组"}, &_normalize_component_value, {}, ""},
      {"A的销量", {"A-1"}, &_normalize_component_value, {}, ""},
      {"运营的销量", {"运营中心"}, &_normalize_component_value, {}, ""},
      {"栖橙谷-美国的销量", {"美国", "英国"}, &_normalize_component_value, {"美国"}, "exact"},
      {"veltra-shopify-美国的销量", {"VELTRA-Shopify-美国"}, &_normalize_component_value, {"VELTRA-Shopify-美国"},
       "exact"},
      {"看项目9部", {"运营一部", "项目九部"}, &_normalize_department_value, {"项目九部"}, "exact"},
      {"看栖橙谷-美国", {"栖橙谷-美国", "栖橙谷-美国", ""}, &_normalize_component_value, {"栖橙谷-美国"}, "exact"},
      {"任何请求", {}, &_normalize_component_value, {}, ""},
  };
  for (const auto& c : cases) {
    const ReverseLookup found = _reverse_lookup_component_matches(c.query, c.values, c.normalize);
    EXPECT_EQ(found.candidates, c.candidates) << c.query;
    EXPECT_EQ(found.match_kind, c.kind) << c.query;
    EXPECT_EQ(_reverse_lookup_component_values(c.query, c.values, c.normalize), c.candidates) << c.query;
  }
}

// Values are compared by their normalised forms; the pass tells most of them apart as plain
// (left alone by both normalisers) while reading them. Whatever the bytes, that shortcut must
// give what the normaliser itself gives: capitals, blanks and width forms next to every edge
// of an eight-byte word, the ASCII bounds around the capitals, and numbered departments.
TEST(AskbriefReverseLookup, NormalisedValuesEqualTheNormaliser) {
  const Strings values = {"abcdefgh",
                          "Abcdefgh",
                          "abcdefgH",
                          "abcdefghI",
                          "abcdefghijklmnoP",
                          "@[`{~!azAZ",
                          "abcdefg@",
                          "abcdefg[",
                          "abcd efgh",
                          "abcdefgx ",
                          "\tabcdefgy",
                          "abc\x7f\x1f",
                          "ａｂｃｄ",
                          "ＡＢＣ",
                          "ﬁ-备用",
                          "ß",
                          "sell_sku-备用-12",
                          "KR-UX-PD-402-319",
                          "栖橙谷-美国",
                          "VELTRA-Shopify-美国",
                          "运营一部",
                          "项目九部",
                          "9部",
                          "十二部",
                          "Ⅸ部",
                          "一二三四五六七八ABC",
                          "abcdefg一H",
                          "abcdefgh一二\tx",
                          "\u3400\u9fff",
                          "\u33ff",
                          "\ua000"};
  testing::CountingEnumeration enumeration;
  Json answer = Json::array();
  for (const std::string& value : values) answer.push_back(value);
  enumeration.answer(1, "f", answer);
  EnumCacheEntry entry = _enumerate_component(enumeration.fn(), 1, "f");
  ASSERT_EQ(entry.values.size(), values.size());
  for (const ValueNormalizer normalize : {&_normalize_component_value, &_normalize_department_value}) {
    std::string scratch;
    for (std::size_t i = 0; i < entry.values.size(); ++i) {
      EXPECT_EQ(normalized_value(entry, i, normalize, scratch), normalize(entry.values[i]))
          << entry.values[i];
    }
  }
}

TEST(AskbriefReverseLookup, GenericWordsComeFromTheRules) {
  const std::set<std::string> words = _generic_slot_terms();
  for (const char* word : {"亚马逊", "amazon sc", "platform_name", "ad_type", "销售额", "listing"}) {
    EXPECT_TRUE(words.contains(word)) << word;
  }
  EXPECT_FALSE(words.contains(""));

  const Strings team = {"亚马逊-运营C组"};
  {
    // Without the document nothing is excluded: losing real hits would be worse.
    const auto unreadable = host::resources::ScopedResourceOverride::unreadable(std::string(host::resources::INTENT_RULES));
    EXPECT_TRUE(_generic_slot_terms().empty());
    const ReverseLookup found = _reverse_lookup_component_matches("亚马逊的销量", team, &_normalize_component_value);
    EXPECT_EQ(found.candidates, team);
    EXPECT_EQ(found.match_kind, "base");
  }
  {
    const host::resources::ScopedResourceOverride other(
        std::string(host::resources::INTENT_RULES),
        R"({"slots":{"platform":{"x":{"terms":["Shopify"]},"bad":3},"odd":[1]},"filter_fields":{"f":["Store_Name"]},)"
        R"("domains":{"d":{"terms":["ＶＥＬＴＲＡ",7]},"e":"no"}})");
    EXPECT_EQ(_generic_slot_terms(), (std::set<std::string>{"shopify", "store_name", "veltra"}));
  }
  {
    const host::resources::ScopedResourceOverride broken(std::string(host::resources::INTENT_RULES), "{not json");
    EXPECT_TRUE(_generic_slot_terms().empty());
  }
  {
    const host::resources::ScopedResourceOverride array(std::string(host::resources::INTENT_RULES), "[]");
    EXPECT_EQ(tests::error_of([] { _generic_slot_terms(); }), "TypeError:rules_resource_must_be_object");
  }
  EXPECT_EQ(_generic_slot_terms(), words);
}

TEST(AskbriefReverseLookup, SharedPrefix) {
  const struct {
    Strings values;
    const char* prefix;
  } cases[] = {
      {{"栖橙谷-美国", "栖橙谷-加拿大"}, "栖橙谷"},
      {{"栖橙谷-美国"}, "栖橙谷-美国"},
      {{"A组", "B组"}, "A组"},
      {{"abc_", "abc_x"}, "abc"},
      {{"Ab-1", "ab-2"}, "Ab-1"},  // case counts
      {{"x - 1", "x - 2", "x - 3"}, "x"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(_shared_prefix(c.values), c.prefix) << c.prefix;
}

TEST(AskbriefEnumeration, CallAndValues) {
  testing::CountingEnumeration enumeration;
  enumeration.answer(0, "channel_name", Json::array({" 栖橙谷-美国 ", "栖橙谷-美国", "", "栖橙谷-加拿大"}));
  enumeration.answer(7, "sku", Json::array({12, 1.5, true, nullptr, "  ", "None", Json::array({"a"})}));
  const EnumFn fn = enumeration.fn();

  Strings errors = {"earlier"};
  EXPECT_TRUE(_auto_enum_component_values(nullptr, 1, "channel_name", &errors).empty());
  EXPECT_TRUE(_auto_enum_component_values(fn, "", "channel_name", &errors).empty());
  EXPECT_TRUE(_auto_enum_component_values(fn, nullptr, "channel_name", &errors).empty());
  EXPECT_TRUE(_auto_enum_component_values(fn, 1, "", &errors).empty());
  EXPECT_TRUE(enumeration.calls.empty());
  EXPECT_EQ(errors, Strings{"earlier"});

  EXPECT_EQ(_auto_enum_component_values(fn, 0, "channel_name", &errors), (Strings{"栖橙谷-美国", "栖橙谷-加拿大"}));
  ASSERT_EQ(enumeration.calls.size(), 1u);
  EXPECT_EQ(enumeration.calls[0].table_id, 0);
  EXPECT_EQ(enumeration.calls[0].field_name, "channel_name");
  EXPECT_EQ(enumeration.calls[0].limit, 500);
  // Numbers by their text; a null is no value (the text "None" stays a value when sent as one).
  EXPECT_EQ(_auto_enum_component_values(fn, 7, "sku"), (Strings{"12", "1.5", "True", "None", "['a']"}));
  EXPECT_TRUE(_auto_enum_component_values(fn, 8, "unknown", &errors).empty());
  EXPECT_EQ(errors, Strings{"earlier"});
}

// A host that answers with more values than asked for is read as if it had kept to the limit:
// only the first 500 items count, whatever follows them.
TEST(AskbriefEnumeration, AnswerLongerThanTheLimitIsCut) {
  Json first = Json::array();
  for (int i = 0; i < COMPONENT_ENUM_LIMIT; ++i)
    first.push_back(i % 7 == 0 ? Json(" ") : Json("店铺-" + std::to_string(i % 450)));
  Json longer = first;
  for (int i = 0; i < 1'000'000; ++i) longer.push_back("店铺-" + std::to_string(i));
  longer.push_back(Json::array({"never read"}));
  const EnumFn answers_first = [&](const Json&, const std::string&, int) { return first; };
  const EnumFn answers_longer = [&](const Json&, const std::string&, int) { return longer; };

  const Strings expected = _auto_enum_component_values(answers_first, 1, "channel_name");
  EXPECT_EQ(_auto_enum_component_values(answers_longer, 1, "channel_name"), expected);
  EXPECT_LT(expected.size(), 450u);

  // The platform's own enumeration keeps every value it is given.
  Json platforms = Json::array();
  for (int i = 0; i < PLATFORM_ENUM_LIMIT + 50; ++i) platforms.push_back("平台" + std::to_string(i));
  const EnumFn answers_platforms = [&](const Json&, const std::string&, int) { return platforms; };
  EXPECT_EQ(_auto_enum_platform_values(answers_platforms, 1).size(), platforms.size());
}

TEST(AskbriefEnumeration, ResultsFromOutsideAreChecked) {
  Json deep = Json::array();
  for (int i = 0; i < 600; ++i) deep = Json::array({deep});
  const struct {
    Json result;
    const char* error;
  } cases[] = {
      {Json("栖橙谷-美国"), "TypeError:enum_values_must_be_list"},
      {Json({{"a", 1}}), "TypeError:enum_values_must_be_list"},
      {Json(3), "TypeError:enum_values_must_be_list"},
      {Json::array({"ok", std::string("\xe6\xa0")}), "ValueError:enum_values_must_be_valid_utf8"},
      {Json::array({Json::array({std::string("\xff")})}), "ValueError:enum_values_must_be_valid_utf8"},
      {deep, "ValueError:enum_values_too_deep"},
  };
  for (const auto& c : cases) {
    const EnumFn fn = [&](const Json&, const std::string&, int) { return c.result; };
    EXPECT_EQ(tests::error_of([&] { _auto_enum_component_values(fn, 1, "f"); }), c.error);
  }
}

TEST(AskbriefEnumeration, FailuresBecomeSummaries) {
  const std::string long_message(300, 'x');
  const struct {
    std::function<void()> thrower;
    std::string summary;
  } cases[] = {
      {[] { throw LookupError("field_not_exposed"); }, "LookupError: field_not_exposed"},
      {[] { throw std::runtime_error("boom"); }, "RuntimeError: boom"},
      {[] { throw std::out_of_range("page"); }, "IndexError: page"},
      {[] { throw 42; }, "Exception: "},
      {[&] { throw ValueError(long_message); }, "ValueError: " + std::string(188, 'x')},
      // Credentials are masked before the cut, so no piece of one survives it.
      {[] {
         throw RuntimeError("connect mysql://svc:hunter2@db.internal:3306/x failed; password=hunter2&user=a "
                            "token = tk-991 Authorization: Bearer eyJhbGciOi.payload");
       },
       "RuntimeError: connect mysql://***@db.internal:3306/x failed; password=***&user=a token = *** "
       "Authorization: Bearer ***"},
      // A bare "@" inside the password does not end the user information early.
      {[] { throw RuntimeError("dial redis://enum:p@ss@word@cache:6379/0 and https://example.com/a?b=c@d"); },
       "RuntimeError: dial redis://***@cache:6379/0 and https://example.com/a?b=c@d"},
      {[] { throw RuntimeError(std::string(180, 'a') + " token=abcdefghijklmnopqrstuvwxyz"); },
       "RuntimeError: " + std::string(180, 'a') + " token"},
      {[] { throw std::runtime_error("bad \xff byte"); }, "RuntimeError: bad \uFFFD byte"},
  };
  for (const auto& c : cases) {
    const EnumFn fn = [&](const Json&, const std::string&, int) -> Json {
      c.thrower();
      return Json::array({"never"});
    };
    Strings errors;
    EXPECT_TRUE(_auto_enum_component_values(fn, 1, "f", &errors).empty());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], c.summary);
    EXPECT_LE(cp_length(errors[0]), 200u);
    EXPECT_TRUE(_auto_enum_component_values(fn, 1, "f").empty());  // no list: nothing recorded
  }
}

}  // namespace
}  // namespace tessaro::askbrief::detail
