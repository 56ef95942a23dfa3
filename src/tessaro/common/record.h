#pragma once
// Reading records the way the system's rules are worded: a key that is absent, a key whose
// value is null and a value that is empty are three different things. The pointers and
// references returned point into `object` and stay valid until a key is inserted into it or
// erased from it (or it is destroyed); the copies are the caller's. All of these only read,
// so they may be called from several threads at once on the same record.

#include "tessaro/common/json.h"

#include <string_view>

namespace tessaro {

// The member under `key`, or nullptr when `object` is no object or has no such key.
const Json* find_member(const Json& object, std::string_view key) noexcept;

// True when `object` is an object holding `key` (whatever its value, null included).
bool has_member(const Json& object, std::string_view key) noexcept;

// The member under `key`; raises KeyError(key) when it is absent. A present null is returned.
const Json& require_member(const Json& object, std::string_view key);

// A copy of the member under `key`; `fallback` only when the key is absent (a present null
// stays null).
Json member_or(const Json& object, std::string_view key, const Json& fallback);

// A copy of the member under `key`, or null when absent.
Json member_or_null(const Json& object, std::string_view key);

// True when the key is absent or its value is null.
bool member_is_missing(const Json& object, std::string_view key) noexcept;

// True for null, "", [] and {}.
bool is_empty_value(const Json& value) noexcept;

// An integer that is not a boolean (the JSON reader keeps the two apart).
bool is_integer(const Json& value) noexcept;

}  // namespace tessaro
