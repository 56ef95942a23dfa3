#pragma once
// Stands in for the host's tessaro.keepa.domain.exceptions: KeepaError, the base of the
// Keepa module's errors.

#include "tessaro/common/errors.h"
#include "tessaro/common/json.h"

#include <exception>
#include <string>
#include <string_view>

namespace tessaro::host {

class KeepaError : public CodedError {
 public:
  static constexpr std::string_view CODE = "KEEPA_ERROR";

  explicit KeepaError(const std::string& message, std::exception_ptr cause = nullptr);
  [[nodiscard]] std::string_view kind() const noexcept override { return "KeepaError"; }

  // The error's public record, as tool replies carry it: {"code", "message"}.
  [[nodiscard]] virtual Json to_dict() const;

 protected:
  // For kinds that carry a code of their own.
  KeepaError(std::string_view code, const std::string& message, std::exception_ptr cause = nullptr);
};

}  // namespace tessaro::host
