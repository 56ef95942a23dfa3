/*
 * Builds the failure reply of a tool call, choosing the error record by the error's dynamic type:
 * a Keepa error supplies its own record, and any other error supplies a code and its message.
 */
#include "tessaro/mcp/tools/helpers.h"

#include "tessaro/common/errors.h"
#include "tessaro/keepa/domain/exceptions.h"

#include <nlohmann/json.hpp>

namespace tessaro::host {

Json _err(const std::exception& error, const ErrOptions& options) {
  Json record;
  // Checked first, so a Keepa error's to_dict wins over any code the error may also carry.
  if (const auto* keepa = dynamic_cast<const KeepaError*>(&error)) {
    record = keepa->to_dict();
  } else {
    const auto* coded = dynamic_cast<const CodedError*>(&error);
    record = Json::object();
    record["code"] = coded != nullptr ? coded->code() : std::string("INTERNAL_ERROR");
    record["message"] = error.what();
  }
  Json reply = Json::object();
  reply["ok"] = false;
  reply["tool"] = options.tool;
  reply["error"] = std::move(record);
  return reply;
}

}  // namespace tessaro::host
