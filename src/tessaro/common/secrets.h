#pragma once
// Masking of credentials in free text from outside (a host's error message, a storage error)
// before the text is shown to a user or written to a log.

#include <string>
#include <string_view>

namespace tessaro {

// `text` with every credential it holds replaced by "***", letter case ignored throughout:
//   - the user information of a URL: scheme://user:password@host keeps scheme://***@host;
//   - the value of a key that names one (password, passwd, pwd, secret, token, jwt, api_key,
//     apikey, api-key, and words ending in them such as access_token or X-MCP-API-Key),
//     after "=" or ":", the key bare or quoted ("password": "x"); a bare value runs to a
//     blank or one of & ; , and a quoted one is masked whole, quotes kept;
//   - a cookie header or key, to the end of its line (its pairs may all be sessions);
//   - an Authorization value (its scheme word, such as Basic or Bearer, kept) and any Bearer
//     token.
// Bytes that are not UTF-8 become U+FFFD, so the result is always UTF-8. Pure; safe from any
// thread.
std::string mask_secrets(std::string_view text);

}  // namespace tessaro
