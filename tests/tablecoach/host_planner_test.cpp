// The metadata adapter and field-semantics stand-ins, and the shape of the example account
// that every planning test relies on.
#include "tessaro/common/errors.h"
#include "tessaro/common/json.h"
#include "tessaro/common/record.h"
#include "tessaro/query/services/planner/field_semantics.h"
#include "tessaro/query/services/planner/metadata_adapter.h"
#include "tests/support/example_account.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>

namespace tessaro::host {
namespace {

// Keys and rows sit out of alphabetical order, so the checks below show each list comes back
// exactly as the payload holds it rather than sorted. The address comparison shows that every call
// returns a reference into one stored value instead of building a new one.
TEST(PayloadMetadataAdapter, HandsOutRowsInPayloadOrderAtEveryCall) {
  const PayloadMetadataAdapter adapter(Json::parse(R"({
    "fingerprint": {"version": 3},
    "select_columns": [{"column_name": "b"}, {"column_name": "a"}],
    "fields": [{"field_name": "z"}, {"field_name": "y"}],
    "datasets": [{"dataset_alias": "second"}, {"dataset_alias": "first"}]
  })"));
  EXPECT_EQ(adapter.datasets_rows(),
            Json::parse(R"([{"dataset_alias": "second"}, {"dataset_alias": "first"}])"));
  EXPECT_EQ(adapter.fields_rows()[0]["field_name"], "z");
  EXPECT_EQ(adapter.select_columns_rows()[1]["column_name"], "a");
  EXPECT_EQ(adapter.fingerprint(), Json::parse(R"({"version": 3})"));
  // A second read sees the same rows again.
  EXPECT_EQ(&adapter.datasets_rows(), &adapter.datasets_rows());
}

// A list key that is absent or null reads as an empty array, and an absent or null fingerprint
// reads as null.
TEST(PayloadMetadataAdapter, MissingOrNullListsReadEmptyAndMissingFingerprintNull) {
  const PayloadMetadataAdapter empty(Json::object());
  EXPECT_EQ(empty.datasets_rows(), Json::array());
  EXPECT_EQ(empty.fields_rows(), Json::array());
  EXPECT_EQ(empty.select_columns_rows(), Json::array());
  EXPECT_TRUE(empty.fingerprint().is_null());

  const PayloadMetadataAdapter nulls(
      Json::parse(R"({"datasets": null, "fields": "x", "fingerprint": null})"));
  EXPECT_EQ(nulls.datasets_rows(), Json::array());
  // Anything else is handed out as it is, for the reader to refuse.
  EXPECT_EQ(nulls.fields_rows(), "x");
  EXPECT_TRUE(nulls.fingerprint().is_null());
}

TEST(PayloadMetadataAdapter, RefusesAPayloadThatIsNoMap) {
  // Arrays, null, texts and numbers all count as no map. The check runs in the constructor, so a
  // refused payload never yields an adapter to read from.
  for (const char* text : {"[]", "null", "\"datasets\"", "3"}) {
    EXPECT_THROW(PayloadMetadataAdapter{Json::parse(text)}, TypeError) << text;
  }
  try {
    PayloadMetadataAdapter adapter{Json::array()};
  } catch (const TypeError& error) {
    // Besides its type, the error carries the fixed text metadata_payload_must_be_object.
    EXPECT_STREQ(error.what(), "metadata_payload_must_be_object");
  }
}

TEST(PayloadMetadataAdapter, ReadsAPayloadFile) {
  // A path that cannot be opened surfaces as OsError, not as a parse or type error.
  EXPECT_THROW(read_metadata_payload("/nonexistent/metadata.json"), OsError);
  const Json payload = read_metadata_payload(tests::example_account_path());
  EXPECT_TRUE(payload.is_object());
}

TEST(FieldSemantics, RequestedCanonicalFields) {
  struct Case {
    const char* query;
    std::set<std::string> expected;
  };
  // Several terms in one query give every field they name. The result is compared as a set, so
  // order does not matter, and an empty query gives an empty set.
  const Case cases[] = {
      {"看下上个月的营业额", {"sales_amount"}},
      {"广告费和acos", {"ad_spend", "acos"}},
      {"acos率", {"acos"}},  // Chinese text is a word boundary
      {"acos_total", {}},    // an ASCII word only as a whole word
      {"overspending", {}},
      {"毛利润和净利润", {"gross_profit", "net_profit"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requested_canonical_fields(c.query), c.expected) << c.query;
  }
}

TEST(FieldSemantics, MetricTermIsCovered) {
  // The term list mixes a number and null in with texts, and those items raise no error.
  const Json terms = Json::parse(R"(["销售额", "广告花费", 5, null, "ACoS"])");
  struct Case {
    const char* metric;
    bool covered;
  };
  const Case cases[] = {
      {"销售额", true}, {" 销售额 ", true},  // compared after normalisation
      {"营业额", true},                      // same canonical field as 销售额
      {"广告费", true}, {"acos", true},     {"ＡＣＯＳ", true},
      {"销量", false},  {"售额", false},  // a part of a term is not the term
      {"", false},
  };
  // Matching works on whole terms after normalisation or through a shared canonical field. So 广告费
  // is covered by 广告花费 though the texts differ, and full-width ＡＣＯＳ is covered by ACoS, but 售额, a
  // piece of 销售额, is not.
  for (const auto& c : cases) {
    EXPECT_EQ(metric_term_is_covered(c.metric, terms), c.covered) << c.metric;
  }
  // A term list that is a map instead of a list covers nothing, and raises no error.
  EXPECT_FALSE(metric_term_is_covered("销售额", Json::object()));
}

// The example account must stay healthy metadata: every later planning test builds on it.
TEST(ExampleAccount, IsConsistentMetadata) {
  const PayloadMetadataAdapter adapter(read_metadata_payload(tests::example_account_path()));
  std::map<std::string, Json> datasets;
  for (const Json& row : adapter.datasets_rows()) {
    const std::string alias = row.at("dataset_alias");
    // Aliases must be unique. The map built here is reused below to check every field and column
    // against its dataset.
    EXPECT_TRUE(datasets.emplace(alias, row).second) << alias;
    const std::string category = row.at("dataset_category");
    EXPECT_TRUE(category == "normal" || category == "query_component") << alias;
  }
  EXPECT_GE(datasets.size(), 8u);
  EXPECT_LE(datasets.size(), 16u);

  std::map<std::string, std::set<std::string>> field_names;
  std::map<std::string, std::set<std::string>> field_texts;
  int duplicates = 0;
  for (const Json& row : adapter.fields_rows()) {
    const std::string alias = row.at("dataset_alias");
    ASSERT_TRUE(datasets.count(alias)) << alias;
    // A field row repeats its dataset's name, which must agree with the dataset row of the same
    // alias.
    EXPECT_EQ(row.at("dataset_name"), datasets[alias].at("dataset_name"));
    const std::string type = row.at("field_type");
    EXPECT_TRUE(type == "dimension" || type == "metric" || type == "attribute");
    // Rows are compared as sorted, compact JSON text, so two rows that differ only in key order
    // count as the same row.
    const std::string text = write_json(row, JsonForm::sorted_compact);
    if (!field_names[alias].insert(row.at("field_name")).second) {
      // Only exact repeats, which the guidance drops and counts.
      EXPECT_TRUE(field_texts[alias].count(text)) << row.at("field_name");
      ++duplicates;
    }
    field_texts[alias].insert(text);
  }
  // Exactly one field row in the account repeats an earlier one word for word. A same-named row
  // with other content would already have failed the check above.
  EXPECT_EQ(duplicates, 1);
  EXPECT_GE(adapter.fields_rows().size(), 200u);

  std::set<std::string> unauthorised;
  for (const Json& column : adapter.select_columns_rows()) {
    const std::string current = column.at("current_dataset_alias");
    const std::string component = column.at("component_dataset_alias");
    const std::string name = column.at("column_name");
    ASSERT_TRUE(datasets.count(current)) << current;
    EXPECT_TRUE(field_names[current].count(name)) << current << "." << name;
    // A component alias with no dataset row is outside what the account may use, and such columns
    // skip the category and field checks.
    if (!datasets.count(component)) {
      unauthorised.insert(component);
      continue;
    }
    EXPECT_EQ(datasets[component].at("dataset_category"), "query_component");
    // A component either lists the column among its own fields or has none and derives it.
    if (!field_names[component].empty()) {
      EXPECT_TRUE(field_names[component].count(name)) << component;
    }
  }
  // Exactly these two components are referenced by columns but absent from the datasets.
  EXPECT_EQ(unauthorised, (std::set<std::string>{"cmp_brand", "cmp_sales_team"}));
  // cmp_platform and cmp_site carry no fields while cmp_shop does, so the account exercises both
  // branches of the component check above.
  EXPECT_TRUE(field_names["cmp_platform"].empty());
  EXPECT_TRUE(field_names["cmp_site"].empty());
  EXPECT_FALSE(field_names["cmp_shop"].empty());
}

}  // namespace
}  // namespace tessaro::host
