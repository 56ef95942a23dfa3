#pragma once
// Unicode text. UTF-8 std::string at every boundary; lengths, offsets and cuts count code
// points. Invalid UTF-8 raises ValueError("invalid_utf8") wherever text is decoded.

#include <cstddef>
#include <cstdint>
#include <optional>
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

std::string strip(std::string_view text);
std::string lstrip(std::string_view text);
std::string rstrip(std::string_view text);
std::u32string strip(std::u32string_view text);
// Drops every white-space character.
std::string remove_space(std::string_view text);

// ICU NFKC.
std::string nfkc(std::string_view text);
// Full case folding (ß becomes ss, ﬁ becomes fi).
std::string casefold(std::string_view text);
// NFKC, then full case folding, then trimming of white space.
std::string normalize_text(std::string_view text);
// Full upper-casing, root locale.
std::string to_upper(std::string_view text);
std::string ascii_lower(std::string_view text);

// Value of a Unicode decimal digit (fullwidth "２" is 2), or -1.
int digit_value(char32_t cp) noexcept;
// A non-empty text made only of Unicode decimal digits, as an integer; nullopt for anything
// else, and for values beyond int64.
std::optional<std::int64_t> parse_digits(std::u32string_view text) noexcept;
std::optional<std::int64_t> parse_digits(std::string_view utf8);

}  // namespace tessaro
