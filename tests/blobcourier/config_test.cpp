// The client's settings from arguments, environment and defaults; endpoint resolution; the
// attempt count; what the failure text may show of an address and a path.

#include "fixture.h"

#include <limits>

namespace tessaro::blobcourier::testing {
namespace {

using ClientConfig = UploadTest;

struct SettingCase {
  const char* name;
  std::string FileUploadClientOptions::*option;
  std::string FileUploadClient::*field;
  std::string_view variable;
  std::string_view fallback;
};

const SettingCase SETTINGS[] = {
    {"endpoint", &FileUploadClientOptions::endpoint, &FileUploadClient::endpoint, ENV_FILE_UPLOAD_ENDPOINT,
     "/v1/file/upload"},
    {"file_field", &FileUploadClientOptions::file_field, &FileUploadClient::file_field, ENV_FILE_UPLOAD_FIELD, "file"},
    {"folder", &FileUploadClientOptions::folder, &FileUploadClient::folder, ENV_FILE_UPLOAD_FOLDER, "uploads"},
    {"public", &FileUploadClientOptions::public_, &FileUploadClient::public_, ENV_FILE_UPLOAD_PUBLIC, "0"},
};

TEST_F(ClientConfig, EachSettingTakesArgumentThenEnvironmentThenDefault) {
  struct Source {
    const char* argument;
    std::optional<std::string> environment;
    const char* expected;  // nullptr: the default
  };
  const Source sources[] = {
      {"", std::nullopt, nullptr},
      {"", "", nullptr},  // an empty variable counts as unset
      {"", "from-env", "from-env"},
      {"from-arg", "from-env", "from-arg"},
      {" padded ", std::nullopt, " padded "},  // stored as given
  };
  for (const auto& setting : SETTINGS) {
    for (const auto& source : sources) {
      ScopedEnv env(setting.variable, source.environment);
      FileUploadClientOptions options;
      options.*setting.option = source.argument;
      const FileUploadClient made(std::move(options));
      EXPECT_EQ(made.*setting.field, source.expected ? std::string(source.expected) : std::string(setting.fallback))
          << setting.name << " argument='" << source.argument << "'";
    }
  }
}

TEST_F(ClientConfig, DefaultClientMakesItsOwnAuthClientAndIsEnabled) {
  const std::size_t before = host::AuthClient::instances_made;
  FileUploadClient made;
  EXPECT_EQ(host::AuthClient::instances_made, before + 1);
  EXPECT_NE(made.auth_client, nullptr);
  EXPECT_FALSE(made.jwt.has_value());
  EXPECT_FALSE(made.session_id.has_value());
  EXPECT_TRUE(made.enabled());
  made.endpoint.clear();
  EXPECT_FALSE(made.enabled());
}

TEST_F(ClientConfig, GivenAuthClientIsKept) {
  const std::size_t before = host::AuthClient::instances_made;
  const FileUploadClient made({.auth_client = auth_});
  EXPECT_EQ(made.auth_client, auth_);
  EXPECT_EQ(host::AuthClient::instances_made, before);
}

TEST_F(ClientConfig, ResolvesEndpointAgainstTheBaseAddress) {
  const struct {
    const char* base;
    const char* endpoint;
    const char* address;
  } cases[] = {
      {"https://vanto.example", "/v1/file/upload", "https://vanto.example/v1/file/upload"},
      {"https://vanto.example", "v1/file/upload", "https://vanto.example/v1/file/upload"},
      {"https://vanto.example///", "/v1/x", "https://vanto.example/v1/x"},
      {"https://vanto.example/api/", "up", "https://vanto.example/api/up"},
      {"https://vanto.example", "  https://files.example/up  ", "https://files.example/up"},
      {"https://vanto.example", "http://files.example/up", "http://files.example/up"},
      {"https://vanto.example", "HTTPS://files.example/up", "https://vanto.example/HTTPS://files.example/up"},
      {"https://vanto.example", "   ", "https://vanto.example/"},
      {"https://vanto.example", "\u3000/v1/x\u3000", "https://vanto.example/v1/x"},
  };
  for (const auto& c : cases) {
    host::VANTO_URL = c.base;
    EXPECT_EQ(detail::_resolve_endpoint(c.endpoint), c.address) << c.base << " + " << c.endpoint;
  }
}

TEST_F(ClientConfig, AttemptCountFollowsTheRetriesVariable) {
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
      {std::nullopt, 3}, {"", 3},   {"many", 3},  {"1.5", 3},    {"  ", 3},
      {"0", 1},          {"-4", 1}, {"5", 6},     {" 2 ", 3},    {"9", 10},
      {"+1", 2},         {"1_0", 11}, {"\uff15", 6},  // a fullwidth 5 is a digit too
      {"99999999999999999999", MAX}, {"-99999999999999999999", 1}, {"\xff", 3},
  };
  for (const auto& [value, attempts] : cases) {
    ScopedEnv env(ENV_FILE_UPLOAD_RETRIES, value);
    EXPECT_EQ(detail::_upload_attempt_count(), attempts) << value.value_or("<unset>");
  }
}

TEST(Endpoint, RedactionDropsUserInformationQueryAndFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://vanto.example/v1/file/upload", "https://vanto.example/v1/file/upload"},
      {"https://bot:s3cret@vanto.example/v1/up", "https://vanto.example/v1/up"},
      {"https://a@b:c@vanto.example:8443/up?sig=abc#frag", "https://vanto.example:8443/up"},
      {"https://vanto.example/up?token=abc", "https://vanto.example/up"},
      {"https://vanto.example/p@th", "https://vanto.example/p@th"},
      {"https://user@vanto.example", "https://vanto.example"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(detail::redact_endpoint(url), shown) << url;
}

TEST(LocalName, IsTheLastComponentOfThePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/tmp/out/result.json", "result.json"}, {"result.json", "result.json"}, {"/tmp/out/", "out"},
      {"/tmp/out/.", "out"},                    {"/", ""},                        {"报告 2024.xlsx", "报告 2024.xlsx"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(detail::local_name(path), name) << path;
}

TEST_F(ClientConfig, ContextMessageNamesFileSizeAndAttemptWithoutSecrets) {
  const fs::path file = write_file("rows.csv", "a,b\n1,2\n");
  const std::string text = detail::_upload_context_message(
      file, {.endpoint = "https://bot:pw@vanto.example/v1/file/upload?sig=k",
             .purpose = "选品",
             .folder = "uploads",
             .attempt = 3,
             .max_attempts = 3,
             .message = "远端返回 HTTP 503"});
  EXPECT_EQ(text,
            "文件上传失败：远端返回 HTTP 503；endpoint=https://vanto.example/v1/file/upload，folder=uploads，"
            "purpose=选品，file=rows.csv，size=8，attempt=3/3");
  fs::remove(file);
  EXPECT_NE(detail::_upload_context_message(file, {.attempt = 1, .max_attempts = 1}).find("，size=0，"),
            std::string::npos);
}

}  // namespace
}  // namespace tessaro::blobcourier::testing
