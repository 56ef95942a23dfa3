/*
 * Tests the parser that turns a google_trends submission into a parsed collection: the request
 * params, the artifacts, and one "main" dataset of rows from result.json. The artifacts are the
 * result file plus the export file when one is named. The submission path may be the job directory
 * or the result file itself. The fixture writes result.json with params, rows and an optional
 * export record. parse runs the parser, and parse_error returns the CollectionParseError message.
 */
#include "tessaro/common/errors.h"
#include "tessaro/google_trends/harvestreader/harvestreader_internal.h"
#include "tests/support/collection_submission.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace tessaro::harvestreader {
namespace {

namespace fs = std::filesystem;
using host::CollectionParseError;

// A std::string copy, so the .c_str() pointers placed in the case table stay valid for the whole
// test.
const std::string SPREADSHEET(detail::SPREADSHEET_MIME_TYPE);

class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_ / "job"); }

  fs::path job() const { return root_ / "job"; }
  void write(const fs::path& path, const std::string& content) const {
    std::ofstream(path, std::ios::binary) << content;
  }

  // A result.json with the rows, and the export record when one is given.
  void write_result(const Json& export_record,
                    Json data = Json::array({{{"date", "2025-03-01"}, {"value", 1}}})) const {
    Json result = {{"job_id", "gt-1"},
                   {"scenario", "interest_over_time"},
                   {"geo", "US"},
                   {"params", {{"keyword", "咖啡"}, {"geo", "US"}}}};
    // A null export_record leaves out the "export" member, so the result file serves as its own
    // export.
    if (!export_record.is_null()) result["export"] = export_record;
    result["data"] = std::move(data);
    write(job() / "result.json", result.dump());
  }

  host::ParsedCollection parse() const {
    return GoogleTrendsCollectionParser().parse(tests::google_trends_submission(job().native()));
  }
  // "(parsed)" marks success, so comparing it with an expected error message fails with a readable
  // value.
  std::string parse_error() const {
    try {
      (void)parse();
    } catch (const CollectionParseError& e) {
      return e.what();
    }
    return "(parsed)";
  }

  tests::TempDir temp_{"parser"};
  const fs::path root_ = temp_.path();
};

// Source matching is case-sensitive ("GOOGLE_TRENDS" is refused). The /nowhere path is never read,
// because the source is checked first.
TEST_F(ParserTest, OtherSourcesAreRefusedBeforeAnythingIsLoaded) {
  for (const char* source : {"GOOGLE_TRENDS", "keepa"}) {
    try {
      (void)GoogleTrendsCollectionParser().parse(
          tests::google_trends_submission("/nowhere/result.json", source));
      ADD_FAILURE() << source;
    } catch (const CollectionParseError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Google Trends Parser 不支持来源：") + source);
    }
  }
}

TEST_F(ParserTest, TheMimeTypeFollowsTheFormatThenTheSuffix) {
  struct Case {
    Json format;  // null: no "format" member
    const char* file;
    const char* mime;  // nullptr: refused with `error`
    const char* error = "";
  };
  // Suffixes match in any case (.JSON, .Xlsx). "xlsx" on a .json file gives JSON, and "CSV" on a
  // .csv file is refused with the format lower-cased in the message. With no format and no suffix,
  // nothing follows the colon.
  const Case cases[] = {
      {nullptr, "export.JSON", "application/json"},
      {"XLSX", "export.xlsx", SPREADSHEET.c_str()},
      {"xls", "export.xls", SPREADSHEET.c_str()},
      {"csv", "export.json", "application/json"},
      {"xlsx", "export.json", "application/json"},
      {"", "export.Xlsx", SPREADSHEET.c_str()},
      {"CSV", "export.csv", nullptr, "不支持的 Google Trends 导出格式：csv"},
      {nullptr, "export", nullptr, "不支持的 Google Trends 导出格式："},
  };
  for (const auto& c : cases) {
    write(job() / c.file, "export bytes");
    Json record = {{"path", c.file}};
    if (!c.format.is_null()) record["format"] = c.format;
    write_result(record);
    if (c.mime) {
      const auto document = parse();
      ASSERT_EQ(document.artifacts.size(), 2u) << c.file;
      EXPECT_EQ(document.artifacts[1].mime_type, c.mime) << c.file;
    } else {
      EXPECT_EQ(parse_error(), c.error) << c.file;
    }
    // The export file is removed after each case, so no case can pick up another's file.
    fs::remove(job() / c.file);
  }
}

TEST_F(ParserTest, TheDocumentCarriesTheResultParamsArtifactsAndRows) {
  write(job() / "trend.xlsx", "xlsx bytes");
  // The first row names date and query and the second names geo and date, so the dataset's columns
  // follow the order in which keys first appear.
  write_result(
      {{"format", "xlsx"}, {"path", "trend.xlsx"}},
      Json::array({{{"date", "2025-03-01"}, {"query", "咖啡"}}, {{"geo", "US"}, {"date", "2025-03-02"}}}));
  // The result file's own path serves as well as the job directory.
  const auto document =
      GoogleTrendsCollectionParser().parse(tests::google_trends_submission((job() / "result.json").native()));
  EXPECT_EQ(document.parser_version, "google-trends-v1");
  EXPECT_EQ(document.request_params, (Json{{"keyword", "咖啡"}, {"geo", "US"}}));
  EXPECT_EQ(document.submission.source_job_id(), "gt-1");

  ASSERT_EQ(document.artifacts.size(), 2u);
  EXPECT_EQ(document.artifacts[0].artifact_type, "result");
  EXPECT_EQ(document.artifacts[0].path, fs::canonical(job()) / "result.json");
  EXPECT_EQ(document.artifacts[1].artifact_type, "export");
  EXPECT_EQ(document.artifacts[1].filename, "trend.xlsx");
  // 10 is the byte length of "xlsx bytes".
  EXPECT_EQ(document.artifacts[1].size_bytes, 10);
  EXPECT_EQ(document.artifacts[1].sha256, host::sha256_hex("xlsx bytes"));

  ASSERT_EQ(document.datasets.size(), 1u);
  const auto& dataset = document.datasets[0];
  EXPECT_EQ(dataset.source_sheet, "main");
  EXPECT_EQ(dataset.columns, (std::vector<std::pair<std::string, std::string>>{
                                 {"date", "date"}, {"query", "query"}, {"geo", "geo"}}));
  ASSERT_EQ(dataset.records.size(), 2u);
  // Each record holds every column, and a cell the row lacks is null.
  EXPECT_EQ(dataset.records[0].payload, (Json{{"date", "2025-03-01"}, {"query", "咖啡"}, {"geo", nullptr}}));
  EXPECT_EQ(dataset.records[1].payload, (Json{{"date", "2025-03-02"}, {"query", nullptr}, {"geo", "US"}}));
  EXPECT_EQ(dataset.records[0].business_key, "2025-03-01|咖啡");
  // Row numbers start at 1.
  EXPECT_EQ(dataset.records[1].row_number, 2);
}

TEST_F(ParserTest, AResultWithoutExportFileIsItsOwnExport) {
  write_result(nullptr);
  const auto document = parse();
  ASSERT_EQ(document.artifacts.size(), 1u);
  EXPECT_EQ(document.artifacts[0].mime_type, "application/json");
}

// A payload with no data member, an object as data, a non-object row or null data each raise the
// same parse error. A top-level array raises TypeError instead, and an empty data array still
// yields one empty "main" dataset.
TEST(ResultDatasets, RowsMustBeAListOfRecords) {
  for (const Json& payload : {Json::object(), Json{{"data", {{"a", 1}}}},
                              Json{{"data", Json::array({Json::object(), 1})}}, Json{{"data", nullptr}}}) {
    try {
      detail::_result_datasets(payload);
      ADD_FAILURE() << payload;
    } catch (const CollectionParseError& e) {
      EXPECT_STREQ(e.what(), "Google Trends result.json data 必须是对象数组");
    }
  }
  EXPECT_THROW(detail::_result_datasets(Json::array()), TypeError);
  const auto empty = detail::_result_datasets(Json{{"data", Json::array()}});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].source_sheet, "main");
  EXPECT_TRUE(empty[0].columns.empty());
  EXPECT_TRUE(empty[0].records.empty());
}

// Every row holds every column, so rows that each name their own key make rows x columns
// cells from a small file. Such a table is refused before any of its cells is built.
TEST_F(ParserTest, ATableOfTooManyCellsIsRefusedBeforeItIsBuilt) {
  struct Case {
    const char* name;
    std::size_t rows;
    std::size_t keys_in_first_row;  // every other row holds only its own key, or none
    bool own_key_per_row;
    const char* shape;
  };
  // 8000 rows that each bring a new key give 8000 × 8000 cells, and one row with 1001 keys
  // followed by 999 empty rows gives 1000 × 1001. Both exceed MAX_DATASET_CELLS, and the message
  // reports the shape.
  const Case cases[] = {
      {"each_row_its_own_key", 8000, 1, true, "8000 行 × 8000 列"},
      {"one_wide_row_and_empty_rows", 1000, 1001, false, "1000 行 × 1001 列"},
  };
  for (const auto& c : cases) {
    Json data = Json::array();
    Json first = Json::object();
    for (std::size_t k = 0; k < c.keys_in_first_row; ++k) first["k" + std::to_string(k)] = 1;
    data.push_back(std::move(first));
    for (std::size_t i = 1; i < c.rows; ++i) {
      data.push_back(c.own_key_per_row ? Json{{"c" + std::to_string(i), 1}} : Json::object());
    }
    write_result(nullptr, std::move(data));
    EXPECT_EQ(parse_error(), std::string("Google Trends result.json data 过大：") + c.shape +
                                 "，单元格数超过上限 " + std::to_string(detail::MAX_DATASET_CELLS))
        << c.name;
  }
}

TEST_F(ParserTest, TheExportPathStaysInsideTheJobDirectory) {
  write(root_ / "secret.json", "{}");
  fs::create_directories(job() / "sub");
  write(job() / "sub" / "inside.json", "{}");
  fs::create_symlink(root_ / "secret.json", job() / "out-link.json");
  fs::create_symlink(job() / "sub" / "inside.json", job() / "in-link.json");
  // Parent steps, an absolute path and a link that points outside the job directory are all
  // refused, and the message names the path as written.
  for (const char* name : {"../secret.json", "sub/../../secret.json", "/etc/hostname", "out-link.json"}) {
    write_result({{"format", "json"}, {"path", name}});
    EXPECT_EQ(parse_error(), std::string("Google Trends 导出文件路径无效：") + name) << name;
  }
  // A subdirectory and a link that stays inside the job directory are both accepted.
  for (const char* name : {"sub/inside.json", "in-link.json"}) {
    write_result({{"format", "json"}, {"path", name}});
    EXPECT_EQ(parse().artifacts.size(), 2u) << name;
  }
  write_result({{"format", "json"}, {"path", "missing.json"}});
  // A path that stays inside but names no file gets its own message.
  EXPECT_EQ(parse_error(), "Google Trends 导出文件不存在：missing.json");
}

// NaN outside the rows does not block the params or the rows.
TEST_F(ParserTest, ABareNaNOutsideTheRowsIsNoDamage) {
  write(job() / "result.json",
        R"({"params": {"keyword": "咖啡"}, "stats": {"peak": NaN}, "data": [{"v": 1}]})");
  const auto document = parse();
  EXPECT_EQ(document.request_params, (Json{{"keyword", "咖啡"}}));
  EXPECT_EQ(document.datasets.at(0).records.size(), 1u);
}

TEST_F(ParserTest, DamagedResultFilesAreParseErrors) {
  for (const std::string& content : {std::string("{\"data\": [\xff]}"), std::string("[1]"), std::string("{"),
                                     std::string("{\"data\": []}\0junk", 17)}) {
    write(job() / "result.json", content);
    EXPECT_NE(parse_error(), "(parsed)") << content;
  }
  fs::remove(job() / "result.json");
  // A missing result.json also ends in a parse error, as does a path that names a file other than
  // result.json.
  EXPECT_NE(parse_error(), "(parsed)");
  EXPECT_THROW((void)GoogleTrendsCollectionParser().parse(
                   tests::google_trends_submission((job() / "other.json").native())),
               CollectionParseError);
}

}  // namespace
}  // namespace tessaro::harvestreader
