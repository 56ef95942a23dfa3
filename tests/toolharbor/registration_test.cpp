// Publication of the six tools, the run tool's catalog attributes, the not-ready error and
// the host stand-ins the runtime relies on.

#include "fixture.h"

#include "tessaro/keepa/api/scenarios.h"

#include <cstdlib>

namespace tessaro::toolharbor::testing {
namespace {

using Names = std::vector<std::string>;

const Names SIX_TOOLS = {"keepa_spec_must_read", "keepa_scenarios", "keepa_quota_status", "keepa_run",
                         "keepa_job_status",     "keepa_export"};

TEST_F(HarborTest, PublishesTheSixToolsInOrderWithTheRunToolCatalogued) {
  harbor->register_tools(server);
  EXPECT_EQ(server.tool_names(), SIX_TOOLS);
  EXPECT_EQ(host->resolutions, Names{"keepa_tools"});

  const auto& run_tool = server.tools()[3];
  ASSERT_EQ(run_tool.attributes.size(), 2U);
  EXPECT_EQ(run_tool.attributes[0].first, "__tessaro_catalog_module__");
  EXPECT_EQ(run_tool.attributes[1].first, "__tessaro_telemetry_dimension_resolver__");
  EXPECT_EQ(std::get<host::TelemetryDimensionResolver>(run_tool.attributes[1].second),
            &host::telemetry_dimensions);
  EXPECT_EQ(server.telemetry_dimensions("keepa_run", {{"scenario", "product_finder"}, {"site", "JP"}}),
            Json({{"scenario", "product_finder"}, {"site", "JP"}}));
  for (const auto& name : SIX_TOOLS) {
    const auto expected = name == "keepa_run" ? std::optional<std::string>("keepa") : std::nullopt;
    EXPECT_EQ(server.catalog_module(name), expected) << name;
  }
}

TEST_F(HarborTest, AMissingToolModuleFailsRegistrationUntilItIsBack) {
  host->missing.insert(Component::keepa_tools);
  EXPECT_THROW(harbor->register_tools(server), ImportError);
  EXPECT_TRUE(server.tool_names().empty());
  host->missing.clear();
  harbor->register_tools(server);
  EXPECT_EQ(server.tool_names(), SIX_TOOLS);
}

TEST_F(HarborTest, AFailedPublicationStopsThereAndKeepsWhatWasPublished) {
  server.tool()(host::McpTool{.name = "keepa_run", .call = [](Json) -> Task<Json> { co_return nullptr; }});
  EXPECT_THROW(harbor->register_tools(server), ValueError);
  EXPECT_EQ(server.tool_names(),
            (Names{"keepa_run", "keepa_spec_must_read", "keepa_scenarios", "keepa_quota_status"}));
}

// The published run tool shares the runtime's state, as a bound method keeps its instance.
TEST_F(HarborTest, ThePublishedRunToolOutlivesTheRuntimeObject) {
  harbor->register_tools(server);
  harbor.reset();
  EXPECT_EQ(call("keepa_run", {{"scenario", "product_finder"}}), not_ready_reply());
}

TEST(KeepaModuleNotReadyError, CarriesItsCodeTextAndPublicRecord) {
  const KeepaModuleNotReadyError error;
  EXPECT_EQ(error.code(), "KEEPA_MODULE_NOT_READY");
  EXPECT_STREQ(error.what(), "Keepa 采集模块尚未就绪，请检查通用 MCP 启动状态");
  EXPECT_EQ(error.kind(), "KeepaModuleNotReadyError");
  EXPECT_EQ(error.cause(), nullptr);
  EXPECT_EQ(
      write_json(error.to_dict()),
      R"({"code":"KEEPA_MODULE_NOT_READY","message":"Keepa 采集模块尚未就绪，请检查通用 MCP 启动状态","module":"keepa"})");
  const host::KeepaError& as_base = error;
  EXPECT_EQ(as_base.to_dict()["module"], "keepa");
}

TEST(HostStandIns, ServerCallsAndErrorReplies) {
  host::McpServer server;
  EXPECT_THROW(run_sync(server.call("keepa_run", Json::object())), LookupError);
  server.tool()(
      host::McpTool{.name = "echo", .call = [](Json arguments) -> Task<Json> { co_return arguments; }});
  EXPECT_THROW(run_sync(server.call("echo", Json::array())), TypeError);
  EXPECT_EQ(run_sync(server.call("echo", {{"a", 1}})), Json({{"a", 1}}));
  EXPECT_THROW(server.tool()(host::McpTool{.name = "", .call = nullptr}), ValueError);

  EXPECT_EQ(host::_err(ValueError("bad"), {.tool = "t"}),
            Json::parse(R"({"ok":false,"tool":"t","error":{"code":"INTERNAL_ERROR","message":"bad"}})"));
  EXPECT_EQ(host::_err(host::KeepaError("quota"), {.tool = "t"})["error"],
            Json::parse(R"({"code":"KEEPA_ERROR","message":"quota"})"));
}

TEST(HostStandIns, KeepaSettingsLiveInTheUsersDataDirectory) {
  const char* previous = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("XDG_DATA_HOME", "/var/lib/agent", 1);
  EXPECT_EQ(host::load_settings().output_dir, std::filesystem::path("/var/lib/agent/tessaro/keepa/output"));
  if (saved) {
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
}  // namespace tessaro::toolharbor::testing
