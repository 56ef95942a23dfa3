/*
 * Value rules of the host language applied to JSON values. text_form writes scalars itself,
 * sending floats through float_repr, and hands lists and maps to append_repr. append_repr recurses
 * and writes every text, keys included, through append_repr_string, which picks the quote and
 * escapes via is_printable and append_hex_escape. to_integer converts by type and sends texts to
 * parse_integer_text. That function trims, reads a sign, digits and underscores, and builds the
 * value as a negative number so that the int64 minimum fits.
 */
#include "tessaro/common/value.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/text.h"

#include <unicode/uchar.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>

namespace tessaro {
namespace {

// The host's printable characters: everything but controls, format characters, surrogates,
// private-use and unassigned code points, and separators and white space other than the
// blank (whose categories follow ICU's Unicode version).
bool is_printable(char32_t cp) noexcept {
  // In ASCII, only the blank through the tilde is printable; beyond ASCII, the ICU general
  // category decides.
  if (cp < 0x80) return cp >= 0x20 && cp != 0x7F;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_hex_escape(std::string& out, char32_t cp) {
  static constexpr char hex[] = "0123456789abcdef";
  int digits = 8;
  if (cp < 0x100) {
    out += "\\x";
    digits = 2;
  } else if (cp < 0x10000) {
    out += "\\u";
    digits = 4;
  } else {
    out += "\\U";
  }
  // Shifts from the top hex digit down, so leading zeros fill the width.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hex[(cp >> shift) & 0xF]);
}

void append_repr_string(std::string& out, const std::string& s) {
  const bool has_single = s.find('\'') != std::string::npos;
  const bool has_double = s.find('"') != std::string::npos;
  // Double quotes are used only for a text with a single quote and no double one: it's is written
  // "it's". A text holding both kinds stays in single quotes with its single quotes escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  out.push_back(quote);
  // to_u32 raises invalid_utf8 for a text that is not UTF-8, which is how text_form raises it.
  for (char32_t cp : to_u32(s)) {
    if (cp == U'\\') {
      out += "\\\\";
    } else if (cp == static_cast<char32_t>(quote)) {
      out.push_back('\\');
      out.push_back(quote);
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (!is_printable(cp)) {
      append_hex_escape(out, cp);
    } else {
      append_utf8(out, cp);
    }
  }
  out.push_back(quote);
}

void append_repr(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      append_repr_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, item);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        append_repr_string(out, it.key());
        out += ": ";
        append_repr(out, it.value());
      }
      out.push_back('}');
      return;
    }
    default:
      // Null, booleans and numbers take their top-level text form here; texts have their own case
      // above.
      out += text_form(value);
  }
}

[[noreturn]] void invalid_literal(const std::string& text) {
  std::string repr;
  // The message quotes the text as given, before trimming, in repr form.
  append_repr_string(repr, text);
  throw ValueError("invalid literal for int() with base 10: " + repr);
}

std::int64_t parse_integer_text(const std::string& text) {
  // Trims with the same white-space set as strip, on code points.
  const std::u32string u = strip(to_u32(text));
  std::size_t i = 0;
  bool negative = false;
  if (i < u.size() && (u[i] == U'+' || u[i] == U'-')) {
    negative = u[i] == U'-';
    ++i;
  }
  // An empty text, a lone sign or only white space is not a literal.
  if (i >= u.size()) invalid_literal(text);
  // Accumulate as a negative number so that the int64 minimum is reachable.
  std::int64_t value = 0;
  bool previous_was_digit = false;
  for (; i < u.size(); ++i) {
    if (u[i] == U'_') {
      // An underscore needs a digit before it and must not be last. Because it clears
      // previous_was_digit, two underscores in a row, or one right after the sign, fail.
      if (!previous_was_digit || i + 1 >= u.size()) invalid_literal(text);
      previous_was_digit = false;
      continue;
    }
    const int d = digit_value(u[i]);
    if (d < 0) invalid_literal(text);
    // With value -922337203685477580, digit 8 passes because (min + 8) / 10 equals the value,
    // while 9 raises because (min + 9) / 10 truncates to -922337203685477579.
    if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
      throw RangeError("integer_out_of_range");
    }
    value = value * 10 - d;
    previous_was_digit = true;
  }
  if (!negative) {
    // Only a negative literal may reach the minimum; 9223372036854775808 without a minus sign has
    // no positive counterpart.
    if (value == std::numeric_limits<std::int64_t>::min()) throw RangeError("integer_out_of_range");
    value = -value;
  }
  return value;
}

}  // namespace

bool truthy(const Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    default:
      // Any other type counts as true.
      return true;
  }
}

std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string out;
  if (std::signbit(value)) out.push_back('-');
  const double magnitude = std::fabs(value);
  char buf[64];
  // The shortest round-trip scientific form yields the digits and the decimal exponent: 123.0
  // gives "1.23e+02", so digits "123" and exponent 2.
  const auto r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // std::from_chars does not accept a leading plus sign, so it is skipped.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);

  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      // When the digits fit the integer part, zeros pad it and ".0" follows: 123.0 has int_len 3
      // and gives "123.0", while 12.5 gives "12.5".
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out.push_back('.');
        out += digits.substr(int_len);
      }
    } else {
      // For 0.001, "1e-03" gives "0.", then two zeros, then "1".
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  const int abs_exp = exponent < 0 ? -exponent : exponent;
  // The exponent is padded to at least two digits, as in "1.5e-05".
  if (abs_exp < 10) out.push_back('0');
  out += std::to_string(abs_exp);
  return out;
}

std::string text_form(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return float_repr(value.get<double>());
    case Json::value_t::string:
      // A text at top level is returned as it is; only inside a list or map is it quoted.
      return value.get<std::string>();
    default: {
      std::string out;
      append_repr(out, value);
      return out;
    }
  }
}

std::int64_t to_integer(const Json& value, std::string_view what) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw RangeError("integer_out_of_range");
      }
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw RangeError("cannot convert float infinity to integer");
      const double t = std::trunc(d);
      // The bounds are -2^63 and 2^63, both exact as doubles. The truncated value must stay below
      // 2^63, which is one past the int64 maximum.
      if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) {
        throw RangeError("integer_out_of_range");
      }
      return static_cast<std::int64_t>(t);
    }
    case Json::value_t::string:
      return parse_integer_text(value.get_ref<const std::string&>());
    default:
      // Null, lists, maps and any other type raise TypeError with `what` in the message.
      throw TypeError(std::string(what) + "_must_be_integer");
  }
}

}  // namespace tessaro
