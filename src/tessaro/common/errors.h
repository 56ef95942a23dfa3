#pragma once
// The error kinds every module raises. The message is the bare code or text that callers
// match on; the kind tells callers which family of failure it is.

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tessaro {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  // Name of the kind, as a host that catches by kind would print it ("ValueError").
  [[nodiscard]] virtual std::string_view kind() const noexcept { return "Error"; }
};

#define TESSARO_ERROR_KIND(Name, Base)                                              \
  class Name : public Base {                                                        \
   public:                                                                          \
    using Base::Base;                                                               \
    [[nodiscard]] std::string_view kind() const noexcept override { return #Name; } \
  };

TESSARO_ERROR_KIND(TypeError, Error)
TESSARO_ERROR_KIND(ValueError, Error)
TESSARO_ERROR_KIND(LookupError, Error)
TESSARO_ERROR_KIND(KeyError, LookupError)
TESSARO_ERROR_KIND(IndexError, LookupError)
// A number or date outside what can be represented (the host's overflow error).
TESSARO_ERROR_KIND(RangeError, Error)
TESSARO_ERROR_KIND(RuntimeError, Error)
TESSARO_ERROR_KIND(OsError, Error)

#undef TESSARO_ERROR_KIND

// An error of the queue, the storage, the Keepa runtime or the upload client: besides its
// message it names the failure with an upper-case code that callers and logs match on
// ("FILE_UPLOAD_HTTP_ERROR"). `cause()` is the error it was raised from, or null. Module
// errors derive from it, fix their code and override `kind()`.
class CodedError : public Error {
 public:
  CodedError(std::string code, const std::string& message, std::exception_ptr cause = nullptr)
      : Error(message), code_(std::move(code)), cause_(std::move(cause)) {}
  [[nodiscard]] const std::string& code() const noexcept { return code_; }
  [[nodiscard]] const std::exception_ptr& cause() const noexcept { return cause_; }
  [[nodiscard]] std::string_view kind() const noexcept override { return "CodedError"; }

 private:
  std::string code_;
  std::exception_ptr cause_;
};

}  // namespace tessaro
