/*
 * Checks that a submission came from the Keepa source and wraps it in a parsed collection that
 * carries only the submission and the parser version.
 */
#include "tessaro/keepa/harvestreader.h"

#include "tessaro/common/errors.h"

#include <nlohmann/json.hpp>

namespace tessaro::host {

ParsedCollection KeepaCollectionParser::parse(const CollectionSubmission& submission) const {
  if (submission.source_system() != source_system) {
    throw ValueError("not a Keepa submission: " + submission.source_system());
  }
  // Request parameters start as an empty JSON object rather than null.
  return ParsedCollection{.submission = submission,
                          .parser_version = std::string(parser_version),
                          .request_params = Json::object(),
                          .artifacts = {},
                          .datasets = {}};
}

}  // namespace tessaro::host
