#pragma once
// Stands in for the host's command-line tool (tessaro.cli), as far as its planning command
// `tessaro query plan "<request>"` goes: it plans one request over an account's metadata
// and prints the model contract as JSON (or, for maintainers, the internal plan it is
// projected from).
//
// The host's account is read from files: the metadata payload (what the host's metadata
// adapter holds) and, per permission component table and field, the values the account may
// use (what the host's enumeration query returns). By default both are the example account's
// files in the source tree the program was built from.

#include "tessaro/common/json.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"

#include <iosfwd>
#include <string>

namespace tessaro::host::cli {

// The example account's metadata payload and its enumerated permission values.
std::string example_metadata_path();
std::string example_permission_values_path();

// The host's enumeration over a permission values file: {"<table id>": {"<field>": [values]}},
// the table identifier written as text (an integer in decimal). The file is read on the first
// call and kept for the life of the callback; a table or field it does not list has no
// values, and at most `limit` values come back, in the file's order. A file that cannot be
// read raises OsError("permission_values_unreadable"), one that is not such a record
// ValueError("invalid_json...") or TypeError("permission_values_must_be_object"), on every
// call until it can be read.
askbrief::EnumFn permission_values_enum_fn(std::string path);

// The host's metadata refresh: reads the metadata payload file again, as the host fetches the
// account's metadata again after dropping its cache. Errors of reading the file pass through.
askbrief::RefreshFn metadata_file_refresh_fn(std::string path);

// Exit statuses of the command.
inline constexpr int EXIT_OK = 0;
// The request could not be planned: an error of the planner, of the account's files or of
// writing the result.
inline constexpr int EXIT_REQUEST_ERROR = 1;
// The command line itself is wrong.
inline constexpr int EXIT_USAGE_ERROR = 2;

// Runs the command line `argv` (the program name first): writes the contract or plan (or the
// help text) to `out`, and any error to `err` as one line "tessaro: <kind>: <code>". Returns
// the exit status.
int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace tessaro::host::cli
