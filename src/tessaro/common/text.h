#pragma once
// Unicode text. UTF-8 std::string at every boundary; lengths, offsets and cuts count code
// points. Invalid UTF-8 raises ValueError("invalid_utf8") wherever text is decoded. Every
// function here is pure and may be called from several threads at once; results are new
// strings owned by the caller.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessaro {

bool is_valid_utf8(std::string_view text) noexcept;

std::u32string to_u32(std::string_view utf8);
std::string to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t cp);

// Number of code points.
std::size_t cp_length(std::string_view utf8);
// Code points [start, end) of the text; bounds are clamped to the text.
std::string cp_slice(std::string_view utf8, std::size_t start, std::size_t end = std::string_view::npos);
// The first `count` code points.
inline std::string cp_truncate(std::string_view utf8, std::size_t count) { return cp_slice(utf8, 0, count); }

// Every code point is at most U+007F; the empty text counts as ASCII.
bool is_ascii(std::string_view text) noexcept;

// The host language's white space: U+0009-000D, 001C-001F, 0020, 0085, 00A0, 1680,
// 2000-200A, 2028, 2029, 202F, 205F, 3000.
bool is_space(char32_t cp) noexcept;
// The same set as the body of a regular-expression character class.
extern const std::string_view SPACE_CLASS_BODY;

// Trimming of white space at both ends, the front or the back. Raises on invalid UTF-8
// anywhere in the text.
std::string strip(std::string_view text);
std::string lstrip(std::string_view text);
std::string rstrip(std::string_view text);
std::u32string strip(std::u32string_view text);
// Drops every white-space character.
std::string remove_space(std::string_view text);
// The parts in order with `separator` between each two.
std::string join(std::span<const std::string> parts, std::string_view separator);

// ICU NFKC.
std::string nfkc(std::string_view text);
// Full case folding (ß becomes ss, ﬁ becomes fi).
std::string casefold(std::string_view text);
// The normal form every module compares texts in: NFKC, then full case folding, then trimming
// of white space (not ICU's NFKC_Casefold, which also drops default-ignorable characters).
// Text made only of ASCII and CJK ideographs (U+3400 to U+9FFF), which is nearly all metadata
// and requests, needs no ICU and takes a path of its own; the results of other short texts
// are remembered per thread. Safe to call from any thread.
std::string normalize_text(std::string_view text);
// Full upper-casing, root locale.
std::string to_upper(std::string_view text);
// Full lower-casing, root locale (final sigma included); no normalisation, so full-width
// letters stay full-width.
std::string to_lower(std::string_view text);
// A-Z lowered, every other byte kept (UTF-8 stays valid: no byte of a multi-byte character
// is ASCII).
std::string ascii_lower(std::string_view text);
void ascii_lower_in_place(std::string& text) noexcept;
// Simple case folding, code point by code point, so that offsets stay the same. Two texts
// fold to one text exactly when a case-insensitive pattern made of the one matches the other.
std::u32string simple_casefold(std::string_view text);

// ---- Terms standing alone
// A term found in a text must not run on into a technical identifier: "ad_report" is not
// named in "ad_report_v2" or "my_ad_report", but is in "看ad_report的花费" or "(ad_report)".

// The characters of a technical identifier in normalised text: a-z, 0-9 and "_".
constexpr bool is_identifier_char(char32_t cp) noexcept {
  return (cp >= U'a' && cp <= U'z') || (cp >= U'0' && cp <= U'9') || cp == U'_';
}

enum class Standalone {
  // No identifier character directly before or directly after the occurrence.
  both_sides,
  // Only on a side where the term itself begins or ends with an identifier character, so
  // "(x)" stands alone in "a(x)b" while "ad" does not in "bad".
  identifier_edges,
};

// Byte offset of the first occurrence of `term` in `text`, at or after byte `from`, that
// stands alone by `rule`; npos when there is none. Both texts are UTF-8 and are compared as
// they are (normalise them first). An empty term occurs at the first character boundary that
// stands alone. Pure; safe from any thread.
std::size_t find_standalone(std::string_view text, std::string_view term, std::size_t from = 0,
                            Standalone rule = Standalone::both_sides) noexcept;
bool contains_standalone(std::string_view text, std::string_view term,
                         Standalone rule = Standalone::both_sides) noexcept;
// The same on code points, with both sides guarded: for texts folded by simple_casefold,
// where it equals a case-insensitive search for the term between "(?<![a-z0-9_])" and
// "(?![a-z0-9_])".
bool contains_standalone(std::u32string_view text, std::u32string_view term) noexcept;

// Value of a Unicode decimal digit (fullwidth "２" is 2), or -1.
int digit_value(char32_t cp) noexcept;
// A non-empty text made only of Unicode decimal digits, as an integer; nullopt for anything
// else, and for values beyond int64.
std::optional<std::int64_t> parse_digits(std::u32string_view text) noexcept;
std::optional<std::int64_t> parse_digits(std::string_view utf8);

}  // namespace tessaro
