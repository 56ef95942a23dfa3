// Loading the target dataset, validating its fields, resolving requested fields and deriving
// the fields of a permission component.
#include "tessaro/common/errors.h"
#include "tessaro/common/json.h"
#include "tessaro/common/record.h"
#include "tessaro/query/services/planner/tablecoach/tablecoach_internal.h"
#include "tests/tablecoach/fake_adapter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tessaro::tablecoach::detail {
namespace {

using tests::error_of;
using tests::RecordingAdapter;

Json J(const char* text) { return Json::parse(text); }

// Reads each row's field_name, or its column_name when that is absent, so one helper lists both
// field rows and select-column rows. A row with neither yields an empty name.
std::vector<std::string> aliases_of(const RowList& rows) {
  std::vector<std::string> out;
  for (const Json* row : rows) {
    out.push_back(member_or(*row, "field_name", member_or(*row, "column_name", "")).get<std::string>());
  }
  return out;
}

TEST(FindDataset, LookupRules) {
  // The last two rows differ only in case and width. The third row has no alias at all and causes
  // no error for the other lookups.
  const Json datasets =
      J(R"([{"dataset_alias": "ds_sales"}, {"dataset_alias": "DS_Ads"}, {"dataset_name": "x"},
                               {"dataset_alias": "dup"}, {"dataset_alias": "ＤＵＰ"}])");
  const RowList rows = rows_of(datasets);
  struct Case {
    const char* lookup;
    std::string outcome;  // the found alias, or the error
  };
  // The lookup value and each alias are compared after trimming, width folding and case folding,
  // so '  DS_SALES \t' finds ds_sales and 'ｄｓ＿ａｄｓ' finds DS_Ads. Because dup and ＤＵＰ fold to the
  // same text, any spelling of dup matches both rows and is refused as ambiguous rather than
  // resolved to the first. A lookup map must hold dataset_alias alone; a map with only table_id
  // fails the same way.
  const Case cases[] = {
      {R"({"dataset_alias": "ds_sales"})", "ds_sales"},
      {R"({"dataset_alias": "  DS_SALES \t"})", "ds_sales"},
      {R"({"dataset_alias": "ds_ads"})", "DS_Ads"},
      {R"({"dataset_alias": "ｄｓ＿ａｄｓ"})", "DS_Ads"},
      {R"({"dataset_alias": "dup"})", "ValueError:ambiguous_dataset_lookup"},  // case and width
      {R"({"dataset_alias": "Dup"})", "ValueError:ambiguous_dataset_lookup"},
      {R"({"dataset_alias": "nothing"})", "LookupError:dataset_not_found_in_current_scope"},
      {R"({"dataset_alias": "  "})", "ValueError:lookup_value_required"},
      {R"({"dataset_alias": ""})", "ValueError:lookup_value_required"},
      {R"({})", "ValueError:lookup_requires_dataset_alias"},
      // a second key is refused before the value is looked at
      {R"({"dataset_alias": "  ", "table_id": 1})", "ValueError:lookup_requires_dataset_alias"},
      {R"({"table_id": 1})", "ValueError:lookup_requires_dataset_alias"},
      {R"([])", "TypeError:lookup_must_be_map"},
  };
  // outcome is used only when error_of returned empty, meaning nothing was thrown. Otherwise the
  // thrown kind and message, joined by a colon, are compared.
  for (const auto& c : cases) {
    std::string outcome;
    const std::string error =
        error_of([&] { outcome = _find_dataset(rows, J(c.lookup)).at("dataset_alias"); });
    EXPECT_EQ(error.empty() ? outcome : error, c.outcome) << c.lookup;
  }
}

// Field rows spell the target's alias both as Sales and as sales. The test below uses this to tell
// the folded dataset lookup apart from the exact match of rows to it.
const char* const TWO_DATASETS = R"({
  "datasets": [{"dataset_alias": "Sales", "dataset_name": "sales_set"}, {"dataset_alias": "other", "dataset_name": "o"}],
  "fields": [
    {"dataset_alias": "other", "dataset_name": "o", "field_name": "a"},
    {"dataset_alias": "Sales", "dataset_name": "sales_set", "field_name": "b"},
    {"dataset_alias": "sales", "dataset_name": "sales_set", "field_name": "c"},
    {"dataset_alias": "Sales", "dataset_name": "sales_set", "field_name": "d"}
  ],
  "select_columns": [
    {"current_dataset_alias": "Sales", "component_dataset_alias": "other", "column_name": "x"},
    {"current_dataset_alias": "other", "component_dataset_alias": "Sales", "column_name": "y"}
  ],
  "fingerprint": {"v": 1}
})";

// Each adapter read happens once, in the order datasets, fields, select columns, fingerprint. The
// recorder would list a repeated read twice.
TEST(LoadTargetMetadata, ReadsTheAdapterOnceInOrder) {
  const RecordingAdapter adapter(J(TWO_DATASETS));
  const TargetMetadata target = _load_target_metadata(adapter, J(R"({"dataset_alias": " SALES "})"));
  EXPECT_EQ(adapter.calls(),
            (std::vector<std::string>{"datasets_rows", "fields_rows", "select_columns_rows", "fingerprint"}));
  ASSERT_NE(target.dataset, nullptr);
  // ' SALES ' resolves to the row spelled Sales, and target.dataset points at that row.
  EXPECT_EQ(target.dataset->at("dataset_alias"), "Sales");
  // Fields and columns of the target are chosen by the row's own spelling, exactly.
  EXPECT_EQ(aliases_of(target.fields), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(aliases_of(target.select_columns), (std::vector<std::string>{"x"}));
  // The all_ lists keep every row of every dataset, while fields and select_columns hold only the
  // target's rows.
  EXPECT_EQ(target.all_fields.size(), 4u);
  EXPECT_EQ(target.all_select_columns.size(), 2u);
  EXPECT_EQ(target.datasets.size(), 2u);
  EXPECT_EQ(*target.fingerprint, J(R"({"v": 1})"));
  // The rows are the adapter's own, not copies.
  EXPECT_EQ(target.all_fields[1], &adapter.fields_rows()[1]);
}

TEST(LoadTargetMetadata, AFailedLookupReadsNothingMore) {
  const RecordingAdapter adapter(J(TWO_DATASETS));
  EXPECT_EQ(error_of([&] { _load_target_metadata(adapter, J(R"({"dataset_alias": "missing"})")); }),
            "LookupError:dataset_not_found_in_current_scope");
  // The lookup runs on datasets_rows before any other read, so an unknown dataset leaves fields,
  // select columns and fingerprint unread.
  EXPECT_EQ(adapter.calls(), std::vector<std::string>{"datasets_rows"});
}

TEST(LoadTargetMetadata, BrokenAdapterResults) {
  struct Case {
    const char* payload;
    std::string error;
  };
  // Each list must be an array of maps. A map, a text, or an array holding a text or a number is
  // refused with a TypeError naming that list. The key checks apply to rows of datasets other than
  // the target too.
  const Case cases[] = {
      {R"({"datasets": {"dataset_alias": "a"}})", "TypeError:datasets_rows_must_be_list_of_maps"},
      {R"({"datasets": ["a"]})", "TypeError:datasets_rows_must_be_list_of_maps"},
      {R"({"datasets": [{"dataset_alias": "a"}], "fields": [1]})",
       "TypeError:fields_rows_must_be_list_of_maps"},
      {R"({"datasets": [{"dataset_alias": "a"}], "select_columns": "x"})",
       "TypeError:select_columns_rows_must_be_list_of_maps"},
      // every field row needs its dataset, every select column its current dataset
      {R"({"datasets": [{"dataset_alias": "a"}], "fields": [{"field_name": "f"}]})",
       "KeyError:dataset_alias"},
      {R"({"datasets": [{"dataset_alias": "a"}], "select_columns": [{"column_name": "f"}]})",
       "KeyError:current_dataset_alias"},
  };
  for (const auto& c : cases) {
    const RecordingAdapter adapter(J(c.payload));
    EXPECT_EQ(error_of([&] { _load_target_metadata(adapter, J(R"({"dataset_alias": "a"})")); }), c.error)
        << c.payload;
  }
  // An exception from the adapter itself passes through unchanged. Here it comes after datasets
  // and fields were read successfully.
  RecordingAdapter failing(J(TWO_DATASETS));
  failing.fail_on("select_columns_rows");
  EXPECT_EQ(error_of([&] { _load_target_metadata(failing, J(R"({"dataset_alias": "other"})")); }),
            "RuntimeError:adapter_failed:select_columns_rows");
}

TEST(ValidatedDatasetFields, DropsExactRepeatsAndRefusesConflicts) {
  const Json dataset = J(R"({"dataset_alias": "ds", "dataset_name": "n"})");
  struct Case {
    const char* fields;
    std::string outcome;  // field names kept and the advisory, or the error
  };
  // A row belongs to the dataset only when its dataset_alias matches exactly, so the DS and other
  // rows of the second case are ignored and cause no conflict. Repeats are compared as whole rows
  // regardless of key order: the third row of the first case lists its keys differently yet still
  // counts, giving a count of 2 for three copies of a. Every kept row must carry the dataset's
  // name exactly, so N against n is refused. A dataset with no rows of its own is refused whether
  // the list is empty or holds only other datasets' rows.
  const Case cases[] = {
      {R"([{"dataset_alias": "ds", "dataset_name": "n", "field_name": "a", "x": 1},
           {"dataset_alias": "ds", "dataset_name": "n", "field_name": "a", "x": 1},
           {"dataset_name": "n", "dataset_alias": "ds", "x": 1, "field_name": "a"},
           {"dataset_alias": "ds", "dataset_name": "n", "field_name": "b"}])",
       "a,b {\"duplicate_fields_deduped_count\":2}"},
      {R"([{"dataset_alias": "ds", "dataset_name": "n", "field_name": "a"},
           {"dataset_alias": "other", "dataset_name": "o", "field_name": "a"},
           {"dataset_alias": "DS", "dataset_name": "n", "field_name": "a"}])",
       "a {}"},
      // the number 1, the text "1" and true are three different values
      {R"([{"dataset_alias": "ds", "dataset_name": "n", "field_name": "a", "x": 1},
           {"dataset_alias": "ds", "dataset_name": "n", "field_name": "a", "x": "1"}])",
       "ValueError:duplicate_dataset_field"},
      {R"([{"dataset_alias": "ds", "dataset_name": "n", "field_name": "a", "filter_config": null},
           {"dataset_alias": "ds", "dataset_name": "n", "field_name": "a", "filter_config": {}}])",
       "ValueError:duplicate_dataset_field"},
      {R"([{"dataset_alias": "ds", "dataset_name": "N", "field_name": "a"}])",
       "ValueError:field_dataset_name_mismatch"},
      {R"([{"dataset_alias": "other", "dataset_name": "n", "field_name": "a"}])",
       "ValueError:dataset_has_no_fields"},
      {R"([])", "ValueError:dataset_has_no_fields"},
      {R"([{"dataset_alias": "ds", "dataset_name": "n"}])", "KeyError:field_name"},
      {R"([{"dataset_alias": "ds", "field_name": "a"}])", "KeyError:dataset_name"},
  };
  for (const auto& c : cases) {
    const Json fields = J(c.fields);
    // The advisory starts as an empty map. It gains duplicate_fields_deduped_count only when rows
    // were dropped, as the {} of the second case shows.
    Json advisory = Json::object();
    std::string outcome;
    const std::string error = error_of([&] {
      std::string names;
      // Kept rows come back in first-seen order and are joined with commas, followed by the
      // advisory written as JSON.
      for (const Json* row : _validated_dataset_fields(rows_of(fields), dataset, &advisory)) {
        names += (names.empty() ? "" : ",") + row->at("field_name").get<std::string>();
      }
      outcome = names + " " + write_json(advisory);
    });
    EXPECT_EQ(error.empty() ? outcome : error, c.outcome) << c.fields;
  }
  // Without an advisory map nothing is recorded; a map of another kind is refused.
  const Json repeats = J(R"([{"dataset_alias": "ds", "dataset_name": "n", "field_name": "a"},
                             {"dataset_alias": "ds", "dataset_name": "n", "field_name": "a"}])");
  EXPECT_EQ(_validated_dataset_fields(rows_of(repeats), dataset).size(), 1u);
  Json not_a_map = Json::array();
  EXPECT_EQ(error_of([&] { _validated_dataset_fields(rows_of(repeats), dataset, &not_a_map); }),
            "TypeError:advisory_must_be_map_or_null");
}

// Builds long texts for the length limits below.
std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Runs the resolver and renders its explicit names and its unknown requests as two JSON arrays
// separated by a space, or returns the thrown error, so each case compares one string.
std::string resolve(const char* fields, const Json& requested) {
  const Json rows = Json::parse(fields);
  std::string outcome;
  const std::string error = tests::error_of([&] {
    const RequestedFields result = _resolve_requested_fields(rows_of(rows), requested);
    Json names = Json::array();
    for (const auto& name : result.explicit_names) names.push_back(name);
    Json unknown = Json::array();
    for (const auto& name : result.unknown) unknown.push_back(name);
    outcome = write_json(names) + " " + write_json(unknown);
  });
  return error.empty() ? outcome : error;
}

TEST(ResolveRequestedFields, Tiers) {
  // These rows set up collisions. ACOS and acos differ only in case, and so do Clicks and CLICKS.
  // spend and cost share the label 花费, and ad_cost's label Spend is spend's name in another case.
  // Field 7 has a numeric name, and gmv lists its label twice.
  const char* const fields = R"([
    {"field_name": "sales_amount", "verbose_name": "销售额", "alt_verbose_names": ["营业额"]},
    {"field_name": "ACOS", "verbose_name": "ACoS"},
    {"field_name": "acos", "verbose_name": "广告成本比"},
    {"field_name": "Clicks", "verbose_name": "点击"},
    {"field_name": "CLICKS", "verbose_name": "点击量"},
    {"field_name": "spend", "verbose_name": "花费"},
    {"field_name": "cost", "verbose_name": "花费"},
    {"field_name": "ad_cost", "verbose_name": "Spend"},
    {"field_name": 7, "verbose_name": "七"},
    {"field_name": "gmv", "verbose_name": "成交额", "alt_verbose_names": ["成交额"]}
  ])";
  struct Case {
    const char* requested;
    const char* outcome;
  };
  // Tier 1 is an exact field name after normalisation, tier 2 an exact label from verbose_name or
  // alt_verbose_names, and tier 3 a case-folded field name. The first tier with any hit decides:
  // one field resolves the request, while two or more leave it unknown, as Acos and clicks show.
  // Requests are trimmed before matching and repeats merge. Unknown requests are reported in their
  // original spelling, with only exact repeats removed.
  const Case cases[] = {
      {R"([])", R"([] [])"},
      {R"(["sales_amount", "销售额", "营业额"])", R"(["sales_amount"] [])"},
      {R"(["ｓａｌｅｓ＿ａｍｏｕｎｔ"])", R"(["sales_amount"] [])"},  // full width, tier 1 after NFKC
      {R"(["ACOS", "acos"])", R"(["ACOS","acos"] [])"},               // each spelling its own field
      {R"(["Acos"])", R"([] ["Acos"])"},                              // tier 3 holds two fields
      {R"(["clicks"])", R"([] ["clicks"])"},
      {R"(["ACoS"])", R"(["ACOS"] [])"},  // a label (tier 2) before a folded name (tier 3)
      // a label of two fields is unknown even though it is the folded name of one
      {R"(["花费"])", R"([] ["花费"])"},
      {R"(["Spend"])", R"(["ad_cost"] [])"},  // exact label (tier 2) beats folded name (tier 3)
      {R"(["SPEND"])", R"(["spend"] [])"},    // tier 3 is unique
      {R"([" 销售额 ", "销售额"])", R"(["sales_amount"] [])"},
      {R"([" 无此字段 ", "无此字段", " 无此字段 "])", R"([] [" 无此字段 ","无此字段"])"},
      {R"(["7"])", R"([] ["7"])"},
      {R"(["成交额"])", R"(["gmv"] [])"},  // two labels of one field are one hit  // a name that is not text
                                           // never matches by name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(fields, J(c.requested)), c.outcome) << c.requested;
  }
}

TEST(ResolveRequestedFields, ArgumentChecks) {
  const char* const fields = R"([{"field_name": "a", "verbose_name": "甲"}])";
  // The request must be a JSON array of texts that are not blank after trimming. Anything else,
  // even a lone text, gets the same TypeError.
  const std::string kind = "TypeError:requested_fields_must_be_iterable_of_strings";
  const std::string large = "ValueError:requested_fields_too_large";
  Json thirty_two = Json::array();
  for (int i = 0; i < 32; ++i) thirty_two.push_back("a");
  Json thirty_three = thirty_two;
  thirty_three.push_back("a");
  Json too_many_and_a_number = thirty_three;
  too_many_and_a_number.push_back(1);
  // name256 is 256 characters counting its two spaces, so the limit applies to the untrimmed text,
  // and one more character crosses it.
  const std::string name256 = " " + std::string(254, 'x') + " ";
  struct Case {
    Json requested;
    std::string outcome;
  };
  // Up to 32 items pass even when all are the same text, which merges into one field; a 33rd item
  // fails. 256 copies of 汉 take 768 bytes in UTF-8 and still stay within the limit.
  const Case cases[] = {
      {"a", kind},  // a single text is not read as a list of characters
      {nullptr, kind},
      {5, kind},
      {J(R"({"a": 1})"), kind},
      {J(R"([""])"), kind},
      {J(R"(["  "])"), kind},
      {J(R"([1])"), kind},
      {too_many_and_a_number, kind},  // the kind is checked before the length
      {thirty_two, R"(["a"] [])"},
      {thirty_three, large},
      {Json::array({name256}), R"([] [")" + name256 + R"("])"},
      {Json::array({name256 + "x"}), large},
      // lengths count characters, not bytes
      {Json::array({repeat("汉", 256)}), R"([] [")" + repeat("汉", 256) + R"("])"},
      {Json::array({repeat("汉", 257)}), large},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(fields, c.requested), c.outcome) << c.requested;
}

TEST(DerivedComponentFields, FromTheColumnsThatPointAtTheComponent) {
  // Only columns whose component_dataset_alias is exactly cmp count. CMP is skipped, and so are
  // the column with an empty name and the column with no component alias, which raises no error.
  // Two columns give platform_name and the first one's label 平台 is kept, while site_name, which
  // has no label, gets null.
  const Json columns = J(R"([
    {"current_dataset_alias": "ds1", "component_dataset_alias": "cmp", "column_name": "platform_name", "verbose_name": "平台"},
    {"current_dataset_alias": "ds2", "component_dataset_alias": "cmp", "column_name": "platform_name", "verbose_name": "平台名"},
    {"current_dataset_alias": "ds2", "component_dataset_alias": "CMP", "column_name": "shop"},
    {"current_dataset_alias": "ds2", "component_dataset_alias": "cmp", "column_name": ""},
    {"current_dataset_alias": "ds2", "column_name": "site"},
    {"current_dataset_alias": "ds3", "component_dataset_alias": "cmp", "column_name": "site_name"}
  ])");
  const Json component =
      J(R"({"dataset_alias": "cmp", "dataset_name": "cmp_set", "dataset_category": "query_component"})");
  const Json derived = _derived_component_fields(component, rows_of(columns));
  // Each derived row copies the component's alias and name and takes the column's name and label.
  // It fills fixed defaults: a dimension with empty expressions, both flags as the text 0, a null
  // filter_config, and derived_from naming the select-column source.
  EXPECT_EQ(
      write_json(derived),
      R"([{"dataset_alias":"cmp","dataset_name":"cmp_set","field_name":"platform_name","verbose_name":"平台",)"
      R"("field_type":"dimension","summary_expression":"","detail_expression":"","snapshot_metric":"0",)"
      R"("has_formula_config":"0","filter_config":null,"derived_from":"backend_query_metadata_select_columns"},)"
      R"({"dataset_alias":"cmp","dataset_name":"cmp_set","field_name":"site_name","verbose_name":null,)"
      R"("field_type":"dimension","summary_expression":"","detail_expression":"","snapshot_metric":"0",)"
      R"("has_formula_config":"0","filter_config":null,"derived_from":"backend_query_metadata_select_columns"}])");

  // Derivation needs dataset_category to be exactly query_component. normal, a missing category or
  // a different case all give an empty list.
  for (const char* category :
       {R"({"dataset_alias": "cmp", "dataset_name": "x", "dataset_category": "normal"})",
        R"({"dataset_alias": "cmp", "dataset_name": "x"})",
        R"({"dataset_alias": "cmp", "dataset_name": "x", "dataset_category": "Query_Component"})"}) {
    EXPECT_EQ(_derived_component_fields(J(category), rows_of(columns)), Json::array()) << category;
  }
  // A qualifying component must carry dataset_name, since each derived row copies it.
  EXPECT_EQ(error_of([&] {
              _derived_component_fields(
                  J(R"({"dataset_alias": "cmp", "dataset_category": "query_component"})"), rows_of(columns));
            }),
            "KeyError:dataset_name");
  // Nothing points at the component: nothing derived.
  EXPECT_EQ(_derived_component_fields(J(R"({"dataset_alias": "lonely", "dataset_name": "x",
                                            "dataset_category": "query_component"})"),
                                      rows_of(columns)),
            Json::array());
}

}  // namespace
}  // namespace tessaro::tablecoach::detail
