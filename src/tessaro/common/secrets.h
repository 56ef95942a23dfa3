#pragma once
// Masking of credentials in free text from outside (a host's error message, a storage error)
// before the text is shown to a user or written to a log.

#include <string>
#include <string_view>

namespace tessaro {

// `text` with every credential it holds replaced by "***": the user information of a URL
// (scheme://user:password@host keeps scheme://***@host), the value after password=, token=
// or secret=, and a Bearer token. Bytes that are not UTF-8 become U+FFFD, so the result is
// always UTF-8. Pure; safe from any thread.
std::string mask_secrets(std::string_view text);

}  // namespace tessaro
