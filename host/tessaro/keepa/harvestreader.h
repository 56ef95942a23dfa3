#pragma once
// Stands in for the host's tessaro.keepa.harvestreader: the parser of Keepa collection
// results, as a fake that builds a document without artifacts or datasets.

#include "tessaro/shared/collection_storage/models.h"

#include <string_view>

namespace tessaro::host {

class KeepaCollectionParser {
 public:
  static constexpr std::string_view source_system = "keepa";
  static constexpr std::string_view parser_version = "keepa-standin-1";

  // The document of a Keepa submission; ValueError for a submission of another source.
  [[nodiscard]] ParsedCollection parse(const CollectionSubmission& submission) const;
};

}  // namespace tessaro::host
