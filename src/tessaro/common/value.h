#pragma once
// Value semantics of the dynamic language the system's rules are written in: truthiness,
// text forms and integer conversion. Pure functions; safe from several threads at once.

#include "tessaro/common/json.h"

#include <cstdint>
#include <string>

namespace tessaro {

// False for null, false, 0, 0.0, "", [] and {}; true for everything else ("0" included).
bool truthy(const Json& value) noexcept;

// The host language's text form: a text as it is, null "None", booleans "True"/"False",
// integers in decimal, floats by `float_repr`, lists and maps in the host's repr layout
// (['a', 1], {'k': None}). Texts inside a list or map are written as the host's repr writes
// them: in single quotes (double quotes when the text holds a single quote and no double
// one), with backslash escapes for the backslash, the quote, "\t", "\n" and "\r", and every
// character that is not printable (controls, format characters, private-use and unassigned
// code points, and separators and white space other than the blank: U+00A0 and U+3000
// included) as "\xhh", "\uhhhh" or "\Uhhhhhhhh". Raises ValueError("invalid_utf8") for a
// text that is not UTF-8.
std::string text_form(const Json& value);

// The host language's repr of a float: shortest round-trip digits, fixed notation for
// decimal exponents -4 to 15 (with ".0" for integral values), scientific otherwise ("1e+16",
// "1.5e-05"), "nan", "inf", "-inf".
std::string float_repr(double value);

// Integer conversion that truncates: integers as they are, booleans 0/1, floats toward zero
// (NaN: ValueError, infinities: RangeError), texts read as decimal integers after trimming
// white space (an optional sign, Unicode decimal digits, single underscores between digits;
// anything else: ValueError). Null, lists and maps raise TypeError naming `what`.
std::int64_t to_integer(const Json& value, std::string_view what = "value");

}  // namespace tessaro
