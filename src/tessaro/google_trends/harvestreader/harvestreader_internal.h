#pragma once
// Private parts of harvestreader, shared with its tests.

#include "tessaro/google_trends/harvestreader/harvestreader.h"

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace tessaro::harvestreader::detail {

inline constexpr std::array<std::string_view, 8> BUSINESS_KEY_FIELDS = {
    "date", "search_term", "query", "topic_id", "geo", "geoCode", "title", "mid"};

// The most cells (rows x columns) a result's dataset may have. A Google Trends result has a
// handful of columns and at most some thousands of rows, some ten thousand cells; a million is
// far above that. Without a bound, rows that each name their own key make a table that grows
// as the square of a small file: 8 000 such rows, 150 KB, would make 64 million cells.
inline constexpr std::size_t MAX_DATASET_CELLS = 1'000'000;

inline constexpr std::string_view SPREADSHEET_MIME_TYPE =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// The datasets of a parsed result document: its "data" rows as one column-and-row table.
// TypeError when `payload` is not a record; CollectionParseError when "data" is not a list
// of records, or when its rows and columns make more than MAX_DATASET_CELLS cells.
std::vector<host::CollectionDataset> _result_datasets(const Json& payload);

// The file-name extension with its dot: "" for "export", ".json" or "a."; ".gz" for
// "a.tar.gz".
std::string _suffix(const std::filesystem::path& path);

}  // namespace tessaro::harvestreader::detail
