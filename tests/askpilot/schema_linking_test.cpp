// The schema-linking stand-in, the shipped rules document and the resource package.

#include "fixtures.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/text.h"
#include "tessaro/query/services/planner/resources.h"
#include "tessaro/query/services/planner/typed_schema_linking.h"
#include "tests/support/errors.h"

#include <gtest/gtest.h>

#include <functional>

namespace tessaro::host {
namespace {

using askpilot::testing::card;
using askpilot::testing::shipped_rules;

TEST(SchemaLinkingNormalize, FoldsWidthCaseAndTrims) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"  Amazon SC ", "amazon sc"},
      {"ＡＭＡＺＯＮ　ＶＣ", "amazon vc"},  // full width letters and ideographic space
      {"亚马逊VC销售", "亚马逊vc销售"},
      {"Straße", "strasse"},
      {"\u3000", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize(c.in), c.out) << c.in;
  EXPECT_EQ(normalize(Json(nullptr)), "");
  EXPECT_THROW(normalize(Json(3)), TypeError);
  EXPECT_THROW(normalize(std::string("\xff")), ValueError);
}

TEST(SchemaLinkingTermMatches, AsciiTermsStandAloneChineseTermsAnywhere) {
  struct Case {
    const char* term;
    const char* text;
    bool match;
  } cases[] = {
      {"vc", "只看VC", true},
      {"vc", "amazon vc", true},
      {"vc", "vcs", false},
      {"vc", "abc_vc", false},
      {"enum", "enumerate", false},
      {"enumerate", "please enumerate", true},
      {"可选值", "平台有哪些可选值", true},
      {"亚马逊", "查亚马逊的销量", true},
      {"amazon sc", "Amazon SC 销售额", true},
      {"sp", "SP广告花费", true},
      {"sp", "spend", false},
      {"", "anything", false},
      {"  ", "anything", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(term_matches(c.term, c.text), c.match) << c.term << " in " << c.text;
  }
}

TEST(SchemaLinkingAliasReference, MatchesOnlyAliasShapedWords) {
  struct Case {
    const char* text;
    std::vector<std::string> found;
  } cases[] = {
      {"看ds_sales_daily的数据", {"ds_sales_daily"}},
      {"cmp_platform 可选值", {"cmp_platform"}},
      {"ds_ad_campaign和ds_listing对比", {"ds_ad_campaign", "ds_listing"}},
      {"platform_name 是什么", {}},
      {"my_ds_sales", {}},
      {"ads_spend", {}},
      {"ds_", {}},
      {"上个月的销售额", {}},
      {"design data", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> found;
    const std::u32string subject = to_u32(normalize(c.text));
    for (const Match& m : ALIAS_REFERENCE_RE().find_all(subject)) {
      found.push_back(m.str());
    }
    EXPECT_EQ(found, c.found) << c.text;
  }
}

TEST(SchemaLinkingRules, ShippedDocumentIsValidAndValidationIsIdempotent) {
  const Json raw = parse_json(resources::read_text(resources::INTENT_RULES));
  const Json once = validate_rules(raw);
  EXPECT_EQ(once, raw);  // the raw shape is kept
  EXPECT_EQ(validate_rules(once), once);
  for (const char* key : {"domains", "slots", "platform_scope", "filter_fields", "compatibility"}) {
    EXPECT_TRUE(once.contains(key)) << key;
  }
  const Json& members = once["platform_scope"]["members"];
  EXPECT_EQ(members["amazon"], Json::array({"amazon_sc", "amazon_vc"}));
  EXPECT_FALSE(members.contains("walmart"));  // a platform the planner cannot resolve
  EXPECT_TRUE(once["slots"]["platform"].contains("walmart"));
}

TEST(SchemaLinkingRules, InvalidDocumentsNameTheFirstProblem) {
  const Json good = shipped_rules();
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string code;
  } cases[] = {
      {"domains missing", [](Json& r) { r.erase("domains"); }, "invalid_rules:domains_must_be_object"},
      {"domain terms not a list", [](Json& r) { r["domains"]["sales"]["terms"] = "销售"; },
       "invalid_rules:domains.sales.terms_must_be_string_list"},
      {"slot without label", [](Json& r) { r["slots"]["ad_type"]["sp"].erase("label_zh"); },
       "invalid_rules:slots.ad_type.sp.label_zh_must_be_chinese_text"},
      {"technical label", [](Json& r) { r["slots"]["ad_type"]["sp"]["label_zh"] = "SP"; },
       "invalid_rules:slots.ad_type.sp.label_zh_must_be_chinese_text"},
      {"unknown slot", [](Json& r) { r["slots"]["color"] = Json::object(); },
       "invalid_rules:slots.color_unknown_slot"},
      {"grain slot missing", [](Json& r) { r["slots"].erase("grain"); }, "invalid_rules:slots.grain_missing"},
      {"member not a platform", [](Json& r) { r["platform_scope"]["members"]["amazon"].push_back("ebay"); },
       "invalid_rules:platform_scope.members.amazon_member_not_a_platform_value"},
      {"filterable grain", [](Json& r) { r["filter_fields"]["grain"] = Json::array({"grain"}); },
       "invalid_rules:filter_fields.grain_not_filterable"},
      {"platform filter missing", [](Json& r) { r["filter_fields"].erase("platform"); },
       "invalid_rules:filter_fields.platform_missing"},
      {"ad type without compatibility", [](Json& r) { r["compatibility"]["ad_type_platform"].erase("sd"); },
       "invalid_rules:compatibility.ad_type_platform.sd_must_be_string_list"},
      // Names that contracts write out must be text, and no message quotes the bad bytes.
      {"domain name not UTF-8", [](Json& r) { r["domains"]["\xff"] = 1; }, "invalid_rules:domains_keys_must_be_utf8"},
      {"slot value not UTF-8", [](Json& r) { r["slots"]["grain"]["\xc3"] = 1; },
       "invalid_rules:slots.grain_keys_must_be_utf8"},
      {"slot name not UTF-8", [](Json& r) { r["slots"]["\xc3"] = 1; }, "invalid_rules:slots_keys_must_be_utf8"},
      {"metric name not UTF-8", [](Json& r) { r["metrics"]["\xfe"] = 1; }, "invalid_rules:metrics_keys_must_be_utf8"},
  };
  for (const Case& c : cases) {
    Json rules = good;
    c.edit(rules);
    EXPECT_EQ(tests::error_of([&] { validate_rules(rules); }), "ValueError:" + c.code) << c.name;
  }
  EXPECT_THROW(validate_rules(Json::array()), TypeError);
}

std::string slots_text(const QuerySemantics& s) { return write_json(s.slots); }

TEST(SchemaLinkingSemantics, ReadsDomainsSlotsAndMetrics) {
  struct Case {
    const char* text;
    std::vector<std::string> domains;
    std::string slots;
    std::vector<std::string> metrics;
  } cases[] = {
      {"上个月亚马逊的销售额", {"sales"}, R"({"platform":["amazon"]})", {"销售额"}},
      {"只看VC的销量", {"sales"}, R"({"platform":["amazon_vc"]})", {"销量"}},
      {"亚马逊VC销售周报", {"sales"}, R"({"platform":["amazon_vc"]})", {}},
      {"Amazon SC 的订单量", {"sales"}, R"({"platform":["amazon_sc"]})", {"订单量"}},
      {"walmart的SP广告花费", {"advertising"}, R"({"platform":["walmart"],"ad_type":["sp"]})", {"广告花费"}},
      {"SP和SB按搜索词看点击份额", {}, R"({"ad_type":["sp","sb"],"grain":["search_term"]})", {"点击份额"}},
      {"随便看看", {}, "{}", {}},
  };
  for (const Case& c : cases) {
    const QuerySemantics s = extract_query_semantics(c.text, shipped_rules());
    EXPECT_EQ(s.domains, c.domains) << c.text;
    EXPECT_EQ(slots_text(s), c.slots) << c.text;
    EXPECT_EQ(s.metrics, c.metrics) << c.text;
  }
}

TEST(SchemaLinkingSemantics, ReadsAnUnvalidatedDocument) {
  // The plan builder reads negated phrases with the rules as loaded, before validation.
  const Json raw = {{"domains", {{"sales", {{"terms", {"销量"}}}}}},
                    {"slots", {{"platform", {{"amazon_vc", {{"terms", {"vc", 3}}}}, {"odd", "x"}}}}}};
  const QuerySemantics s = extract_query_semantics("不要VC的销量", raw);
  EXPECT_EQ(s.domains, std::vector<std::string>{"sales"});
  EXPECT_EQ(write_json(s.slots), R"({"platform":["amazon_vc"]})");
  EXPECT_TRUE(s.metrics.empty());
  EXPECT_THROW(extract_query_semantics("x", Json::object()), KeyError);
}

TEST(SchemaLinkingProfile, DerivesDomainsSlotsAndModesFromTheCard) {
  const Json rules = shipped_rules();
  const CardProfile vc =
      profile_card(card("ds_vc_sales", "vc_sales_weekly_set", {{"description", "亚马逊VC销售周报"}}), rules);
  EXPECT_EQ(vc.domains, ValueSet{"sales"});
  EXPECT_EQ(vc.slots.at("platform"), ValueSet{"amazon_vc"});
  EXPECT_EQ(vc.slot_modes.at("platform"), "fixed");
  EXPECT_EQ(vc.slot_modes.at("ad_type"), "unknown");

  const CardProfile ads =
      profile_card(card("ds_sp_search_term", "sp_search_term_daily_set",
                        {{"description", "SP搜索词广告数据集"},
                         {"dimension_terms", {"platform_name", "平台", "搜索词", "关键词"}},
                         {"select_column_terms", {"platform_name", "平台"}}}),
                   rules);
  EXPECT_EQ(ads.domains, ValueSet{"advertising"});
  EXPECT_EQ(ads.slots.at("ad_type"), ValueSet{"sp"});
  EXPECT_EQ(ads.slot_modes.at("ad_type"), "fixed");
  EXPECT_EQ(ads.slots.at("grain"), (ValueSet{"keyword", "search_term"}));
  EXPECT_EQ(ads.slot_modes.at("grain"), "fixed");
  EXPECT_EQ(ads.slot_modes.at("platform"), "filterable");
  EXPECT_EQ(ads.slots.at("platform"), (ValueSet{"amazon", "amazon_sc", "amazon_vc"}));

  const CardProfile component =
      profile_card(card("cmp_platform", "platform_component_set",
                        {{"dataset_category", "query_component"}, {"description", "平台权限"}}),
                   rules);
  for (const char* slot : {"platform", "ad_type", "grain"}) {
    EXPECT_EQ(component.slot_modes.at(slot), "unsupported") << slot;
    EXPECT_TRUE(component.slots.at(slot).empty()) << slot;
  }
}

TEST(SchemaLinkingLabels, AreChinese) {
  EXPECT_EQ(slot_label("grain"), "数据粒度");
  EXPECT_EQ(slot_label("platform"), "平台");
  EXPECT_EQ(slot_value_label(shipped_rules(), "platform", "amazon_vc"), "亚马逊VC");
  EXPECT_EQ(slot_value_label(shipped_rules(), "grain", "search_term"), "搜索词");
  EXPECT_THROW(slot_label("color"), KeyError);
}

TEST(PlannerResources, OverridesReplaceOrHideTheShippedText) {
  const std::string shipped = resources::read_text(resources::INTENT_RULES);
  EXPECT_NO_THROW(parse_json(shipped));
  {
    resources::ScopedResourceOverride text(std::string(resources::INTENT_RULES), "[1, 2]");
    EXPECT_EQ(resources::read_text(resources::INTENT_RULES), "[1, 2]");
    {
      auto hidden = resources::ScopedResourceOverride::unreadable(std::string(resources::INTENT_RULES));
      EXPECT_THROW(resources::read_text(resources::INTENT_RULES), OsError);
    }
    EXPECT_EQ(resources::read_text(resources::INTENT_RULES), "[1, 2]");
    resources::ScopedResourceOverride bad(std::string(resources::INTENT_RULES), "\xc3(");
    EXPECT_THROW(resources::read_text(resources::INTENT_RULES), ValueError);
  }
  EXPECT_EQ(resources::read_text(resources::INTENT_RULES), shipped);
  EXPECT_THROW(resources::read_text("missing.json"), OsError);
}

}  // namespace
}  // namespace tessaro::host
