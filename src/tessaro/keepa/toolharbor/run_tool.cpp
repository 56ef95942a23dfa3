// What the published "keepa_run" tool shows the outside: its not-ready error, how its JSON
// arguments are read and the catalog attributes it carries.

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"
#include "tessaro/keepa/api/scenarios.h"
#include "tessaro/keepa/toolharbor/toolharbor_internal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace tessaro::toolharbor {

// The code and message come from the class's CODE and MESSAGE constants.
KeepaModuleNotReadyError::KeepaModuleNotReadyError() : host::KeepaError(CODE, std::string(MESSAGE)) {}

// The error as a record: its code, its message taken from what(), and the module "keepa".
Json KeepaModuleNotReadyError::to_dict() const {
  Json record = Json::object();
  record["code"] = code();
  record["message"] = what();
  record["module"] = "keepa";
  return record;
}

namespace detail {
namespace {

// The only argument names keepa_run accepts. _run_arguments rejects any other name.
constexpr std::array<std::string_view, 10> RUN_PARAMETERS = {
    "scenario",       "params", "site", "export_format", "job_id",
    "reserve_tokens", "force",  "wait", "session_id",    "jwt",
};

// Returns a copy of the text. TypeError for anything but a string, ValueError for a string that is
// not valid UTF-8.
std::string require_text(const Json& value, std::string_view name) {
  if (!value.is_string()) throw TypeError(std::string(name) + " must be a text");
  const auto& text = value.get_ref<const std::string&>();
  if (!is_valid_utf8(text)) throw ValueError(std::string(name) + " must be valid UTF-8");
  return text;
}

// Null stands for an absent value. Any other non-string gives a TypeError that mentions null.
std::optional<std::string> require_text_or_null(const Json& value, std::string_view name) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw TypeError(std::string(name) + " must be a text or null");
  return require_text(value, name);
}

std::optional<std::int64_t> require_number_or_null(const Json& value, std::string_view name) {
  if (value.is_null()) return std::nullopt;
  // A JSON boolean is no number, whatever the host language makes of it.
  if (!value.is_number()) throw TypeError(std::string(name) + " must be a number or null");
  // The number goes through to_integer, which gets the argument's name for its messages.
  return to_integer(value, name);
}

// Replaces the first attribute of that name in place, keeping its position, or appends it when
// none exists. Calling this twice leaves a single entry.
void set_attribute(host::McpTool& tool, std::string_view name, host::ToolAttribute value) {
  for (auto& [existing, attribute] : tool.attributes) {
    if (existing == name) {
      attribute = std::move(value);
      return;
    }
  }
  tool.attributes.emplace_back(std::string(name), std::move(value));
}

}  // namespace

// Unknown names are checked first, so a call with an unknown name and no scenario reports the
// unknown name. params is taken as any JSON value. site and export_format must be texts, with null
// refused. job_id, session_id and jwt may be null. force and wait take the truthiness of whatever
// they hold. An absent argument leaves the field of KeepaRunArguments as it is.
KeepaRunArguments _run_arguments(const Json& arguments) {
  if (!arguments.is_object()) throw TypeError("keepa_run arguments must be a record");
  for (const auto& [name, value] : arguments.items()) {
    if (std::find(RUN_PARAMETERS.begin(), RUN_PARAMETERS.end(), name) == RUN_PARAMETERS.end()) {
      throw TypeError("keepa_run got an unexpected argument: " + name);
    }
  }
  const Json* scenario = find_member(arguments, "scenario");
  if (scenario == nullptr) throw TypeError("keepa_run is missing the argument: scenario");

  KeepaRunArguments run{.scenario = require_text(*scenario, "scenario")};
  if (const Json* value = find_member(arguments, "params")) run.params = *value;
  if (const Json* value = find_member(arguments, "site")) run.site = require_text(*value, "site");
  if (const Json* value = find_member(arguments, "export_format")) {
    run.export_format = require_text(*value, "export_format");
  }
  if (const Json* value = find_member(arguments, "job_id"))
    run.job_id = require_text_or_null(*value, "job_id");
  if (const Json* value = find_member(arguments, "reserve_tokens")) {
    run.reserve_tokens = require_number_or_null(*value, "reserve_tokens");
  }
  if (const Json* value = find_member(arguments, "force")) run.force = truthy(*value);
  if (const Json* value = find_member(arguments, "wait")) run.wait = truthy(*value);
  if (const Json* value = find_member(arguments, "session_id")) {
    run.session_id = require_text_or_null(*value, "session_id");
  }
  if (const Json* value = find_member(arguments, "jwt")) run.jwt = require_text_or_null(*value, "jwt");
  return run;
}

// Any existing catalog module or telemetry resolver attribute on the tool is overwritten.
host::McpTool _keepa_catalog_tool(host::McpTool fn) {
  set_attribute(fn, host::CATALOG_MODULE_ATTRIBUTE, std::string(KEEPA_CATALOG_MODULE));
  set_attribute(fn, host::TELEMETRY_DIMENSION_RESOLVER_ATTRIBUTE, &host::telemetry_dimensions);
  return fn;
}

}  // namespace detail
}  // namespace tessaro::toolharbor
