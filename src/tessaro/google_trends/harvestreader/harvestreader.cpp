/*
 * Turns a Google Trends submission into a parsed collection. parse checks the source system, loads
 * the result files through the host and picks the export's MIME type from the export record's
 * format, else from the file's extension. It then turns the result's "data" records into one table
 * of columns and rows, which it hands to host::json_datasets with the business key fields.
 */
#include "tessaro/google_trends/harvestreader/harvestreader_internal.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"

#include <nlohmann/json.hpp>

#include <string_view>
#include <unordered_map>

namespace tessaro::harvestreader {
namespace detail {

std::string _suffix(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // A name whose only dot comes first, such as ".json", has no extension, and neither does a name
  // ending in a dot.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

std::vector<host::CollectionDataset> _result_datasets(const Json& payload) {
  if (!payload.is_object()) throw TypeError("payload must be a dict");
  const Json data = member_or_null(payload, "data");
  bool rows_ok = data.is_array();
  if (rows_ok) {
    // An empty array passes and gives a table with no columns and no rows.
    for (const auto& row : data) rows_ok = rows_ok && row.is_object();
  }
  if (!rows_ok) throw host::CollectionParseError("Google Trends result.json data 必须是对象数组");

  // Columns in first-seen order, each with its place in a row; a row's own keys are unique.
  Json columns = Json::array();
  std::unordered_map<std::string_view, std::size_t> place;
  for (const auto& row : data) {
    for (const auto& [key, value] : row.items()) {
      // try_emplace inserts only a key not seen before, giving it the index it is about to take in
      // columns.
      if (place.try_emplace(key, columns.size()).second) columns.push_back(key);
    }
  }
  // Every row holds every column, so the cells are counted before any is built: a small file
  // whose rows each name their own key would otherwise make rows x columns of them.
  if (!columns.empty() && data.size() > MAX_DATASET_CELLS / columns.size()) {
    throw host::CollectionParseError("Google Trends result.json data 过大：" + std::to_string(data.size()) +
                                     " 行 × " + std::to_string(columns.size()) + " 列，单元格数超过上限 " +
                                     std::to_string(MAX_DATASET_CELLS));
  }
  Json rows = Json::array();
  for (const auto& row : data) {
    Json values(Json::value_t::array);
    // The cells a row has no key for stay null.
    values.get_ref<Json::array_t&>().resize(columns.size());
    // at() finds every key, since the first pass placed each key of every row.
    for (const auto& [key, value] : row.items()) values[place.at(key)] = value;
    rows.push_back(std::move(values));
  }
  Json source = Json::object();
  source["sheet_name"] = "main";
  source["columns"] = std::move(columns);
  source["rows"] = std::move(rows);
  return host::json_datasets(source, {.source_name = "Google Trends",
                                      .business_key_fields = std::vector<std::string>(
                                          BUSINESS_KEY_FIELDS.begin(), BUSINESS_KEY_FIELDS.end())});
}

}  // namespace detail

host::ParsedCollection GoogleTrendsCollectionParser::parse(
    const host::CollectionSubmission& submission) const {
  if (submission.source_system() != source_system) {
    throw host::CollectionParseError("Google Trends Parser 不支持来源：" + submission.source_system());
  }
  auto files = host::load_result_files(submission, {.source_name = "Google Trends"});

  // The format the export record names, else the export file's extension.
  const std::string raw_suffix = detail::_suffix(files.export_path);
  const std::string suffix = ascii_lower(raw_suffix);
  const Json* format_value = find_member(files.export_, "format");
  // A truthy "format" wins. Otherwise it is the extension without its dot, so "export.XLS" gives
  // "xls".
  const std::string export_format = format_value && truthy(*format_value)
                                        ? ascii_lower(text_form(*format_value))
                                        : ascii_lower(raw_suffix.empty() ? raw_suffix : raw_suffix.substr(1));

  std::string mime_type;
  // The format is tested before the extension. A JSON format or a ".json" file gives JSON even
  // when the other names a spreadsheet. An "xls" or "xlsx" format gives a spreadsheet, and a
  // ".xls" file counts only through the format it supplies when none is recorded.
  if (export_format == "json" || suffix == ".json") {
    mime_type = "application/json";
  } else if (export_format == "xls" || export_format == "xlsx" || suffix == ".xlsx") {
    mime_type = detail::SPREADSHEET_MIME_TYPE;
  } else {
    throw host::CollectionParseError("不支持的 Google Trends 导出格式：" + export_format);
  }

  // The datasets are built before the artifacts, so a bad "data" field throws first.
  auto datasets = detail::_result_datasets(files.result);
  auto artifacts = host::standard_artifacts(files, {.default_export_mime_type = mime_type});
  return host::ParsedCollection{.submission = submission,
                                .parser_version = std::string(parser_version),
                                .request_params = files.params,
                                .artifacts = std::move(artifacts),
                                .datasets = std::move(datasets)};
}

}  // namespace tessaro::harvestreader
