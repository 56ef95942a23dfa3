/*
 * Parses `tessaro query plan` with CLI11 into PlanArguments; plan() then checks the field texts,
 * loads the metadata file into an adapter, joins the request words and builds either the internal
 * askbrief or the model askbrief with refresh and enumeration callbacks. The enumeration callback
 * shares one PermissionValues, which reads the values file lazily under a mutex and keeps the
 * first successful read. run() maps project errors and other exceptions to exit status 1, parse
 * errors to 2, and prints each as one line through report().
 */
#include "tessaro/cli/query_plan.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"
#include "tessaro/query/services/planner/metadata_adapter.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaro::host::cli {
namespace {

// Error texts reach the terminal as one line whatever they hold.
std::string one_line(std::string_view text) {
  std::string line(text);
  // Each CR or LF becomes a blank, then trailing blanks go, so "bad\r\n" becomes "bad" rather than
  // "bad  ".
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

void report(std::ostream& err, std::string_view kind, std::string_view code) {
  err << "tessaro: " << kind << ": " << one_line(code) << '\n';
}

Json read_permission_values(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // No value is stored on a throw, so PermissionValues::get tries the file again on its next call.
  if (!in) throw OsError("permission_values_unreadable");
  std::ostringstream text;
  text << in.rdbuf();
  // bad() catches a read that failed partway, which opening alone cannot reveal.
  if (in.bad()) throw OsError("permission_values_unreadable");
  // Parse errors from parse_json pass through unchanged.
  Json values = parse_json(text.str());
  // The whole shape is checked here, so that a broken file fails every enumeration alike
  // rather than only the ones that reach its broken part.
  if (!values.is_object()) throw TypeError("permission_values_must_be_object");
  // Only two levels are checked, table to field to list; the listed values themselves may be
  // anything.
  for (const auto& [table_id, fields] : values.items()) {
    if (!fields.is_object()) throw TypeError("permission_values_must_be_object");
    for (const auto& [field_name, listed] : fields.items()) {
      if (!listed.is_array()) throw TypeError("permission_values_must_be_list");
    }
  }
  return values;
}

// The file's key of a table identifier: the identifier's text, an integer in decimal.
std::string table_key(const Json& table_id) {
  // A string identifier is used as it is; per the header's contract, an integer such as 42 is
  // looked up under the key "42".
  return table_id.is_string() ? table_id.get<std::string>() : text_form(table_id);
}

// The first file that can be read is kept; until then every call tries again.
class PermissionValues {
 public:
  explicit PermissionValues(std::string path) : path_(std::move(path)) {}

  const Json& get() {
    const std::lock_guard lock(mutex_);
    // The lock is held across the read, so concurrent first calls read the file once; the returned
    // reference stays valid because values_ is never reset once set.
    if (!values_) values_ = read_permission_values(path_);
    return *values_;
  }

 private:
  std::string path_;
  std::mutex mutex_;
  std::optional<Json> values_;
};

std::string source_dir() { return TESSARO_DEFAULT_SOURCE_DIR; }

// Options of `tessaro query plan`.
struct PlanArguments {
  // The request, in words a shell may have split: joined with one blank, as "$*" joins them.
  std::vector<std::string> words;
  std::vector<std::string> fields;
  std::vector<std::string> platform_values;
  std::string metadata = example_metadata_path();
  std::string permission_values = example_permission_values_path();
  std::string refresh_metadata;
  bool no_auto_enum = false;
  bool pretty = false;
  // "model" or "internal".
  std::string output_mode = "model";
};

// Stops at the first value that is not valid UTF-8 and raises ValueError with the given code; no
// values gives an empty list.
Json text_list(const std::vector<std::string>& values, std::string_view code) {
  Json list = Json::array();
  for (const std::string& value : values) {
    if (!is_valid_utf8(value)) throw ValueError(std::string(code));
    list.push_back(value);
  }
  return list;
}

Json plan(const PlanArguments& arguments, bool platform_values_given) {
  const Json requested_fields = text_list(arguments.fields, "field_must_be_valid_utf8");
  // Without the option the planner gets null rather than an empty list, so it can tell that no
  // platform values were given and enumerate itself.
  const Json platform_values =
      platform_values_given
          ? text_list(arguments.platform_values, "authorized_platform_value_must_be_valid_utf8")
          : Json(nullptr);
  // The field texts are checked before the metadata file is read, so a bad --field fails without
  // touching any file.
  const PayloadMetadataAdapter adapter(read_metadata_payload(arguments.metadata));
  const std::string request = join(arguments.words, " ");
  // Without --refresh-metadata, the refresh reads the --metadata file again.
  askbrief::RefreshFn refresh_fn = metadata_file_refresh_fn(
      arguments.refresh_metadata.empty() ? arguments.metadata : arguments.refresh_metadata);
  // Only refresh_fn is passed here, so --permission-values and --no-auto-enum have no effect in
  // this mode.
  if (arguments.output_mode == "internal") {
    // The plan the model contract is projected from: it enumerates nothing and resolves no
    // component filter, so the enumeration options have nothing to act on.
    return askbrief::build_askbrief(adapter, request, requested_fields, platform_values,
                                    {.refresh_fn = std::move(refresh_fn)});
  }
  const askbrief::BuildModelAskbriefOptions options{
      .refresh_fn = std::move(refresh_fn),
      .enum_fn = permission_values_enum_fn(arguments.permission_values),
      .auto_enum = !arguments.no_auto_enum,
  };
  return askbrief::build_model_askbrief(adapter, request, requested_fields, platform_values, options);
}

}  // namespace

std::string example_metadata_path() { return source_dir() + "/examples/account/metadata.json"; }
std::string example_permission_values_path() {
  return source_dir() + "/examples/account/permission_values.json";
}

askbrief::EnumFn permission_values_enum_fn(std::string path) {
  // The shared pointer lets every copy of the callback share one cache and one mutex, so the file
  // is read at most once per callback.
  auto values = std::make_shared<PermissionValues>(std::move(path));
  return [values](const Json& table_id, const std::string& field_name, int limit) -> Json {
    Json result = Json::array();
    // get() may throw on every call until the file is readable, so each enumeration fails alike
    // meanwhile.
    const Json* table = find_member(values->get(), table_key(table_id));
    const Json* listed = table != nullptr ? find_member(*table, field_name) : nullptr;
    if (listed == nullptr) return result;
    // A negative limit counts as zero; with five listed values and a limit of 3, the first three
    // come back in file order.
    const auto count = std::min(listed->size(), static_cast<std::size_t>(std::max(limit, 0)));
    for (std::size_t i = 0; i < count; ++i) result.push_back((*listed)[i]);
    return result;
  };
}

askbrief::RefreshFn metadata_file_refresh_fn(std::string path) {
  // Nothing is cached: each refresh reads the file anew, and its errors reach the caller.
  return [path = std::move(path)] { return read_metadata_payload(path); };
}

int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app("The host's command-line tool (stand-in): query planning.", "tessaro");
  // Exactly one subcommand is required at each level, so a bare `tessaro` or `tessaro query` is a
  // usage error.
  app.require_subcommand(1);
  CLI::App* query = app.add_subcommand("query", "Data queries.");
  query->require_subcommand(1);
  CLI::App* plan_command = query->add_subcommand(
      "plan",
      "Plans one data request over the account's metadata and prints the model contract the agent "
      "reads as JSON (compact, as its 24000-byte cap counts it, unless --pretty).");
  plan_command->footer(
      "The request may be given as several words: they are joined with one blank. Words that begin "
      "with '-' go after '--'. Exit status: 0 for a contract, 1 for a request that could not be "
      "planned, 2 for a wrong command line; errors go to standard error as one line "
      "\"tessaro: <kind>: <code>\".");

  PlanArguments arguments;
  // The positional option collects every remaining word; plan() joins them with single blanks.
  plan_command
      ->add_option("request", arguments.words,
                   "The data request as the user wrote it; several words are joined with one blank.")
      ->required();
  // One value per occurrence, so that a repeated option never swallows the request.
  plan_command
      ->add_option("--field", arguments.fields, "A field name the request names explicitly (repeatable).")
      ->allow_extra_args(false);
  // The option is kept so that after parsing its occurrence count can tell an omitted option from
  // one that was given.
  CLI::Option* platform_values_option =
      plan_command
          ->add_option("--authorized-platform-value", arguments.platform_values,
                       "A platform value the account's permission enumeration returned (repeatable); given "
                       "at least once, "
                       "the planner enumerates nothing itself.")
          ->allow_extra_args(false);
  // Only the metadata file is checked at parse time; the permission values file is read only when
  // an enumeration runs.
  plan_command->add_option("--metadata", arguments.metadata, "The account's metadata payload (JSON).")
      ->check(CLI::ExistingFile)
      ->capture_default_str();
  plan_command
      ->add_option(
          "--permission-values", arguments.permission_values,
          "What the account's permission enumeration returns: {\"<table id>\": {\"<field>\": [values]}}. "
          "Read only when the planner enumerates; a file that cannot be read makes every enumeration "
          "fail.")
      ->capture_default_str();
  plan_command->add_option(
      "--refresh-metadata", arguments.refresh_metadata,
      "What the metadata refresh fetches, used only when the metadata lacks dataset or "
      "field rows (default: the --metadata file, read again); a file that cannot be read "
      "makes the refresh fail.");
  plan_command->add_flag("--no-auto-enum", arguments.no_auto_enum,
                         "Leave the platform's permission enumeration to the agent.");
  plan_command->add_flag("--pretty", arguments.pretty, "Indent the JSON (the same value).");
  plan_command
      ->add_option("--output-mode", arguments.output_mode,
                   "model: the model contract the agent reads. internal: the internal plan "
                   "\"askbrief_contract_v1\" it is projected from, for maintainers; it enumerates nothing "
                   "and resolves no component filter, so --permission-values and --no-auto-enum "
                   "do not apply.")
      ->check(CLI::IsMember({"model", "internal"}))
      ->capture_default_str();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // A parse exception with exit code 0 is a help request, which CLI11 prints to out with status
    // 0.
    if (error.get_exit_code() == 0) return app.exit(error, out, err);  // --help
    // CLI11's own error names are not stable enough to show (some are the subcommand's name).
    report(err, "UsageError", error.what());
    return EXIT_USAGE_ERROR;
  }

  try {
    // count() counts occurrences, so a single --authorized-platform-value already switches off the
    // planner's own enumeration.
    const Json contract = plan(arguments, platform_values_option->count() > 0);
    out << write_json(contract, arguments.pretty ? JsonForm::indented : JsonForm::compact) << '\n';
    out.flush();
    // The stream is flushed before its state is checked, so a write that fails at the flush still
    // becomes OsError and status 1.
    if (!out) throw OsError("output_unwritable");
  } catch (const Error& error) {
    report(err, error.kind(), error.what());
    return EXIT_REQUEST_ERROR;
  } catch (const std::exception& error) {
    report(err, "InternalError", error.what());
    return EXIT_REQUEST_ERROR;
  }
  return EXIT_OK;
}

}  // namespace tessaro::host::cli
