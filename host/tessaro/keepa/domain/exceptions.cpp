/*
 * The constructors pass either the fixed KEEPA_ERROR code or a subclass's own code, with the
 * cause, to CodedError; to_dict builds the {code, message} reply record.
 */
#include "tessaro/keepa/domain/exceptions.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace tessaro::host {

KeepaError::KeepaError(const std::string& message, std::exception_ptr cause)
    : CodedError(std::string(CODE), message, std::move(cause)) {}

KeepaError::KeepaError(std::string_view code, const std::string& message, std::exception_ptr cause)
    : CodedError(std::string(code), message, std::move(cause)) {}

Json KeepaError::to_dict() const {
  Json record = Json::object();
  record["code"] = code();
  record["message"] = what();
  return record;
}

}  // namespace tessaro::host
