/*
 * Checks json_datasets on a sheet-like object with a sheet name, a column list and row arrays. The
 * result maps each original column to a unique key and turns each row into a record with a
 * payload, a business key and a hash.
 */
#include "tessaro/shared/collection_storage/parser_utils.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace tessaro::host {
namespace {

// Column names that slug alike get numbered keys, skipping numbers another column already
// holds; each row becomes a record keyed by those keys, in column order.
TEST(JsonDatasets, CollidingColumnNamesGetUniqueKeysInOrder) {
  // "a b", "a-b", "a_b" and "A B" all become a_b, a_b_2, a_b_3 and a_b_4. The column "a_b_2" then
  // finds its own key taken and gets a_b_2_2. "日期" yields column_6, where 6 is its 1-based
  // position.
  const Json source = {{"sheet_name", "main"},
                       {"columns", {"a b", "a-b", "a_b", "A B", "a_b_2", "日期", "geo"}},
                       {"rows", {{1, 2, 3, 4, 5, "2025-03-01", "US"}, {6, 7, 8, 9, 10, nullptr, nullptr}}}};
  // Business-key fields are named by their original column names, and their values are joined with
  // "|" in this listed order: geo first, then the date.
  const auto datasets =
      json_datasets(source, {.source_name = "Google Trends", .business_key_fields = {"geo", "日期"}});
  ASSERT_EQ(datasets.size(), 1u);
  const auto& dataset = datasets[0];
  EXPECT_EQ(dataset.columns, (std::vector<std::pair<std::string, std::string>>{{"a b", "a_b"},
                                                                               {"a-b", "a_b_2"},
                                                                               {"a_b", "a_b_3"},
                                                                               {"A B", "a_b_4"},
                                                                               {"a_b_2", "a_b_2_2"},
                                                                               {"日期", "column_6"},
                                                                               {"geo", "geo"}}));
  ASSERT_EQ(dataset.records.size(), 2u);
  EXPECT_EQ(write_json(dataset.records[0].payload),
            R"({"a_b":1,"a_b_2":2,"a_b_3":3,"a_b_4":4,"a_b_2_2":5,"column_6":"2025-03-01","geo":"US"})");
  EXPECT_EQ(dataset.records[0].business_key, "US|2025-03-01");
  // Both key fields in row 2 are null, so the key falls back to "row:" and the 1-based row number.
  EXPECT_EQ(dataset.records[1].business_key, "row:2");
  // The hash is taken over the sorted-key compact text, while the payload keeps column order; note
  // that a_b_2_2 sorts before a_b_3.
  EXPECT_EQ(dataset.records[0].record_hash,
            sha256_hex(
                R"({"a_b":1,"a_b_2":2,"a_b_2_2":5,"a_b_3":3,"a_b_4":4,"column_6":"2025-03-01","geo":"US"})"));
}

}  // namespace
}  // namespace tessaro::host
