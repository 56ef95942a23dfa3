// Where a request names a field: the normal form, negation by span containment, occurrence
// spans, swallowing by a longer label, and the requested and ambiguous labels of a guidance.

#include "tessaro/common/errors.h"
#include "tessaro/common/text.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"
#include "tessaro/query/services/planner/datefence/datefence.h"
#include "tests/support/errors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tessaro::askbrief::detail {
namespace {

// Builds one guidance field. selection_source defaults to "query", and "explicit" or
// "semantic_alias" change how the functions under test treat the field.
Json field(const char* name, const char* label, const char* source = "query") {
  return Json{{"field_name", name}, {"verbose_name", label}, {"selection_source", source}};
}

// Field names in the order the function under test returns them.
std::vector<std::string> names_of(const Json& fields) {
  std::vector<std::string> names;
  for (const Json& f : fields) names.push_back(f.at("field_name").get<std::string>());
  return names;
}

// Wraps the dimension and metric lists under field_guidance, where _requested_fields and
// _ambiguous_natural_field_labels look.
Json guidance_with(Json dimensions, Json metrics = Json::array()) {
  return Json{{"field_guidance", {{"dimensions", std::move(dimensions)}, {"metrics", std::move(metrics)}}}};
}

// _normalize folds full-width forms and case (ß becomes ss) and trims blanks, including the
// ideographic space, tab and no-break space, while keeping an inner space. Any non-text value
// gives empty text rather than an error.
TEST(AskbriefModelLabels, Normalize) {
  const struct {
    Json value;
    const char* normal;
  } cases[] = {
      {"\u3000ＡＢＣ\u3000", "abc"},
      {"Amazon SC", "amazon sc"},
      {"Straße", "strasse"},
      {" \t\u00a0 ", ""},
      {nullptr, ""},
      {12, ""},
      {Json::array({"a"}), ""},
      {Json::object({{"a", 1}}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(_normalize(c.value), c.normal) << c.value.dump();
}

// A label counts as negated only when it occurs at least once and every occurrence lies wholly
// inside some negated span; spans are half-open ranges of code points.
TEST(AskbriefModelLabels, LabelIsNegated) {
  // 「不加日期筛选,按店铺看销售额」 after NFKC: the ASCII comma ends the negated phrase.
  const std::u32string query = U"不加日期筛选,按店铺看销售额";
  // The one span is [0, 6): 不加日期筛选 sits at positions 0 to 5, ending before the comma at 6. So 日期
  // at [2, 4) is inside and 店铺 at [8, 10) is not.
  const SpanList spans = {{0, 6}};
  const struct {
    std::u32string query;
    std::u32string label;
    SpanList negated;
    bool expected;
  } cases[] = {
      {query, U"日期", spans, true},
      {query, U"店铺", spans, false},
      {query, U"销售额", spans, false},
      {U"不要日期,按日期", U"日期", {{0, 4}}, false},        // one occurrence outside
      {query, U"库存", spans, false},                       // no occurrence
      {U"日期", U"日期", {}, false},                        // no negated spans
      {U"不含日期汇总", U"日期汇总", {{0, 4}}, false},       // starts inside, ends after
      {U"周转天数(不含在途)", U"周转天数(不含在途)", {{5, 10}}, false},  // a label with its own negation word
      {U"aaaa", U"aa", {{0, 4}}, true},                     // non-overlapping scan
  };
  // The query and label print as UTF-8, so a failing case names itself.
  for (const auto& c : cases) {
    EXPECT_EQ(_label_is_negated(c.query, c.label, c.negated), c.expected) << to_utf8(c.query) << " / " << to_utf8(c.label);
  }
  // The spans the date-window service gives are the ones meant here.
  EXPECT_EQ(datefence::negated_spans("不加日期筛选,按店铺看销售额"), spans);
}

// _label_spans lists every occurrence, overlaps included: aa in aaaa starts at 0, 1 and 2, unlike
// the non-overlapping scan of the negation check.
TEST(AskbriefModelLabels, SpansAndSwallowing) {
  EXPECT_EQ(_label_spans(U"aa", U"aaaa"), (SpanList{{0, 2}, {1, 3}, {2, 4}}));
  EXPECT_EQ(_label_spans(U"bb", U"aaaa"), SpanList{});

  // A short label is swallowed when each of its occurrences sits inside an occurrence of the long
  // one. With no occurrence of its own it is swallowed vacuously, while the standalone second 花费
  // keeps it unswallowed.
  const struct {
    std::u32string short_label, long_label, query;
    bool swallowed;
  } cases[] = {
      {U"销售额", U"广告销售额", U"广告销售额", true},
      {U"花费", U"花费(原币)", U"花费(原币)和花费", false},
      {U"库存", U"广告销售额", U"广告销售额", true},   // the short label does not occur
      {U"销售额", U"广告销售额", U"看销售额", false},  // the long label does not occur
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_is_swallowed(c.short_label, c.long_label, c.query), c.swallowed) << to_utf8(c.query);
  }
}

// Fields keep their input order. Non-explicit fields are told apart by normalized label and
// explicit ones by field name; a repeat in either space keeps the first, and the two spaces never
// merge. A swallowed non-explicit field is dropped, and explicit fields never are, though their
// labels still swallow. An explicit field with an empty label is dropped.
TEST(AskbriefModelLabels, LongestUniqueLabels) {
  const struct {
    const char* name;
    Json fields;
    std::u32string query;
    std::vector<std::string> kept;
  } cases[] = {
      {"empty", Json::array(), U"", {}},
      {"plain containment without a request",
       Json::array({field("s", "销售额"), field("as", "广告销售额")}), U"", {"as"}},
      {"the longer label said", Json::array({field("s", "销售额"), field("as", "广告销售额")}), U"看广告销售额", {"as"}},
      {"both said apart", Json::array({field("a", "花费(原币)"), field("b", "花费")}), U"花费(原币)和花费", {"a", "b"}},
      {"the longer label not said", Json::array({field("s", "销售额"), field("as", "广告销售额")}), U"看销售额",
       {"s", "as"}},
      {"nesting ends at the longest",
       Json::array({field("s", "销售额"), field("as", "广告销售额"), field("nas", "新广告销售额")}), U"新广告销售额",
       {"nas"}},
      {"an explicit field with no label", Json::array({field("x", "", "explicit")}), U"", {}},
      {"two explicit fields, one label",
       Json::array({field("x", "销售额", "explicit"), field("y", "销售额", "explicit")}), U"", {"x", "y"}},
      {"two explicit fields, one name",
       Json::array({field("x", "销售额", "explicit"), field("x", "销量", "explicit")}), U"", {"x"}},
      {"non-explicit repeats collapse", Json::array({field("x", "销售额"), field("y", " 销售额")}), U"",
       {"x"}},
      {"explicit and non-explicit with one label both stay",
       Json::array({field("x", "销售额"), field("y", "销售额", "explicit")}), U"", {"x", "y"}},
      {"an explicit label swallows, an explicit field is never swallowed",
       Json::array({field("s", "销售额", "explicit"), field("as", "广告销售额", "explicit"), field("t", "销售额")}),
       U"广告销售额", {"s", "as"}},
      {"identities by name and by label never meet",
       Json::array({field("销售额", "销量", "explicit"), field("z", "销售额")}), U"", {"销售额", "z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names_of(_longest_unique_labels(c.fields, c.query)), c.kept) << c.name;
}

// Only object entries with a label are considered, so 7 and d_none drop out. Query-sourced fields
// are kept when said outside every negated span; explicit and semantic-alias fields are always
// kept. Fields said in the query come first, by first mention whether negated or not, then the
// rest in input order.
TEST(AskbriefModelLabels, RequestedFields) {
  const Json dims = Json::array({field("d_date", "日期"), field("d_shop", "店铺"), field("d_x", "渠道", "explicit"),
                                 field("d_sem", "站点", "semantic_alias"), 7, field("d_none", "")});
  const Json mets = Json::array({field("m_sales", "销售额")});
  const Json guidance = guidance_with(dims, mets);
  const struct {
    const char* query;
    const char* type;
    std::vector<std::string> requested;
  } cases[] = {
      {"不加日期筛选，按店铺看销售额", "dimensions", {"d_shop", "d_x", "d_sem"}},
      {"不加日期筛选，按店铺看销售额", "metrics", {"m_sales"}},
      {"", "dimensions", {"d_x", "d_sem"}},
      {"   ", "dimensions", {"d_x", "d_sem"}},
      // The first, negated mention gives the place.
      {"不要店铺汇总，按店铺和日期看", "dimensions", {"d_shop", "d_date", "d_x", "d_sem"}},
      // An explicit field named only inside a negated phrase is still requested, where it stands.
      {"按日期，不要渠道", "dimensions", {"d_date", "d_x", "d_sem"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names_of(_requested_fields(guidance, c.type, c.query)), c.requested) << c.query;

  // A guidance with no field_guidance, or a null one, gives an empty list; a guidance or
  // field_guidance of the wrong JSON type raises a TypeError instead.
  EXPECT_EQ(_requested_fields(Json::object(), "dimensions", "看日期"), Json::array());
  EXPECT_EQ(_requested_fields(Json{{"field_guidance", nullptr}}, "metrics", "看日期"), Json::array());
  EXPECT_EQ(tests::error_of([] { _requested_fields(Json::array(), "metrics", ""); }),
            "TypeError:guidance_must_be_object");
  EXPECT_EQ(tests::error_of([] { _requested_fields(Json{{"field_guidance", "x"}}, "metrics", ""); }),
            "TypeError:field_guidance_must_be_object");
}

// A label is reported when two or more distinct fields, across dimensions and metrics, share it
// after normalizing and the query says it outside a negated span; semantic-alias fields count even
// unsaid. One explicit field among them, or the same field name met twice, removes the ambiguity.
// The first raw spelling met, with dimensions read first, is the one returned.
TEST(AskbriefModelLabels, AmbiguousNaturalLabels) {
  const struct {
    const char* name;
    Json guidance;
    const char* query;
    std::vector<std::string> labels;
  } cases[] = {
      {"two metrics share a label", guidance_with(Json::array(), Json::array({field("a", "销售额"), field("b", "销售额")})),
       "看销售额", {"销售额"}},
      {"one of them explicit",
       guidance_with(Json::array(), Json::array({field("a", "销售额", "explicit"), field("b", "销售额")})), "看销售额",
       {}},
      {"a dimension and a metric, first spelling shown",
       guidance_with(Json::array({field("d", "ＧＭＶ")}), Json::array({field("m", " gmv")})), "看gmv", {"ＧＭＶ"}},
      {"the same field met twice", guidance_with(Json::array({field("d", "店铺")}), Json::array({field("d", "店铺")})),
       "看店铺", {}},
      {"semantic aliases count unsaid",
       guidance_with(Json::array({field("a", "站点", "semantic_alias"), field("b", "站点", "semantic_alias")})), "", {"站点"}},
      {"a negated label is not named",
       guidance_with(Json::array(), Json::array({field("a", "销售额"), field("b", "销售额")})), "不要销售额", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(_ambiguous_natural_field_labels(c.guidance, c.query), c.labels) << c.name;
}

}  // namespace
}  // namespace tessaro::askbrief::detail
