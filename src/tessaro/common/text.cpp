/*
 * Strict UTF-8 decoding, conversion and Unicode text operations. decode_one is the one strict
 * decoder: it rejects overlong forms, surrogates and values past U+10FFFF. The validator,
 * converters, counters, slicing and trimming all rest on it, and is_valid_utf8 adds fast paths for
 * ASCII runs and common three-byte characters. nfkc and normalize_text first test is_simple_text
 * and skip ICU for text it accepts, while casefold and to_lower skip it for pure ASCII. Other text
 * goes through ICU normalisation and case folding, and normalize_text keeps short results in a
 * per-thread map. The standalone-term search works on bytes, and digit parsing reads Unicode
 * decimal digits through ICU's character types.
 */
#include "tessaro/common/text.h"

#include "tessaro/common/errors.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

namespace tessaro {
namespace {

// Decodes one code point at `i`; returns false on malformed input.
bool decode_one(std::string_view s, std::size_t& i, char32_t& out) noexcept {
  // The caller must ensure i < s.size(). On failure `i` and `out` are left untouched, so a caller
  // that raises or returns false never sees a half-read position.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    ++i;
    return true;
  }
  int extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte's high bits give the number of continuation bytes and its low bits the top of
  // the code point; `min` is the smallest value that needs this many bytes.
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return false;
  }
  // The last continuation byte sits at i + extra, so that index must be below the size; a sequence
  // cut off by the end of the text fails here.
  if (i + static_cast<std::size_t>(extra) >= s.size()) return false;
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) return false;
    // Each continuation byte adds six bits: E2 82 AC builds 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms fail on `min` (C0 80 decodes to 0, below 0x80). Leads F4 90 and above give
  // values past U+10FFFF and fail here, as do the UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += static_cast<std::size_t>(extra) + 1;
  out = cp;
  return true;
}

[[noreturn]] void invalid_utf8() { throw ValueError("invalid_utf8"); }

std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

icu::UnicodeString to_icu(std::string_view utf8) {
  // Validating first means malformed input raises invalid_utf8 before it reaches ICU; every
  // ICU-bound function here decodes through this.
  if (!is_valid_utf8(utf8)) invalid_utf8();
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

// Byte offset of code point `index` (clamped to the end).
std::size_t byte_offset(std::string_view s, std::size_t index) {
  // Decodes, and so validates, only the first `index` code points, and stops early at the end of
  // the text, which is the clamping.
  std::size_t i = 0;
  for (std::size_t n = 0; n < index && i < s.size(); ++n) {
    char32_t cp;
    if (!decode_one(s, i, cp)) invalid_utf8();
  }
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    if (bytes[i] < 0x80) {
      // Runs of ASCII, which most texts are made of, a word at a time.
      for (std::uint64_t word; i + sizeof word <= size; i += sizeof word) {
        std::memcpy(&word, bytes + i, sizeof word);
        if ((word & 0x8080808080808080ULL) != 0) break;
      }
      while (i < size && bytes[i] < 0x80) ++i;
      continue;
    }
    // Three-byte sequences (the CJK ideographs among them) without the general decoder: a
    // lead byte E1 to EC or EE to EF takes any two continuation bytes, and E0 and ED are
    // left to it for their overlong and surrogate limits.
    if (const unsigned char lead = bytes[i]; lead >= 0xE1 && lead <= 0xEF && lead != 0xED && i + 2 < size &&
                                             (bytes[i + 1] & 0xC0) == 0x80 && (bytes[i + 2] & 0xC0) == 0x80) {
      i += 3;
      continue;
    }
    char32_t cp;
    // Two- and four-byte sequences, E0 and ED leads, stray continuation bytes and three-byte
    // sequences with bad continuation bytes go through the strict decoder, which advances `i` on
    // success.
    if (!decode_one(text, i, cp)) return false;
  }
  return true;
}

std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  // Each code point takes at least one byte, so the byte count bounds the result.
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp;
    if (!decode_one(utf8, i, cp)) invalid_utf8();
    out.push_back(cp);
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Encodes by size class. For example, é (0xE9) becomes C3 A9, that is 0xC0 | 3 followed by 0x80
  // | 0x29.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Surrogates here, and values past U+10FFFF below, raise instead of being encoded.
    if (cp >= 0xD800 && cp <= 0xDFFF) invalid_utf8();
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    invalid_utf8();
  }
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  // One byte per code point is only a lower bound; longer characters grow the string.
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

std::size_t cp_length(std::string_view utf8) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp;
    if (!decode_one(utf8, i, cp)) invalid_utf8();
    ++n;
  }
  return n;
}

std::string cp_slice(std::string_view utf8, std::size_t start, std::size_t end) {
  // An empty or reversed range yields an empty result but still validates the whole text.
  if (end <= start) {
    if (!is_valid_utf8(utf8)) invalid_utf8();
    return {};
  }
  // Both ends are found by decoding. For 61 C3 A9 62 with start 1 and end 2, b is 1, the search
  // over the remaining three bytes stops after one code point at 2, and e is 3.
  const std::size_t b = byte_offset(utf8, start);
  const std::size_t e =
      end == std::string_view::npos ? utf8.size() : b + byte_offset(utf8.substr(b), end - start);
  // byte_offset decoded only the bytes before e, so the bytes after it are checked here before the
  // cut is returned.
  if (!is_valid_utf8(utf8.substr(e))) invalid_utf8();
  return std::string(utf8.substr(b, e - b));
}

bool is_ascii(std::string_view text) noexcept {
  for (char c : text) {
    if (static_cast<unsigned char>(c) > 0x7F) return false;
  }
  return true;
}

bool is_space(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

const std::string_view SPACE_CLASS_BODY =
    "\\x{9}-\\x{d}\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}";

std::u32string strip(std::u32string_view text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return std::u32string(text.substr(b, e - b));
}

namespace {

// The code point that ends just before byte `end`, and its first byte.
char32_t decode_back(std::string_view s, std::size_t end, std::size_t& start) noexcept {
  // Steps back over continuation bytes (10xxxxxx) to the lead byte. This needs end > 0 and
  // validated text, since the decode result is not checked.
  start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t i = start;
  char32_t cp = 0;
  decode_one(s, i, cp);  // the text was validated
  return cp;
}

// Byte bounds of the text without its white space; only the ends are decoded.
std::pair<std::size_t, std::size_t> strip_bounds(std::string_view text, bool left, bool right) {
  // Validating the whole text up front is what lets the loops below ignore decode results and lets
  // decode_back trust its input.
  if (!is_valid_utf8(text)) invalid_utf8();
  std::size_t begin = 0;
  std::size_t end = text.size();
  if (left) {
    while (begin < end) {
      std::size_t next = begin;
      char32_t cp = 0;
      decode_one(text, next, cp);
      if (!is_space(cp)) break;
      begin = next;
    }
  }
  if (right) {
    // Keeping end above begin stops the right scan from re-reading what the left scan removed, so
    // text made only of white space yields an empty range.
    while (end > begin) {
      std::size_t start = 0;
      if (!is_space(decode_back(text, end, start))) break;
      end = start;
    }
  }
  return {begin, end};
}

std::string strip_impl(std::string_view text, bool left, bool right) {
  const auto [begin, end] = strip_bounds(text, left, right);
  return std::string(text.substr(begin, end - begin));
}

// Made only of ASCII and of U+3400 to U+9FFF (CJK ideographs and the hexagram symbols): NFKC
// leaves such text as it is, case folding lowers its ASCII letters only, and only ASCII white
// space can stand at its ends. Invalid UTF-8 is never simple.
bool is_simple_text(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char b0 = s[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    // U+3400 is E3 90 80 and U+9FFF is E9 BF BF.
    if (b0 < 0xE3 || b0 > 0xE9 || i + 2 >= n) return false;
    const unsigned char b1 = s[i + 1];
    const unsigned char b2 = s[i + 2];
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return false;
    // E3 with a second byte below 0x90 lies between U+3000 and U+33FF, below U+3400.
    if (b0 == 0xE3 && b1 < 0x90) return false;
    // For E4 to E9, any two continuation bytes decode to U+4000 to U+9FFF, so no further range
    // check is needed.
    i += 3;
  }
  return true;
}

icu::UnicodeString nfkc_icu(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  // The NFKC instance is owned by ICU and is not freed here. A failure to load it raises
  // RuntimeError rather than invalid_utf8.
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) throw RuntimeError("icu_nfkc_unavailable");
  icu::UnicodeString out = normalizer->normalize(text, status);
  if (U_FAILURE(status)) throw RuntimeError("icu_nfkc_failed");
  return out;
}

std::string normalize_simple(std::string_view text) {
  // Bytes 0x85 and 0xA0 also end ideographs ("充" is E5 85 85): only ASCII bytes are tested.
  const auto ascii_space = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x80 && is_space(byte);
  };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && ascii_space(text[begin])) ++begin;
  while (end > begin && ascii_space(text[end - 1])) --end;
  std::string out(text.substr(begin, end - begin));
  // Lowering A to Z is all the case folding simple text needs, since its other characters are
  // ideographs without case.
  ascii_lower_in_place(out);
  return out;
}

std::string normalize_icu(std::string_view text) {
  // Normalising before folding and trimming means characters that NFKC turns into white space at
  // the ends are trimmed as well.
  icu::UnicodeString u = nfkc_icu(to_icu(text));
  u.foldCase(U_FOLD_CASE_DEFAULT);
  // Every white-space character is in the BMP, so one UTF-16 unit is one character here.
  int32_t begin = 0;
  int32_t end = u.length();
  while (begin < end && is_space(u.charAt(begin))) ++begin;
  while (end > begin && is_space(u.charAt(end - 1))) --end;
  std::string out;
  u.tempSubStringBetween(begin, end).toUTF8String(out);
  return out;
}

}  // namespace

std::string strip(std::string_view text) { return strip_impl(text, true, true); }
std::string lstrip(std::string_view text) { return strip_impl(text, true, false); }
std::string rstrip(std::string_view text) { return strip_impl(text, false, true); }

std::string remove_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : to_u32(text)) {
    if (!is_space(cp)) append_utf8(out, cp);
  }
  return out;
}

std::string nfkc(std::string_view text) {
  // Simple text is already in NFKC, so it is copied without calling ICU.
  if (is_simple_text(text)) return std::string(text);
  return from_icu(nfkc_icu(to_icu(text)));
}

std::string casefold(std::string_view text) {
  // For ASCII text, full case folding only lowers A to Z.
  if (is_ascii(text)) return ascii_lower(text);
  icu::UnicodeString u = to_icu(text);
  u.foldCase(U_FOLD_CASE_DEFAULT);
  return from_icu(u);
}

std::string normalize_text(std::string_view text) {
  if (is_simple_text(text)) return normalize_simple(text);
  // Requests, labels and terms repeat from call to call, and ICU costs far more than a lookup.
  constexpr std::size_t max_cached_bytes = 96;
  constexpr std::size_t max_entries = 8192;
  // Longer texts bypass the cache, which keeps every key at most 96 bytes.
  if (text.size() > max_cached_bytes) return normalize_icu(text);
  // Being thread_local, each thread has its own map, so no lock is taken and entries are never
  // shared between threads.
  thread_local std::unordered_map<std::string, std::string> cache;
  const std::string key(text);
  if (const auto it = cache.find(key); it != cache.end()) return it->second;
  std::string result = normalize_icu(text);
  // A full map is dropped whole rather than evicting one entry: the 8193rd distinct short text
  // starts a fresh map holding only itself.
  if (cache.size() >= max_entries) cache.clear();
  cache.emplace(key, result);
  return result;
}

std::string to_upper(std::string_view text) {
  icu::UnicodeString u = to_icu(text);
  // There is no ASCII shortcut here; every text goes through ICU with the root locale.
  u.toUpper(icu::Locale::getRoot());
  return from_icu(u);
}

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  icu::UnicodeString u = to_icu(text);
  u.toLower(icu::Locale::getRoot());
  return from_icu(u);
}

std::string join(std::span<const std::string> parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  ascii_lower_in_place(out);
  return out;
}

void ascii_lower_in_place(std::string& text) noexcept {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

std::u32string simple_casefold(std::string_view text) {
  std::u32string out = to_u32(text);
  for (char32_t& cp : out) {
    if (cp < 0x80) {
      // ASCII letters are shifted directly, and other code points take ICU's one-to-one simple
      // folding, so the result has as many code points as the text.
      if (cp >= U'A' && cp <= U'Z') cp += U'a' - U'A';
    } else {
      cp = static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT));
    }
  }
  return out;
}

namespace {

bool identifier_byte_at(std::string_view text, std::size_t i) noexcept {
  // Positions past the end count as non-identifier, so an occurrence at the end of the text is
  // free on that side.
  return i < text.size() && is_identifier_char(static_cast<unsigned char>(text[i]));
}

}  // namespace

std::size_t find_standalone(std::string_view text, std::string_view term, std::size_t from,
                            Standalone rule) noexcept {
  if (from > text.size()) return std::string_view::npos;
  // Under identifier_edges a side is guarded only when the term's own edge is an identifier
  // character. For example, "x)" in "ax)b" is rejected for the "a" before it, while its back is
  // not checked.
  const bool guard_front = rule == Standalone::both_sides ||
                           (!term.empty() && is_identifier_char(static_cast<unsigned char>(term.front())));
  const bool guard_back = rule == Standalone::both_sides ||
                          (!term.empty() && is_identifier_char(static_cast<unsigned char>(term.back())));
  const auto stands_alone = [&](std::size_t at) {
    const std::size_t end = at + term.size();
    return (!guard_front || at == 0 || !identifier_byte_at(text, at - 1)) &&
           (!guard_back || !identifier_byte_at(text, end));
  };
  if (term.empty()) {
    // Every character boundary is an occurrence.
    for (std::size_t at = from; at <= text.size(); ++at) {
      // Bytes 80 to BF continue a character, so skipping them leaves only boundaries, including
      // the end of the text.
      if (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
      if (stands_alone(at)) return at;
    }
    return std::string_view::npos;
  }
  // On bytes: no byte of a multi-byte character is an identifier character, and an
  // occurrence of a UTF-8 term in UTF-8 text starts on a character boundary, so this finds
  // what a search by code points would.
  for (std::size_t at = text.find(term, from); at != std::string_view::npos; at = text.find(term, at + 1)) {
    if (stands_alone(at)) return at;
  }
  return std::string_view::npos;
}

bool contains_standalone(std::string_view text, std::string_view term, Standalone rule) noexcept {
  return find_standalone(text, term, 0, rule) != std::string_view::npos;
}

bool contains_standalone(std::u32string_view text, std::u32string_view term) noexcept {
  // Positions outside the text count as free, as in the byte search.
  const auto free_at = [&](std::size_t i) { return i >= text.size() || !is_identifier_char(text[i]); };
  for (std::size_t at = text.find(term); at != std::u32string_view::npos; at = text.find(term, at + 1)) {
    if ((at == 0 || free_at(at - 1)) && free_at(at + term.size())) return true;
  }
  return false;
}

int digit_value(char32_t cp) noexcept {
  if (cp >= U'0' && cp <= U'9') return static_cast<int>(cp - U'0');
  // No other ASCII character is a digit; only code points beyond ASCII consult ICU.
  if (cp < 0x80) return -1;
  // Only general category Nd counts, so superscript, circled or Roman-numeral characters give -1
  // even though they carry numeric values.
  if (u_charType(static_cast<UChar32>(cp)) != U_DECIMAL_DIGIT_NUMBER) return -1;
  return u_charDigitValue(static_cast<UChar32>(cp));
}

std::optional<std::int64_t> parse_digits(std::u32string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char32_t cp : text) {
    const int d = digit_value(cp);
    if (d < 0) return std::nullopt;
    // Overflow is checked before multiplying. With value 922337203685477580, a digit 7 gives
    // exactly the int64 maximum, while 8 fails since (max - 8) / 10 is 922337203685477579.
    if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::optional<std::int64_t> parse_digits(std::string_view utf8) {
  // Invalid UTF-8 gives nullopt here instead of raising.
  if (!is_valid_utf8(utf8)) return std::nullopt;
  return parse_digits(to_u32(utf8));
}

}  // namespace tessaro
