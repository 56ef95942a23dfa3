#pragma once
// The Google Trends result parser: turns one Google Trends collection submission from the
// storage outbox into the collection document that the MySQL repository stores.

#include "tessaro/shared/collection_storage/models.h"
#include "tessaro/shared/collection_storage/parser_utils.h"

#include <string_view>

namespace tessaro::harvestreader {

inline constexpr std::string_view PARSER_VERSION = "google-trends-v1";

class GoogleTrendsCollectionParser {
 public:
  static constexpr std::string_view source_system = "google_trends";
  static constexpr std::string_view parser_version = PARSER_VERSION;

  // CollectionParseError for a submission of another source, an export format other than
  // JSON or a spreadsheet, or result rows that are not a list of records; the errors of the
  // host's result-file functions as they come.
  [[nodiscard]] host::ParsedCollection parse(const host::CollectionSubmission& submission) const;
};

}  // namespace tessaro::harvestreader
