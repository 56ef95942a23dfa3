// The planning command as a user runs it: the built program, started with fork and exec (no
// shell anywhere), its exit status, standard output and standard error.

#include "tessaro/cli/query_plan.h"
#include "tessaro/common/json.h"
#include "tessaro/common/record.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/metadata_adapter.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaro::host::cli {
namespace {

// The program sits beside this test program in build/bin/.
std::string program_path() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tessaro").string();
}

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `tessaro <args...>` (in `cwd` when given); both outputs go to files, so neither pipe
// can fill and stall it.
ProgramRun run_tessaro(const std::vector<std::string>& args, const std::string& cwd = "") {
  const tests::TempDir dir("cli-run");
  const std::string out_path = dir.file("out").string();
  const std::string err_path = dir.file("err").string();
  std::vector<std::string> storage = {program_path()};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) _exit(126);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) throw std::runtime_error("waitpid");
  return {.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1,
          .out = read_whole(out_path),
          .err = read_whole(err_path)};
}

std::vector<std::string> plan_args(std::vector<std::string> extra) {
  std::vector<std::string> args = {"query", "plan"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// What the library gives for the same call with the program's default account files.
Json plan_in_process(const std::string& request, const Json& platform_values = nullptr) {
  const PayloadMetadataAdapter adapter(read_metadata_payload(example_metadata_path()));
  return askbrief::build_model_askbrief(
      adapter, request, Json::array(), platform_values,
      {.refresh_fn = metadata_file_refresh_fn(example_metadata_path()),
       .enum_fn = permission_values_enum_fn(example_permission_values_path())});
}

const Json& execution_ref(const Json& contract) { return contract.at("execution_ref"); }

TEST(CliQueryPlan, PrintsTheContractCompactOrPretty) {
  const std::string request = "上个月各店铺的销售额";
  const ProgramRun compact = run_tessaro(plan_args({request}));
  ASSERT_EQ(compact.status, 0) << compact.err;
  EXPECT_EQ(compact.err, "");
  const Json contract = parse_json(compact.out);
  EXPECT_EQ(contract.at("contract"), askbrief::MODEL_CONTRACT);
  // One line in the compact form that the size cap counts.
  EXPECT_EQ(compact.out, write_json(contract) + "\n");
  EXPECT_LE(compact.out.size() - 1, askbrief::MAX_OUTPUT_BYTES);

  const ProgramRun pretty = run_tessaro(plan_args({"--pretty", request}));
  ASSERT_EQ(pretty.status, 0) << pretty.err;
  EXPECT_EQ(pretty.out, write_json(contract, JsonForm::indented) + "\n");
  EXPECT_GT(std::count(pretty.out.begin(), pretty.out.end(), '\n'), 10);
  EXPECT_EQ(parse_json(pretty.out), contract);

  // The contract is the library's for the same request; the two read the wall clock, so a
  // day that turns between them gets one more try.
  bool same = write_json(plan_in_process(request)) + "\n" == compact.out;
  if (!same) same = write_json(plan_in_process(request)) + "\n" == run_tessaro(plan_args({request})).out;
  EXPECT_TRUE(same);
}

// The maintainers' output mode prints the internal plan that the model contract is projected
// from, built from the same account files and options.
TEST(CliQueryPlan, OutputModeChoosesTheRecord) {
  const tests::TempDir dir("cli");
  write_file(dir.file("empty.json"), R"({"datasets": [], "fields": []})");
  const std::string empty = dir.file("empty.json").string();
  const std::string request = "上个月亚马逊的销售额";
  const struct {
    std::vector<std::string> args;
    std::string_view contract;
    const char* next_action;  // of the internal plan; null for the model contract
  } cases[] = {
      {{request}, askbrief::MODEL_CONTRACT, nullptr},
      {{"--output-mode", "model", request}, askbrief::MODEL_CONTRACT, nullptr},
      {{"--pretty", "--output-mode=model", request}, askbrief::MODEL_CONTRACT, nullptr},
      // The internal plan stops where the agent has to enumerate the platform's values.
      {{"--output-mode", "internal", request}, askbrief::INTERNAL_CONTRACT, "query_platform_permission_enum"},
      {{request, "--output-mode", "internal", "--pretty"},
       askbrief::INTERNAL_CONTRACT,
       "query_platform_permission_enum"},
      {{"--output-mode", "internal", "--authorized-platform-value", "Amazon SC", request},
       askbrief::INTERNAL_CONTRACT,
       "construct_query"},
      {{"--output-mode", "internal", "--authorized-platform-value", "Walmart US", request},
       askbrief::INTERNAL_CONTRACT,
       "block_platform_scope_not_authorized"},
      {{"--output-mode", "internal", "--field", "no_such_field", request},
       askbrief::INTERNAL_CONTRACT,
       "ask_user_for_field_clarification"},
      // No rows and nothing new from the refresh: the refresh contract.
      {{"--output-mode", "internal", "--metadata", empty, request},
       askbrief::INTERNAL_CONTRACT,
       "refresh_authorized_metadata"},
      {{"--output-mode", "internal", "--metadata", empty, "--refresh-metadata", example_metadata_path(),
        request},
       askbrief::INTERNAL_CONTRACT,
       "query_platform_permission_enum"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& arg : c.args) shown += arg + " ";
    const ProgramRun run = run_tessaro(plan_args(c.args));
    ASSERT_EQ(run.status, 0) << shown << run.err;
    EXPECT_EQ(run.err, "") << shown;
    const Json record = parse_json(run.out);
    EXPECT_EQ(record.at("contract"), c.contract) << shown;
    const bool pretty = std::find(c.args.begin(), c.args.end(), "--pretty") != c.args.end();
    EXPECT_EQ(run.out, write_json(record, pretty ? JsonForm::indented : JsonForm::compact) + "\n") << shown;
    if (c.next_action == nullptr) {
      EXPECT_TRUE(record.contains("model_view")) << shown;
      continue;
    }
    EXPECT_EQ(record.at("next_action"), c.next_action) << shown;
  }

  // The plan is the library's for the same arguments, refresh included.
  const PayloadMetadataAdapter adapter(read_metadata_payload(example_metadata_path()));
  const ProgramRun plain = run_tessaro(plan_args({"--output-mode", "internal", request}));
  EXPECT_EQ(plain.out, write_json(askbrief::build_askbrief(adapter, request)) + "\n");
  const ProgramRun named = run_tessaro(plan_args({"--output-mode", "internal", "--field", "sales_amount",
                                                  "--authorized-platform-value", "Amazon SC", request}));
  EXPECT_EQ(named.out, write_json(askbrief::build_askbrief(adapter, request, Json::array({"sales_amount"}),
                                                           Json::array({"Amazon SC"}))) +
                           "\n");
  const PayloadMetadataAdapter no_rows(read_metadata_payload(empty));
  const ProgramRun refreshed =
      run_tessaro(plan_args({"--output-mode", "internal", "--metadata", empty, "--refresh-metadata",
                             example_metadata_path(), request}));
  const Json plan = parse_json(refreshed.out);
  EXPECT_EQ(plan.at("upgrade_performed_this_call"), true);
  EXPECT_EQ(refreshed.out, write_json(askbrief::build_askbrief(
                               no_rows, request, Json::array(), nullptr,
                               {.refresh_fn = metadata_file_refresh_fn(example_metadata_path())})) +
                               "\n");
}

// Words after the options are one request, joined with one blank as a shell joins "$*".
TEST(CliQueryPlan, SeveralWordsAreJoinedWithOneBlank) {
  const struct {
    std::vector<std::string> words;
    std::vector<std::string> whole;
  } cases[] = {
      {{"上个月", "亚马逊的销售额"}, {"上个月 亚马逊的销售额"}},
      {{"近7天", "各站点的销量", "环比"}, {"近7天 各站点的销量 环比"}},
      // Blanks inside a word and empty words stay as they are.
      {{"上个月  各店铺", "", "的销售额"}, {"上个月  各店铺  的销售额"}},
      // Options may stand between the words; after "--" a word may begin with "-".
      {{"上个月", "--field", "sales_amount", "各店铺的销售额"},
       {"--field", "sales_amount", "上个月 各店铺的销售额"}},
      {{"--", "-", "上个月", "--pretty"}, {"--", "- 上个月 --pretty"}},
      {{"--output-mode", "internal", "上个月", "亚马逊的销售额"},
       {"--output-mode", "internal", "上个月 亚马逊的销售额"}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& word : c.words) shown += "[" + word + "]";
    const ProgramRun words = run_tessaro(plan_args(c.words));
    ASSERT_EQ(words.status, 0) << shown << words.err;
    // Both read the wall clock, so a day that turns between them gets one more try.
    bool same = words.out == run_tessaro(plan_args(c.whole)).out;
    if (!same) same = run_tessaro(plan_args(c.words)).out == run_tessaro(plan_args(c.whole)).out;
    EXPECT_TRUE(same) << shown;
  }
}

TEST(CliQueryPlan, UsageErrorsExitTwoWithOneLine) {
  const tests::TempDir dir("cli");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"query"},
      {"query", "plan"},
      {"query", "plan", "--output-mode", "bogus", "销售额"},
      {"query", "plan", "--output-mode", "", "销售额"},
      {"query", "plan", "--output-mode", "Internal", "销售额"},
      {"query", "plan", "销售额", "--output-mode"},
      {"query", "plan", "--bogus", "销售额"},
      {"query", "plan", "--field"},
      {"query", "plan", "销售额", "--metadata", dir.file("missing.json").string()},
      {"query", "plot", "销售额"},
      {"plan", "销售额"},
  };
  for (const auto& args : cases) {
    const ProgramRun run = run_tessaro(args);
    std::string shown;
    for (const auto& arg : args) shown += arg + " ";
    EXPECT_EQ(run.status, 2) << shown;
    EXPECT_EQ(run.out, "") << shown;
    EXPECT_EQ(run.err.rfind("tessaro: UsageError: ", 0), 0U) << shown << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << shown << run.err;
  }
}

TEST(CliQueryPlan, HelpNamesTheAccountFileOptions) {
  const ProgramRun run = run_tessaro(plan_args({"--help"}));
  EXPECT_EQ(run.status, 0);
  for (const char* option : {"--field", "--authorized-platform-value", "--metadata", "--permission-values",
                             "--refresh-metadata", "--no-auto-enum", "--pretty", "--output-mode"}) {
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
  }
}

TEST(CliQueryPlan, RequestErrorsExitOneWithKindAndCode) {
  const tests::TempDir dir("cli");
  write_file(dir.file("broken.json"), "{\"datasets\": [");
  write_file(dir.file("list.json"), "[]");
  write_file(dir.file("empty.json"), R"({"datasets": [], "fields": []})");
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {plan_args({"\xe4\xb8\x8a\xff"}), "tessaro: ValueError: query_must_be_valid_utf8\n"},
      {plan_args({"图表 uuid 1a2b3c4d5e\xc3"}), "tessaro: ValueError: query_must_be_valid_utf8\n"},
      {plan_args({"销售额", "--field", "\xc3"}), "tessaro: ValueError: field_must_be_valid_utf8\n"},
      {plan_args({"销售额", "--authorized-platform-value", "\xed\xa0\x80"}),
       "tessaro: ValueError: authorized_platform_value_must_be_valid_utf8\n"},
      {plan_args({"销售额", "--metadata", dir.file("list.json").string()}),
       "tessaro: TypeError: metadata_payload_must_be_object\n"},
      // The metadata has no rows, so the one refresh runs, and fails.
      {plan_args({"销售额", "--metadata", dir.file("empty.json").string(), "--refresh-metadata",
                  dir.file("missing.json").string()}),
       "tessaro: OsError: metadata_payload_unreadable\n"},
  };
  for (const auto& c : cases) {
    // The maintainers' internal plan fails alike.
    for (const char* mode : {"model", "internal"}) {
      std::vector<std::string> args = c.args;
      args.insert(args.begin() + 2, {"--output-mode", mode});
      const ProgramRun run = run_tessaro(args);
      EXPECT_EQ(run.status, 1) << mode << " " << c.err;
      EXPECT_EQ(run.err, c.err) << mode;
      EXPECT_EQ(run.out, "") << mode;
    }
  }
  // A contract over the byte cap is refused whole: here, the clarification listing 700 charts.
  std::string charts = "图表";
  for (int i = 0; i < 700; ++i) {
    const std::string digits = std::to_string(100000000000 + i).substr(0, 12);
    charts += " 00000000-0000-4000-8000-" + digits;
  }
  const ProgramRun too_large = run_tessaro(plan_args({charts}));
  EXPECT_EQ(too_large.status, 1);
  EXPECT_EQ(too_large.err, "tessaro: RuntimeError: askbrief_output_too_large\n");
  EXPECT_EQ(too_large.out, "");

  const ProgramRun malformed =
      run_tessaro(plan_args({"销售额", "--metadata", dir.file("broken.json").string()}));
  EXPECT_EQ(malformed.status, 1);
  EXPECT_EQ(malformed.err.rfind("tessaro: ValueError: invalid_json", 0), 0U) << malformed.err;
}

// Nothing between the caller and the planner reads the request: not a shell, and not the
// option parser either (quotes, blanks and option-like words stay as they are).
TEST(CliQueryPlan, ShellMetacharactersReachThePlannerIntact) {
  // Run inside a fresh directory: a shell anywhere on the way would create the canary there.
  const tests::TempDir dir("cli");
  const std::string cwd = dir.path().string();
  const std::string request =
      "上个月渠道是栖橙谷-美国;$(touch canary) `touch canary` 'x' \"y\" | cat && --pretty的销售额";
  const ProgramRun run = run_tessaro(plan_args({request}), cwd);
  ASSERT_EQ(run.status, 0) << run.err;
  const Json contract = parse_json(run.out);
  // The channel named right before the first metacharacter is pinned as its filter.
  ASSERT_EQ(contract.at("status"), "planned") << run.out;
  const Json& filters = execution_ref(contract).at("query_template").at("filters");
  EXPECT_NE(std::find(filters.begin(), filters.end(),
                      Json{{"field", "channel_name"}, {"operator", "="}, {"value", "栖橙谷-美国"}}),
            filters.end())
      << filters.dump();
  bool same = write_json(plan_in_process(request)) + "\n" == run.out;
  if (!same) same = write_json(plan_in_process(request)) + "\n" == run_tessaro(plan_args({request}), cwd).out;
  EXPECT_TRUE(same);

  // A named field that the dataset lacks comes back word for word.
  const std::string field = "$(touch canary);`touch canary`'q\" ";
  const ProgramRun named = run_tessaro(plan_args({"--field", field, request}), cwd);
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(parse_json(named.out).at("model_view").at("unknown_requested_fields"), Json::array({field}));
  EXPECT_FALSE(std::filesystem::exists(dir.file("canary")));
}

// The enumeration callback reads the permission values file; pointed at a file that cannot
// be read, every enumeration fails and the contract says so instead of guessing.
TEST(CliQueryPlan, EnumerationThroughThePermissionValuesFile) {
  const tests::TempDir dir("cli");
  write_file(dir.file("broken.json"), "{\"920001\": {");
  const std::string missing = dir.file("missing.json").string();
  const std::string broken = dir.file("broken.json").string();
  const struct {
    std::vector<std::string> args;
    const char* status;
    const char* next_action;
    bool auto_enumerated;
    const char* component_filter_state;  // null: no component filter ran
  } cases[] = {
      {{"上个月亚马逊的销售额"}, "planned", "construct_query", true, nullptr},
      {{"上个月亚马逊的销售额", "--no-auto-enum"},
       "planned",
       "query_platform_permission_enum",
       false,
       nullptr},
      {{"上个月亚马逊的销售额", "--permission-values", missing},
       "blocked",
       "report_component_enum_defect",
       false,
       "enum_failed"},
      {{"上个月亚马逊的销售额", "--permission-values", broken},
       "blocked",
       "report_component_enum_defect",
       false,
       "enum_failed"},
      {{"上个月亚马逊的销售额", "--authorized-platform-value", "Walmart US"},
       "blocked",
       "block_platform_scope_not_authorized",
       false,
       nullptr},
      {{"上个月亚马逊的销售额", "--authorized-platform-value", "Amazon SC", "--authorized-platform-value",
        "Amazon Vendor Central"},
       "planned",
       "construct_query",
       false,
       nullptr},
      {{"上个月渠道是栖橙谷-美国的销售额"}, "planned", "construct_query", false, "resolved"},
      {{"上个月渠道是栖橙谷-美国的销售额", "--permission-values", missing},
       "blocked",
       "report_component_enum_defect",
       false,
       "enum_failed"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& arg : c.args) shown += arg + " ";
    const ProgramRun run = run_tessaro(plan_args(c.args));
    ASSERT_EQ(run.status, 0) << shown << run.err;
    const Json contract = parse_json(run.out);
    const Json& view = contract.at("model_view");
    EXPECT_EQ(contract.at("status"), c.status) << shown;
    EXPECT_EQ(view.at("next_action"), c.next_action) << shown;
    EXPECT_EQ(member_or_null(execution_ref(contract), "platform_enum_source"),
              c.auto_enumerated ? Json("auto_enum_service") : Json(nullptr))
        << shown;
    EXPECT_EQ(member_or_null(view, "component_filter_state"),
              c.component_filter_state != nullptr ? Json(c.component_filter_state) : Json(nullptr))
        << shown;
  }
}

// The refresh callback reads the metadata again (by default the --metadata file itself).
TEST(CliQueryPlan, RefreshThroughTheMetadataFile) {
  const tests::TempDir dir("cli");
  write_file(dir.file("empty.json"), R"({"datasets": [], "fields": []})");
  const std::string empty = dir.file("empty.json").string();
  const ProgramRun still_empty = run_tessaro(plan_args({"上个月亚马逊的销售额", "--metadata", empty}));
  ASSERT_EQ(still_empty.status, 0) << still_empty.err;
  const Json missing = parse_json(still_empty.out);
  EXPECT_EQ(missing.at("data_state"), "missing");
  EXPECT_EQ(missing.at("model_view").at("next_action"), "refresh_authorized_metadata");

  // Refreshed metadata plans normally, but the platform is left to the agent to enumerate.
  const ProgramRun refreshed = run_tessaro(plan_args(
      {"上个月亚马逊的销售额", "--metadata", empty, "--refresh-metadata", example_metadata_path()}));
  ASSERT_EQ(refreshed.status, 0) << refreshed.err;
  const Json ready = parse_json(refreshed.out);
  EXPECT_EQ(ready.at("data_state"), "ready");
  EXPECT_EQ(ready.at("model_view").at("next_action"), "query_platform_permission_enum");
  EXPECT_TRUE(execution_ref(ready).contains("platform_enum_command"));
  EXPECT_FALSE(execution_ref(ready).contains("platform_enum_source"));
}

}  // namespace
}  // namespace tessaro::host::cli
