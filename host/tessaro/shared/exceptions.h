#pragma once
// Stand-in for the host's tessaro.shared.exceptions: RemoteError, the base of the errors a
// call to a remote service raises.

#include "tessaro/common/errors.h"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace tessaro::host {

class RemoteError : public CodedError {
 public:
  static constexpr std::string_view CODE = "REMOTE_ERROR";

  explicit RemoteError(const std::string& message, std::exception_ptr cause = nullptr)
      : CodedError(std::string(CODE), message, std::move(cause)) {}
  [[nodiscard]] std::string_view kind() const noexcept override { return "RemoteError"; }

 protected:
  // For kinds that carry a code of their own.
  RemoteError(std::string_view code, const std::string& message, std::exception_ptr cause)
      : CodedError(std::string(code), message, std::move(cause)) {}
};

}  // namespace tessaro::host
