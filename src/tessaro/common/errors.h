#pragma once
// The error kinds every module raises. The message is the bare code or text that callers
// match on; the kind tells callers which family of failure it is.

#include <stdexcept>
#include <string>
#include <string_view>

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

}  // namespace tessaro
