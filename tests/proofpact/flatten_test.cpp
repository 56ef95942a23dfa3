// Flattening of query results into evidence items and the lookups over them.

#include "tessaro/common/errors.h"
#include "tessaro/common/json.h"
#include "tessaro/query/services/planner/proofpact/proofpact_internal.h"
#include "tests/support/errors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace tessaro::proofpact {
namespace {

// Parses JSON text with parse_json; used to keep case literals short.
Json J(std::string_view text) { return parse_json(text); }

struct FlattenCase {
  const char* name;
  const char* source;
  const char* items;
};

// Scalar lists shrink to their last scalar under "[-1]". An all-null list becomes one
// all_values_missing item. Lists under a period, date-range or filter key, matched in any ancestor
// after case folding, are kept whole minus records. The empty key adds no segment at the top but
// keeps its dot below a named key.
TEST(Flatten, SourcesToEvidenceItems) {
  const FlattenCase cases[] = {
      {"empty record", R"({})", R"([])"},
      {"empty list gives no item and no missing mark", R"({"a":[]})", R"([])"},
      {"all-null list", R"({"a":[null,null,null]})",
       R"([{"path":"a","value":null,"all_values_missing":true}])"},
      {"series keeps its latest value", R"({"a":[1,2,3]})", R"([{"path":"a[-1]","value":3}])"},
      {"latest value may be null", R"({"a":[1,null]})", R"([{"path":"a[-1]","value":null}])"},
      {"last scalar wins over later records and lists", R"({"items":[1,"x",{"k":1},2.5,[9]]})",
       R"([{"path":"items[-1]","value":2.5}])"},
      {"null beside a record is the last scalar", R"({"items":[null,{"k":1}]})",
       R"([{"path":"items[-1]","value":null}])"},
      {"period list kept whole", R"({"period":["2024-01-01","2024-01-31"]})",
       R"([{"path":"period","value":["2024-01-01","2024-01-31"]}])"},
      {"marker in an ancestor, any case", R"({"request":{"Date_Range":["2024-01-01","2024-01-31"]}})",
       R"([{"path":"request.Date_Range","value":["2024-01-01","2024-01-31"]}])"},
      {"kept-whole list below a marked key", R"({"report_period":{"x":[1,2]}})",
       R"([{"path":"report_period.x","value":[1,2]}])"},
      {"full case folding reaches the marker", R"({"ﬁlters":[1,2]})", R"([{"path":"ﬁlters","value":[1,2]}])"},
      {"records among kept scalars are dropped", R"({"filters":["x",{"k":1},null]})",
       R"([{"path":"filters","value":["x",null]}])"},
      {"list of records", R"({"data":{"rows":[{"v":1},{"v":2}]}})",
       R"([{"path":"data.rows[0].v","value":1},{"path":"data.rows[1].v","value":2}])"},
      {"list of lists", R"({"rows":[[1,2],[3,4]]})",
       R"([{"path":"rows[0][-1]","value":2},{"path":"rows[1][-1]","value":4}])"},
      {"record under the empty key", R"({"":{"a":1}})", R"([{"path":"a","value":1}])"},
      {"list under the empty key", R"({"":[{"a":1}]})", R"([{"path":"[0].a","value":1}])"},
      {"empty keys below a named record keep their dots", R"({"x":{"":{"":[1,2]}}})",
       R"([{"path":"x..[-1]","value":2}])"},
      {"keys are written unescaped", R"({"a.b":{"c[0]":"v"}})", R"([{"path":"a.b.c[0]","value":"v"}])"},
      {"stored key order, depth first", R"({"b":1,"a":{"d":2,"c":3},"0":4})",
       R"([{"path":"b","value":1},{"path":"a.d","value":2},{"path":"a.c","value":3},
           {"path":"0","value":4}])"},
      {"every scalar kind", R"({"t":"文本","i":-3,"f":1.5,"b":false,"n":null})",
       R"([{"path":"t","value":"文本"},{"path":"i","value":-3},{"path":"f","value":1.5},
           {"path":"b","value":false},{"path":"n","value":null}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing serialized text makes item order and key order inside each item part of the check.
    EXPECT_EQ(write_json(detail::_flatten(J(c.source))), write_json(J(c.items)));
  }
}

// A given start path prefixes every item. A scalar root becomes a single item under that path, and
// the source is left unchanged.
TEST(Flatten, StartsFromTheGivenPathAndLeavesTheSourceAlone) {
  const Json source = J(R"({"x":[1,2],"y":{"z":null}})");
  const Json before = source;
  EXPECT_EQ(write_json(detail::_flatten(source, "root")),
            R"([{"path":"root.x[-1]","value":2},{"path":"root.y.z","value":null}])");
  EXPECT_EQ(source, before);
  EXPECT_EQ(write_json(detail::_flatten(J("7"), "k")), R"([{"path":"k","value":7}])");
}

// Builds `levels` nested containers around the scalar 1, alternating records and lists when
// asked; the outermost is always a record.
Json nested(std::size_t levels, bool with_lists) {
  // Wraps from the innermost level outward. Level 1 is odd and so is always a record; levels = 2
  // with lists gives {"k":[1]}.
  Json value = 1;
  for (std::size_t level = levels; level >= 1; --level) {
    Json outer;
    // Even levels become single-element lists when lists are asked for.
    if (with_lists && level % 2 == 0) {
      outer = Json::array();
      outer.push_back(std::move(value));
    } else {
      outer = Json::object();
      outer["k"] = std::move(value);
    }
    value = std::move(outer);
  }
  return value;
}

// Lists count as levels just as records do: 512 levels flatten and 513 fail with the depth error.
TEST(Flatten, NestingIsBoundedAt512Levels) {
  for (bool with_lists : {false, true}) {
    SCOPED_TRACE(with_lists ? "records and lists" : "records");
    // The nested single-element lists reduce to their last scalar, so one item remains whatever
    // the mix.
    const Json items = detail::_flatten(nested(512, with_lists));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["value"], 1);
    EXPECT_EQ(tests::error_of([&] { detail::_flatten(nested(513, with_lists)); }),
              "RuntimeError:evidence_source_too_deep");
  }
}

TEST(Flatten, FarDeeperSourceFailsInOrderInsteadOfExhaustingTheStack) {
  // Built in memory: a caller may hand over a value deeper than any text parse_json accepts.
  const Json source = nested(200000, false);
  // Only the error type is checked. Reaching it at all shows the depth limit applies before
  // recursion could overflow the stack.
  EXPECT_THROW(detail::_flatten(source), RuntimeError);
}

// 50000 two-element lists each give one "[-1]" item holding i + 1, so the count and the last path
// show every row was visited.
TEST(Flatten, LargeButShallowSourceIsFine) {
  Json rows = Json::array();
  for (int i = 0; i < 50000; ++i) rows.push_back(Json::array({i, i + 1}));
  Json source = Json::object();
  source["rows"] = std::move(rows);
  const Json items = detail::_flatten(source);
  ASSERT_EQ(items.size(), 50000u);
  EXPECT_EQ(items[49999]["path"], "rows[49999][-1]");
  EXPECT_EQ(items[49999]["value"], 50000);
}

// Byte strings that are not valid UTF-8 are refused both as a key and as a value inside a list.
TEST(Flatten, TextThatIsNotUtf8IsRefused) {
  for (const char* bad : {"\xff", "a\xc3"}) {
    Json as_key = Json::object();
    as_key[bad] = 1;
    Json as_value = Json::object();
    as_value["k"] = Json::array({1, bad});
    for (const Json& source : {as_key, as_value}) {
      EXPECT_EQ(tests::error_of([&] { detail::_flatten(source); }),
                "ValueError:evidence_source_invalid_utf8");
    }
  }
}

// Markers match anywhere in the case-folded path, so MARGIN and the ligature "ﬁ" count.
// rows[0].sales and a bare date_range do not, and neither does a marker-less all-missing item. An
// empty, absent or non-string path is never required.
TEST(RequiredEvidence, TailsAndMarkersAnywhereInTheFoldedPath) {
  const struct {
    const char* item;
    bool required;
  } cases[] = {
      {R"({"path":"total_count","value":3})", true},
      {R"({"path":"data.pct_change","value":0.1})", true},
      {R"({"path":"series[-1]","value":1})", true},
      {R"({"path":"Request.Filters.platform","value":"x"})", true},
      {R"({"path":"dataset_info.rows[0].v","value":1})", true},
      {R"({"path":"MARGIN","value":1})", true},
      {R"({"path":"ﬁlter_x","value":1})", true},
      {R"({"path":"period","value":["a","b"]})", true},
      {R"({"path":"totals.Previous_Value","value":1})", true},
      {R"({"path":"rows[0].sales","value":1})", false},
      {R"({"path":"date_range","value":["a","b"]})", false},
      {R"({"path":"empty","value":null,"all_values_missing":true})", false},
      {R"({"path":"","value":1})", false},
      {R"({"value":1})", false},
      {R"({"path":5,"value":1})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(detail::_is_required_evidence(J(c.item)), c.required);
  }
}

// The first item whose whole path equals the suffix, or whose last dot segment equals it, wins. So
// "status" finds "meta.status" before "status", but never "status[-1]". Matching is
// case-sensitive, and an item without a value, or no match, gives null.
TEST(ValueForPath, FirstItemByFullPathOrLastSegment) {
  const Json items = J(R"([
      {"path":"meta.freshness_status","value":"partial"},
      {"path":"status[-1]","value":"listed"},
      {"path":"meta.status","value":"ok"},
      {"path":"status","value":"done"},
      {"path":"rows[0].row_count","value":0},
      {"path":"a.b","value":"ab"},
      {"path":"no_value"}])");
  const struct {
    const char* suffix;
    const char* value;
  } cases[] = {
      {"status", R"("ok")"},
      {"freshness_status", R"("partial")"},
      {"meta.freshness_status", R"("partial")"},
      {"row_count", "0"},
      {"a.b", R"("ab")"},
      {"b", R"("ab")"},
      {"Status", "null"},
      {"status[-1]", R"("listed")"},
      {"no_value", "null"},
      {"absent", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    EXPECT_EQ(detail::_value_for_path(items, c.suffix), J(c.value));
  }
  EXPECT_TRUE(detail::_value_for_path(Json::array(), "status").is_null());
}

// Only top-level string values of keys starting with lowercase "dataset" count. Empty texts,
// non-strings, "Dataset", "my_dataset" and nested keys are skipped. Texts are not trimmed, and
// duplicates are joined once.
TEST(DatasetName, DistinctTopLevelTextsOfDatasetKeys) {
  const struct {
    const char* source;
    const char* name;
  } cases[] = {
      {R"({"dataset_a":"A","x":{"dataset":"N"},"dataset_b":"B","dataset_c":3,"dataset_d":"A"})", "A、B"},
      {R"({"dataset":" ","dataset_name":"销售"})", " 、销售"},
      {R"({"Dataset":"A","my_dataset":"B","dataset_x":"","dataset_y":null})", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(detail::_dataset_name(J(c.source)), c.name);
  }
}

// Drops null, zero, false, "" and empty containers. 1, true and 1.0 compare equal, so only the
// first survives. Records equal up to key order count as duplicates.
TEST(Deduplicate, FirstOccurrencesWithoutEmptyOrFalseValues) {
  const struct {
    const char* values;
    const char* result;
  } cases[] = {
      {R"(["b","","a","b"])", R"(["b","a"])"},
      {R"([null,0,0.0,false,"",[],{},"x"])", R"(["x"])"},
      {R"([1,true,1.0,2])", R"([1,2])"},
      {R"([{"a":1,"b":2},{"b":2,"a":1},["x"],["x"]])", R"([{"a":1,"b":2},["x"]])"},
      {R"([])", R"([])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    EXPECT_EQ(write_json(detail::_deduplicate(J(c.values))), write_json(J(c.result)));
  }
}

}  // namespace
}  // namespace tessaro::proofpact
