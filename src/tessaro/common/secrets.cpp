#include "tessaro/common/secrets.h"

#include "tessaro/common/regex.h"
#include "tessaro/common/text.h"

namespace tessaro {

namespace {

// User information runs to the last "@" before the host, as URL parsers read it: connection
// strings often hold a password with a bare "@".
const Regex& url_user_info_re() {
  static const Regex re("([a-z][a-z0-9+.\\-]*://)[^\\s/?#]*@", Regex::ignorecase);
  return re;
}
const Regex& secret_assignment_re() {
  static const Regex re("(password|passwd|token|secret)(\\s*=\\s*)[^\\s&;,]+", Regex::ignorecase);
  return re;
}
const Regex& bearer_re() {
  static const Regex re("(bearer\\s+)[A-Za-z0-9._~+/=\\-]+", Regex::ignorecase);
  return re;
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
  std::u32string masked = decode_lossy(text);
  masked = url_user_info_re().replace(masked, [](const Match& m) { return m.u32(1) + U"***@"; });
  masked =
      secret_assignment_re().replace(masked, [](const Match& m) { return m.u32(1) + m.u32(2) + U"***"; });
  return to_utf8(bearer_re().replace(masked, [](const Match& m) { return m.u32(1) + U"***"; }));
}

}  // namespace tessaro
