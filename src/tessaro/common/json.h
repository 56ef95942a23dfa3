#pragma once
// The record type of the whole system and the one writer of its JSON texts. Every function
// here is pure, returns values owned by the caller and may be called from several threads
// at once.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaro {

// Keys keep their insertion order; assigning an existing key keeps its place.
using Json = nlohmann::ordered_json;

enum class JsonForm {
  // "," and ":" without blanks. Byte caps of agent-facing records count this form.
  compact,
  // ", " and ": ". Texts stored in the queue database.
  spaced,
  // Compact with object keys sorted by code point, recursively. Canonical texts:
  // NaN and infinities are refused with a ValueError.
  sorted_compact,
  // Every member on its own line, one blank of indent per level, ": " after keys.
  indented,
};

// Writes `value` in the given form. Non-ASCII is written as it is; floats as the shortest
// text that reads back to the same double ("1.0", "1e+16", "1e-05"); NaN and infinities as
// NaN, Infinity and -Infinity except in the canonical form. A string that is not valid UTF-8
// raises ValueError("invalid_utf8").
std::string write_json(const Json& value, JsonForm form = JsonForm::compact);

// UTF-8 size in bytes of the compact form, without building the text.
std::size_t compact_json_size(const Json& value);

// The deepest nesting of lists and records accepted from outside the system (parsed texts,
// metadata payloads, request parameters, cards, rules). Anything deeper is refused where it
// enters, so that everything behind that check may walk values recursively.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// Levels of lists and records in `value`: 0 for a scalar, 1 for [] or [1], 2 for [[1]].
// Counts without recursion and stops once `limit` is passed (returning limit + 1), so a
// value of any depth can be measured cheaply.
std::size_t json_nesting_depth(const Json& value, std::size_t limit = MAX_JSON_DEPTH);

// Refuses a value nested more than MAX_JSON_DEPTH levels with ValueError
// "<argument>_too_deep", naming the argument it came in.
void require_json_depth(const Json& value, std::string_view argument);

// Parses a JSON text. Malformed text, anything but JSON white space (space, tab, CR, LF) after
// the value, a number out of a double's range and lists or records nested more than
// MAX_JSON_DEPTH levels raise ValueError whose message starts "invalid_json".
Json parse_json(std::string_view text);

// Parses a JSON text as the host language's reader takes it: as `parse_json`, and besides
// the bare words NaN, Infinity and -Infinity outside strings, read as the numbers they name.
// Refuses what `parse_json` refuses otherwise, with its error.
Json parse_json_allowing_non_finite(std::string_view text);

// Decodes the bytes of a JSON file as the host reads one: as UTF-8 text, then with its reader
// (`parse_json_allowing_non_finite`). Bytes that are not UTF-8 raise ValueError
// "invalid_utf8". A byte-order mark is a character before the value to that reader, so a file
// that starts with one is refused as malformed, with a message starting "invalid_json".
Json decode_json_file(std::string_view bytes);

}  // namespace tessaro
