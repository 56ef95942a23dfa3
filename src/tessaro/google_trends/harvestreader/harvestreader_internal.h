#pragma once
// Private parts of harvestreader, shared with its tests.

#include "tessaro/google_trends/harvestreader/harvestreader.h"

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace tessaro::harvestreader::detail {

inline constexpr std::array<std::string_view, 8> BUSINESS_KEY_FIELDS = {
    "date", "search_term", "query", "topic_id", "geo", "geoCode", "title", "mid"};

inline constexpr std::string_view SPREADSHEET_MIME_TYPE =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// The datasets of a parsed result document: its "data" rows as one column-and-row table.
// TypeError when `payload` is not a record; CollectionParseError when "data" is not a list
// of records.
std::vector<host::CollectionDataset> _result_datasets(const Json& payload);

// The file-name extension with its dot: "" for "export", ".json" or "a."; ".gz" for
// "a.tar.gz".
std::string _suffix(const std::filesystem::path& path);

}  // namespace tessaro::harvestreader::detail
