// The command's account files: the enumeration over the permission values file, the refresh
// over the metadata file, and what the example account's files hold.

#include "tessaro/cli/query_plan.h"
#include "tessaro/common/errors.h"
#include "tessaro/common/json.h"
#include "tessaro/common/record.h"
#include "tessaro/query/services/planner/metadata_adapter.h"
#include "tests/support/errors.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <set>
#include <string>

namespace tessaro::host::cli {
namespace {

using tests::error_of;

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

TEST(CliPermissionValues, FindsTheTableByItsTextAndKeepsToTheLimit) {
  const tests::TempDir dir("cli");
  write_file(dir.file("values.json"),
             R"({"731": {"platform_name": ["Amazon SC", "Walmart US", "Temu"]}, "cmp-x": {"f": [1, "b"]}})");
  const auto enumerate = permission_values_enum_fn(dir.file("values.json").string());
  const struct {
    Json table_id;
    const char* field;
    int limit;
    Json expected;
  } cases[] = {
      {731, "platform_name", 100, Json::array({"Amazon SC", "Walmart US", "Temu"})},
      {"731", "platform_name", 100, Json::array({"Amazon SC", "Walmart US", "Temu"})},
      {731, "platform_name", 2, Json::array({"Amazon SC", "Walmart US"})},
      {731, "platform_name", 0, Json::array()},
      {"cmp-x", "f", 500, Json::array({1, "b"})},
      {731, "channel_name", 100, Json::array()},
      {732, "platform_name", 100, Json::array()},
      {nullptr, "platform_name", 100, Json::array()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enumerate(c.table_id, c.field, c.limit), c.expected) << c.table_id.dump() << "." << c.field;
  }
}

TEST(CliPermissionValues, ABrokenFileFailsEveryCallUntilItCanBeRead) {
  const struct {
    const char* text;  // null: no file at all
    const char* error;
  } cases[] = {
      {nullptr, "OsError:permission_values_unreadable"},
      {"{\"731\": ", "ValueError:invalid_json"},
      {"[]", "TypeError:permission_values_must_be_object"},
      {R"({"731": ["Amazon SC"]})", "TypeError:permission_values_must_be_object"},
      {R"({"731": {"platform_name": "Amazon SC"}, "732": {}})", "TypeError:permission_values_must_be_list"},
  };
  for (const auto& c : cases) {
    const tests::TempDir dir("cli");
    const auto path = dir.file("values.json");
    if (c.text != nullptr) write_file(path, c.text);
    const auto enumerate = permission_values_enum_fn(path.string());
    for (int call = 0; call < 2; ++call) {
      // Any table and field: the whole file is refused, not only the part the call reaches.
      EXPECT_EQ(error_of([&] { (void)enumerate(732, "x", 10); }).substr(0, std::string(c.error).size()),
                c.error)
          << (c.text != nullptr ? c.text : "(no file)");
    }
    write_file(path, R"({"731": {"platform_name": ["Amazon SC"]}})");
    EXPECT_EQ(enumerate(731, "platform_name", 100), Json::array({"Amazon SC"}));
    // Once read, the values are kept for the life of the callback.
    write_file(path, R"({"731": {"platform_name": ["Walmart US"]}})");
    EXPECT_EQ(enumerate(731, "platform_name", 100), Json::array({"Amazon SC"}));
  }
}

TEST(CliMetadataRefresh, ReadsTheFileAgainOnEveryCall) {
  const tests::TempDir dir("cli");
  const auto path = dir.file("metadata.json");
  const auto refresh = metadata_file_refresh_fn(path.string());
  EXPECT_EQ(error_of([&] { (void)refresh(); }), "OsError:metadata_payload_unreadable");
  write_file(path, R"({"datasets": [], "fingerprint": "v1"})");
  EXPECT_EQ(refresh()["fingerprint"], "v1");
  write_file(path, R"({"datasets": [], "fingerprint": "v2"})");
  EXPECT_EQ(refresh()["fingerprint"], "v2");
}

// Every permission component the example account's datasets filter through, and the platform
// component above all, has its values in the example's permission values file, or the
// command would block those filters for want of values.
TEST(CliExampleAccount, PermissionValuesCoverEveryComponentField) {
  const Json metadata = read_metadata_payload(example_metadata_path());
  const auto enumerate = permission_values_enum_fn(example_permission_values_path());
  std::map<std::string, Json> component_tables;
  for (const Json& dataset : metadata.at("datasets")) {
    if (dataset.at("dataset_category") == "query_component") {
      component_tables[dataset.at("dataset_alias").get<std::string>()] = dataset.at("table_id");
    }
  }
  ASSERT_TRUE(component_tables.contains("cmp_platform"));
  EXPECT_FALSE(enumerate(component_tables["cmp_platform"], "platform_name", 100).empty());
  std::set<std::string> checked;
  for (const Json& column : metadata.at("select_columns")) {
    const auto component = column.at("component_dataset_alias").get<std::string>();
    const auto found = component_tables.find(component);
    if (found == component_tables.end()) continue;  // not authorised for the account
    const auto field = column.at("column_name").get<std::string>();
    EXPECT_FALSE(enumerate(found->second, field, 500).empty()) << component << "." << field;
    checked.insert(component + "." + field);
  }
  EXPECT_FALSE(checked.empty());
}

}  // namespace
}  // namespace tessaro::host::cli
