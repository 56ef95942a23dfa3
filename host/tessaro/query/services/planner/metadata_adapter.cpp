/*
 * Wraps one metadata payload behind a shared immutable pointer. Each row accessor looks up one
 * member of it and substitutes a shared empty list or null when the member is absent.
 * read_metadata_payload loads a file and parses its text.
 */
#include "tessaro/query/services/planner/metadata_adapter.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <sstream>

namespace tessaro::host {

PayloadMetadataAdapter::PayloadMetadataAdapter(Json payload) {
  if (!payload.is_object()) throw TypeError("metadata_payload_must_be_object");
  payload_ = std::make_shared<const Json>(std::move(payload));
}

const Json& PayloadMetadataAdapter::rows(const char* key) const {
  // A function-local static, so the reference returned for a missing list stays valid for the life
  // of the program and is shared by all adapters.
  static const Json empty_list = Json::array();
  const Json* value = find_member(*payload_, key);
  if (value == nullptr || value->is_null()) return empty_list;
  return *value;
}

const Json& PayloadMetadataAdapter::datasets_rows() const { return rows("datasets"); }
const Json& PayloadMetadataAdapter::fields_rows() const { return rows("fields"); }
const Json& PayloadMetadataAdapter::select_columns_rows() const { return rows("select_columns"); }
const Json& PayloadMetadataAdapter::fingerprint() const {
  static const Json absent;
  const Json* value = find_member(*payload_, "fingerprint");
  return value == nullptr ? absent : *value;
}

Json read_metadata_payload(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OsError("metadata_payload_unreadable");
  std::ostringstream text;
  text << in.rdbuf();
  // bad() catches a read failure during streaming that the open check above cannot see.
  if (in.bad()) throw OsError("metadata_payload_unreadable");
  return parse_json(text.str());
}

}  // namespace tessaro::host
