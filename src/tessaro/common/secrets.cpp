#include "tessaro/common/secrets.h"

#include "tessaro/common/regex.h"
#include "tessaro/common/text.h"

#include <string>

namespace tessaro {

namespace {

// Each alternative keeps its first group and masks the rest of its match:
//  1     URL user information, to the last "@" before the host, as URL parsers read it
//        (connection strings often hold a password with a bare "@");
//  2, 3  cookies, to the end of the line: every pair in them may be a session;
//  4, 5  an authorisation header, its scheme kept;
//  6, 7  a key that names a credential, up to a blank or a separator;
//  8     a bearer token.
// A quoted value is masked whole, whatever it holds: in double or single quotes, or in
// quotes escaped once more (a JSON text inside a message); one never closed runs to the end.
const Regex& secret_re() {
  static const Regex re = [] {
    const std::string quoted = R"re(\\"(?:(?!\\")(?s:.))*(?:\\"|\Z))re"
                               R"re(|\\'(?:(?!\\')(?s:.))*(?:\\'|\Z))re"
                               R"re(|"(?:[^"\\]|\\(?s:.))*(?:"|\Z))re"
                               R"re(|'(?:[^'\\]|\\(?s:.))*(?:'|\Z))re";
    // The key's closing quote, when it has one, and "=" or ":".
    const std::string key_end = R"re(\\?["']?\s*[:=]\s*)re";
    const std::string bare = R"re([^\s&;,]+)re";
    const std::string scheme = R"re((?:(?:basic|bearer|digest|negotiate|ntlm|token)\s+)?)re";
    const std::string value = "(" + quoted + "|" + bare + ")";
    const std::string alternatives[] = {
        R"re(([a-z][a-z0-9+.\-]*://)[^\s/?#]*@)re",
        "(cookies?" + key_end + ")(" + quoted + R"re(|[^\r\n]*))re",
        "(authorization" + key_end + scheme + ")" + value,
        "((?:password|passwd|pwd|secret|token|jwt|api[-_]?key)" + key_end + ")" + value,
        R"re((bearer\s+)[A-Za-z0-9._~+/=\-]+)re",
    };
    return Regex(join(alternatives, "|"), Regex::ignorecase);
  }();
  return re;
}

// The mask of a value: a quoted one keeps its quotes, so the text around still reads.
std::u32string masked_value(std::u32string_view value) {
  for (const std::u32string_view quote : {U"\\\"", U"\\'", U"\"", U"'"}) {
    if (value.starts_with(quote)) return std::u32string(quote) + U"***" + std::u32string(quote);
  }
  return U"***";
}

// Bytes that begin no valid UTF-8 sequence become U+FFFD, one each, so that a foreign
// message is always shown.
std::u32string decode_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return to_u32(bytes);
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xE  ? 3
                               : (lead >> 3) == 0x1E ? 4
                                                     : 0;
    if (length != 0 && i + length <= bytes.size() && is_valid_utf8(bytes.substr(i, length))) {
      out += to_u32(bytes.substr(i, length));
      i += length;
    } else {
      out.push_back(U'\uFFFD');
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string mask_secrets(std::string_view text) {
  const std::u32string decoded = decode_lossy(text);
  return to_utf8(secret_re().replace(decoded, [](const Match& m) -> std::u32string {
    if (m.has(1)) return m.u32(1) + U"***@";
    if (m.has(8)) return m.u32(8) + U"***";
    for (const int key : {2, 4, 6}) {
      if (m.has(key)) return m.u32(key) + masked_value(m.view(key + 1));
    }
    return U"***";
  }));
}

}  // namespace tessaro
