// Filter components, default filters and the platform enumeration command.

#include "tessaro/common/errors.h"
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

// Builds one entry of the shape _filter_components reads. A null alias leaves
// component_dataset_alias out, while an empty text keeps the key with an empty value, so the two
// missing-alias cases differ. The table id is fixed at 900, and the verbose name is the field name
// with 名 appended.
Json filter_field(const std::string& name, const char* status = "component_available", Json alias = "cmp") {
  Json f = Json{{"field_name", name}, {"verbose_name", name + "名"}, {"component_status", status}};
  if (!alias.is_null()) f["component_dataset_alias"] = std::move(alias);
  f["component_table_id"] = 900;
  return f;
}

// Puts the fields under permission_scope.filter_fields, the path _filter_components looks in.
Json guidance_with_filters(Json fields) { return Json{{"permission_scope", {{"filter_fields", std::move(fields)}}}}; }

// Reduces the components to their field names in the order returned, so each case compares one
// list; at() throws if a component lacks field_name.
std::vector<std::string> component_names(const Json& guidance) {
  std::vector<std::string> names;
  for (const Json& c : _filter_components(guidance)) names.push_back(c.at("field_name").get<std::string>());
  return names;
}

// The cases show the rules. Only an exact, case-sensitive "component_available" status with a
// non-empty alias counts, and the cap of six is applied after skipping, so a skipped field lets
// the seventh in.
TEST(AskbriefModelFilters, FilterComponents) {
  // Eight usable fields, two past the cap, so the cut after f6 shows.
  Json eight = Json::array();
  for (int i = 1; i <= 8; ++i) eight.push_back(filter_field("f" + std::to_string(i)));
  Json blocked_second = eight;
  // With f2 blocked, the kept list runs f1 and then f3 to f7: the blocked field uses no place
  // under the cap.
  blocked_second[1]["component_status"] = "blocked_missing_authorized_component";
  // a keeps the alias key with empty text, b has no alias key at all, and c differs from the
  // accepted status only in case; d alone is usable.
  Json unusable = Json::array({filter_field("a", "component_available", ""), filter_field("b", "component_available", nullptr),
                               filter_field("c", "Component_Available"), filter_field("d")});
  const struct {
    const char* name;
    Json guidance;
    std::vector<std::string> components;
  } cases[] = {
      {"no permission scope", Json::object(), {}},
      {"no filter fields", guidance_with_filters(Json::array()), {}},
      {"at most six", guidance_with_filters(eight), {"f1", "f2", "f3", "f4", "f5", "f6"}},
      {"a blocked field takes no place", guidance_with_filters(blocked_second), {"f1", "f3", "f4", "f5", "f6", "f7"}},
      {"unusable fields are skipped", guidance_with_filters(unusable), {"d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(component_names(c.guidance), c.components) << c.name;

  // A field with no name, label or table id still comes out, with empty text in each gap. The dump
  // is compared as text, so both the key order field_name, label_zh, component_dataset_alias,
  // component_table_id and the renaming of verbose_name to label_zh are pinned.
  Json bare = Json{{"component_status", "component_available"}, {"component_dataset_alias", "cmp_shop"}};
  EXPECT_EQ(_filter_components(guidance_with_filters(Json::array({bare}))).dump(),
            R"([{"field_name":"","label_zh":"","component_dataset_alias":"cmp_shop","component_table_id":""}])");
}

// _default_filters_ref turns each default filter into a reference with operator, values, type,
// filter_type and filter_agg. _default_filters_zh renders each reference as label, operator word,
// values joined by 、 (or - when empty), and 强制 for required or 可选 otherwise. For absent keys the
// defaults are equals, required, enum and none.
TEST(AskbriefModelFilters, DefaultFilters) {
  // Builds a dept filter labelled 部门; a null config leaves filter_config out, which the "no
  // configuration" case needs.
  const auto entry = [](Json config) {
    Json e = Json{{"field_name", "dept"}, {"verbose_name", "部门"}, {"field_type", "dimension"}};
    if (!config.is_null()) e["filter_config"] = std::move(config);
    return e;
  };
  // A non-empty enum_value wins over value, and a lone text enum_value becomes a one-item list.
  // Null and empty text give no values, while 0 and false are kept. Keys present as null stay null
  // and print as None and False, and unmapped operators such as between and in print as they are.
  const struct {
    const char* name;
    Json config;
    const char* ref;
    const char* line;
  } cases[] = {
      {"enumerated values win over the value", Json{{"enum_value", {"一部", "二部"}}, {"value", "C"}},
       R"({"field_name":"dept","label_zh":"部门","operator":"equals","values":["一部","二部"],"type":"required","filter_type":"enum","filter_agg":"none"})",
       "部门 等于 一部、二部（强制）"},
      {"an empty list gives way to the value", Json{{"enum_value", Json::array()}, {"value", "C"}, {"type", "optional"}},
       R"({"field_name":"dept","label_zh":"部门","operator":"equals","values":["C"],"type":"optional","filter_type":"enum","filter_agg":"none"})",
       "部门 等于 C（可选）"},
      {"a list value", Json{{"value", {"A", "B"}}, {"operator", "notEquals"}},
       R"({"field_name":"dept","label_zh":"部门","operator":"notEquals","values":["A","B"],"type":"required","filter_type":"enum","filter_agg":"none"})",
       "部门 不等于 A、B（强制）"},
      {"a null value gives none", Json{{"value", nullptr}, {"operator", "between"}},
       R"({"field_name":"dept","label_zh":"部门","operator":"between","values":[],"type":"required","filter_type":"enum","filter_agg":"none"})",
       "部门 between -（强制）"},
      {"an empty text gives none", Json{{"value", ""}},
       R"({"field_name":"dept","label_zh":"部门","operator":"equals","values":[],"type":"required","filter_type":"enum","filter_agg":"none"})",
       "部门 等于 -（强制）"},
      {"zero and false are values", Json{{"value", 0}, {"operator", "gte"}},
       R"({"field_name":"dept","label_zh":"部门","operator":"gte","values":[0],"type":"required","filter_type":"enum","filter_agg":"none"})",
       "部门 大于等于 0（强制）"},
      {"present nulls stay", Json{{"operator", nullptr}, {"type", nullptr}, {"filter_type", nullptr}, {"filter_agg", nullptr},
                                  {"value", false}},
       R"({"field_name":"dept","label_zh":"部门","operator":null,"values":[false],"type":null,"filter_type":null,"filter_agg":null})",
       "部门 None False（可选）"},
      {"no configuration", nullptr,
       R"({"field_name":"dept","label_zh":"部门","operator":"equals","values":[],"type":"required","filter_type":"enum","filter_agg":"none"})",
       "部门 等于 -（强制）"},
      {"one permitted value written without its list", Json{{"enum_value", "current_account_authorized"}, {"operator", "in"}},
       R"({"field_name":"dept","label_zh":"部门","operator":"in","values":["current_account_authorized"],"type":"required","filter_type":"enum","filter_agg":"none"})",
       "部门 in current_account_authorized（强制）"},
      {"numbers in their text forms", Json{{"enum_value", {3, 1.0, 2.5}}, {"operator", "isNotEmpty"}},
       R"({"field_name":"dept","label_zh":"部门","operator":"isNotEmpty","values":[3,1.0,2.5],"type":"required","filter_type":"enum","filter_agg":"none"})",
       "部门 不为空 3、1.0、2.5（强制）"},
  };
  // Each case is one entry alone, so the reference list holds exactly one element and yields one
  // line.
  for (const auto& c : cases) {
    const Json guidance = Json{{"default_filters", Json::array({entry(c.config)})}};
    const Json refs = _default_filters_ref(guidance);
    // Compared as written text, so number forms such as 1.0 against 1 and the key order count as
    // much as the values.
    EXPECT_EQ(write_json(refs), std::string("[") + c.ref + "]") << c.name;
    EXPECT_EQ(_default_filters_zh(refs), std::vector<std::string>{c.line}) << c.name;
  }

  // The label falls back to the field name; the references own their values.
  Json guidance = Json{{"default_filters", Json::array({Json{{"field_name", "is_test"}, {"verbose_name", ""},
                                                             {"filter_config", {{"enum_value", {"x"}}}}}})}};
  Json refs = _default_filters_ref(guidance);
  EXPECT_EQ(_default_filters_zh(refs), std::vector<std::string>{"is_test 等于 x（强制）"});
  refs[0]["values"].push_back("y");
  EXPECT_EQ(guidance["default_filters"][0]["filter_config"]["enum_value"], Json::array({"x"}));

  // A guidance with no default_filters gives an empty list rather than an error.
  EXPECT_EQ(_default_filters_ref(Json::object()), Json::array());
  // Unlike verbose_name, field_name is required: an entry without it raises a KeyError naming that
  // key.
  EXPECT_EQ(error_of([] { _default_filters_ref(Json{{"default_filters", Json::array({Json{{"verbose_name", "x"}}})}}); }),
            "KeyError:field_name");
  // _default_filters_zh reads each of these four keys, so erasing any one from an otherwise full
  // reference raises a KeyError naming it; filter_type and filter_agg may be absent.
  for (const char* key : {"operator", "values", "type", "label_zh"}) {
    Json ref = Json{{"field_name", "f"}, {"label_zh", "标签"}, {"operator", "equals"}, {"values", Json::array()},
                    {"type", "required"}};
    ref.erase(key);
    EXPECT_EQ(error_of([&] { _default_filters_zh(Json::array({ref})); }), std::string("KeyError:") + key);
  }
  // A present but empty label_zh does not spare the field_name lookup: the entry still raises for
  // the missing field name.
  EXPECT_EQ(error_of([] {
              _default_filters_zh(Json::array({Json{{"label_zh", ""}, {"operator", "equals"}, {"values", Json::array()},
                                                    {"type", "required"}}}));
            }),
            "KeyError:field_name");
}

// _platform_enum_command gives no command for a null or empty id. Otherwise it builds a tessaro
// query simple call with the id as a shell word and the JSON request as one single-quoted word.
// The id keeps its JSON type inside the request, so 731 and "731" differ.
TEST(AskbriefModelFilters, PlatformEnumCommand) {
  // The request for id 731: one platform_name dimension aliased to itself, no metrics, limit 100.
  const std::string json_731 =
      R"x({"tableId":731,"dimensions":[{"field":"platform_name","alias":"platform_name"}],"metrics":[],"limit":100})x";
  // Takes both words already in their expected shell form, so each case states its own quoting.
  const auto command = [](const std::string& word, const std::string& json_word) {
    return "tessaro query simple --table-id " + word + " --json " + json_word + " --run --pretty";
  };
  // Traced quoting: the shown ids made of ASCII letters, digits, hyphens, underscores and dots
  // stay bare. The shown ids holding a blank, semicolon, $, quote or non-ASCII letter are wrapped
  // in single quotes, and an inner quote becomes '\'', so it's gives 'it'\''s'.
  const struct {
    const char* name;
    Json table_id;
    std::optional<std::string> line;
  } cases[] = {
      {"null", nullptr, std::nullopt},
      {"empty", "", std::nullopt},
      {"an integer", 731, command("731", "'" + json_731 + "'")},
      {"zero", 0,
       command("0", R"x('{"tableId":0,"dimensions":[{"field":"platform_name","alias":"platform_name"}],"metrics":[],"limit":100}')x")},
      {"a text of digits", "731",
       command("731", R"x('{"tableId":"731","dimensions":[{"field":"platform_name","alias":"platform_name"}],"metrics":[],"limit":100}')x")},
      {"letters, hyphens, dots", "tbl-9_a.b",
       command("tbl-9_a.b",
               R"x('{"tableId":"tbl-9_a.b","dimensions":[{"field":"platform_name","alias":"platform_name"}],"metrics":[],"limit":100}')x")},
      {"a single quote", "it's",
       command(R"x('it'\''s')x",
               R"x('{"tableId":"it'\''s","dimensions":[{"field":"platform_name","alias":"platform_name"}],"metrics":[],"limit":100}')x")},
      {"a command substitution", "$(rm -rf ~)",
       command("'$(rm -rf ~)'",
               R"x('{"tableId":"$(rm -rf ~)","dimensions":[{"field":"platform_name","alias":"platform_name"}],"metrics":[],"limit":100}')x")},
      {"blanks and a semicolon", "a b;c",
       command("'a b;c'",
               R"x('{"tableId":"a b;c","dimensions":[{"field":"platform_name","alias":"platform_name"}],"metrics":[],"limit":100}')x")},
      // Only a word that begins with "-" reads as an option; one that begins with a blank is a value.
      {"a blank before a dash", " -x",
       command("' -x'",
               R"x('{"tableId":" -x","dimensions":[{"field":"platform_name","alias":"platform_name"}],"metrics":[],"limit":100}')x")},
      {"a dash inside", "a-5",
       command("a-5",
               R"x('{"tableId":"a-5","dimensions":[{"field":"platform_name","alias":"platform_name"}],"metrics":[],"limit":100}')x")},
      {"non-ASCII", "表一",
       command("'表一'",
               R"x('{"tableId":"表一","dimensions":[{"field":"platform_name","alias":"platform_name"}],"metrics":[],"limit":100}')x")},
  };
  // nullopt equals only an empty optional, so the null and empty cases check that no command at
  // all comes back.
  for (const auto& c : cases) EXPECT_EQ(_platform_enum_command(c.table_id), c.line) << c.name;

  // Each of these holds a line feed, carriage return, tab, DEL, U+0085, or a Unicode line or
  // paragraph separator. Each is refused with a ValueError instead of being quoted.
  for (const char* hostile : {"731\nrm -rf ~", "731\r", "a\tb", "x\x7fy", "x\u0085y", "x\u2028y", "x\u2029y"}) {
    EXPECT_EQ(error_of([&] { _platform_enum_command(hostile); }), "ValueError:component_table_id_has_control_character")
        << hostile;
  }
  // Quoting does not keep an option parser from reading a word that begins with "-" as an
  // option: such an identifier is refused, whether a text or a negative number.
  for (const Json& option_like : {Json("--run"), Json("-x"), Json("-"), Json("-5"), Json(-5), Json(-0.5)}) {
    // A leading blank, as in " -x" above, passes, so only the first character decides; a lone "-"
    // and -0.5 are refused as well.
    EXPECT_EQ(error_of([&] { _platform_enum_command(option_like); }),
              "ValueError:component_table_id_starts_with_dash")
        << option_like.dump();
  }
}

}  // namespace
}  // namespace tessaro::askbrief::detail
