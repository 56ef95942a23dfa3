// Uploads against a real HTTP server on loopback: the request on the wire, the retries, the
// reply checks, the authentication modes, the trace lines, and what is refused before sending.

#include "fixture.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/http.h"
#include "tessaro/mcp/context.h"

#include <map>
#include <random>

namespace tessaro::blobcourier::testing {
namespace {

using Headers = std::map<std::string, std::string>;

std::exception_ptr failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

std::string kind_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return std::string(e.kind());
  } catch (...) {
    return "?";
  }
}

std::string message_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The headers a request carried beyond those the transfer itself needs.
Headers sent_headers(const Request& request) {
  Headers sent;
  for (const auto& [name, value] : request.headers) {
    if (name != "Host" && name != "Accept" && name != "Content-Length" && name != "Content-Type") sent[name] = value;
  }
  return sent;
}

class Upload : public UploadTest {
 protected:
  // The client pointed at the server through the base address, with the default endpoint.
  FileUploadClient client_for(const ScriptedServer& server, FileUploadClientOptions options = {}) {
    host::VANTO_URL = server.url();
    return client(std::move(options));
  }
  std::vector<std::string> lines_at(std::string_view level) const {
    std::vector<std::string> texts;
    for (const auto& line : log_lines()) {
      if (line.level == level) texts.push_back(line.text);
    }
    return texts;
  }
};

TEST_F(Upload, SendsTheFormInOrderAndReturnsTheAddress) {
  ScriptedServer server({Action::reply(200, R"({"code":0,"data":{"url":" https://cdn.example/f/9 "}})")});
  const fs::path file = write_file("report.json", R"({"rows":[1,2]})");
  FileUploadClient uploader = client_for(server);

  const FileUploadResult result =
      uploader.upload(file, {.purpose = "选品报告", .metadata = {{"来源", "keepa"}, {"行数", 3}}});

  EXPECT_EQ(result.url, "https://cdn.example/f/9");
  EXPECT_EQ(result.raw, parse_json(R"({"code":0,"data":{"url":" https://cdn.example/f/9 "}})"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Request& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/file/upload");
  EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_TRUE(r.header("Content-Type").value_or("").starts_with("multipart/form-data; boundary="));
  ASSERT_EQ(r.parts.size(), 5u);
  const std::pair<std::string, std::string> text_parts[] = {
      {"folder", "uploads"}, {"public", "0"}, {"purpose", "选品报告"}, {"metadata", R"({"来源": "keepa", "行数": 3})"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.parts[i].name, text_parts[i].first);
    EXPECT_EQ(r.parts[i].data, text_parts[i].second);
    EXPECT_EQ(r.parts[i].filename, std::nullopt) << r.parts[i].name;
    EXPECT_EQ(r.parts[i].content_type, std::nullopt) << r.parts[i].name;
  }
  EXPECT_EQ(r.parts[4].name, "file");
  EXPECT_EQ(r.parts[4].filename, "report.json");
  EXPECT_EQ(r.parts[4].content_type, "application/json");
  EXPECT_EQ(r.parts[4].data, R"({"rows":[1,2]})");

  const std::vector<std::string> info = {
      "[KEEPA-TRACE] file_upload_request_start purpose=选品报告 filename=report.json size=14 attempts=3 "
      "timeout_seconds=0.3",
      "[KEEPA-TRACE] file_upload_request_done purpose=选品报告 filename=report.json status=200 elapsed_ms=0"};
  EXPECT_EQ(lines_at("info"), info);
  EXPECT_TRUE(lines_at("warning").empty());
}

struct FormCase {
  const char* name;
  const char* local_file;
  FileUploadClientOptions client;
  UploadOptions upload;
  std::vector<std::pair<std::string, std::string>> text_parts;
  const char* file_field;
  const char* filename;
  const char* content_type;
};

void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

const FormCase FORM_CASES[] = {
    {"client_values_when_arguments_are_empty", "rows.csv", {.folder = "exports", .public_ = "1"},
     {.purpose = "p", .metadata = Json::object()},
     {{"folder", "exports"}, {"public", "1"}, {"purpose", "p"}}, "file", "rows.csv", "text/csv"},
    {"arguments_win", "rows.csv", {.folder = "exports"},
     {.purpose = "p", .folder = "daily", .public_ = "1", .filename = "今日.csv"},
     {{"folder", "daily"}, {"public", "1"}, {"purpose", "p"}}, "file", "今日.csv", "text/csv"},
    {"type_comes_from_the_local_name", "export", {.file_field = "attachment"},
     {.purpose = "", .filename = "export.json"},
     {{"folder", "uploads"}, {"public", "0"}, {"purpose", ""}}, "attachment", "export.json",
     "application/octet-stream"},
};

class UploadForm : public Upload, public ::testing::WithParamInterface<FormCase> {};

TEST_P(UploadForm, FillsEachFieldFromArgumentOrClient) {
  const FormCase& c = GetParam();
  ScriptedServer server({Action::reply(200, ok_reply())});
  const fs::path file = write_file(c.local_file, "x");
  client_for(server, c.client).upload(file, c.upload);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& parts = requests[0].parts;
  ASSERT_EQ(parts.size(), c.text_parts.size() + 1);
  for (std::size_t i = 0; i < c.text_parts.size(); ++i) {
    EXPECT_EQ(parts[i].name, c.text_parts[i].first);
    EXPECT_EQ(parts[i].data, c.text_parts[i].second);
  }
  EXPECT_EQ(parts.back().name, c.file_field);
  EXPECT_EQ(parts.back().filename, c.filename);
  EXPECT_EQ(parts.back().content_type, c.content_type);
}

INSTANTIATE_TEST_SUITE_P(Forms, UploadForm, ::testing::ValuesIn(FORM_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

struct RetryCase {
  const char* name;
  std::vector<Action> script;
  std::size_t requests;
  std::vector<double> pauses;
  // "ok", or the kind of the error the upload ends with.
  const char* outcome;
  int status = 0;
  // For failed last attempts: the kind of the cause and the message piece.
  const char* cause = nullptr;
  const char* message_piece = nullptr;
  // Elapsed milliseconds on the error line, or -1 when none is logged.
  int error_line_ms = -1;
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

const Action R200 = Action::reply(200, ok_reply());
const Action R503 = Action::reply(503, "<html>Service Unavailable</html>", "text/html");
const Action STALL = Action::stall();
const Action HANG_UP = Action::hang_up();

const RetryCase RETRY_CASES[] = {
    {"gateway_error_three_times", {R503, R503, R503}, 3, {0.2, 0.4}, "FileUploadHttpError", 503, nullptr,
     "远端返回 HTTP 503", 600},
    {"bad_gateway_then_success", {Action::reply(502, ""), R200}, 2, {0.2}, "ok"},
    {"too_many_requests_is_retried", {Action::reply(429, "{}"), Action::reply(429, "{}"), R200}, 3, {0.2, 0.4}, "ok"},
    {"server_errors_are_retried", {Action::reply(500, "{}"), Action::reply(504, "{}"), R200}, 3, {0.2, 0.4}, "ok"},
    {"unauthorized_is_not_retried", {Action::reply(401, R"({"code":401})")}, 1, {}, "FileUploadHttpError", 401},
    {"not_found_is_not_retried", {Action::reply(404, "{}")}, 1, {}, "FileUploadHttpError", 404},
    {"not_implemented_is_not_retried", {Action::reply(501, "{}")}, 1, {}, "FileUploadHttpError", 501},
    {"time_out_every_time", {STALL, STALL, STALL}, 3, {0.2, 0.4}, "FileUploadError", 0, "TimeoutError", nullptr, 600},
    {"time_out_then_gateway_errors", {STALL, R503, R503}, 3, {0.2, 0.4}, "FileUploadHttpError", 503, nullptr,
     "远端返回 HTTP 503", 600},
    {"gateway_errors_then_time_out", {R503, R503, STALL}, 3, {0.2, 0.4}, "FileUploadError", 0, "TimeoutError", nullptr,
     600},
    {"hang_up_every_time", {HANG_UP, HANG_UP, HANG_UP}, 3, {0.2, 0.4}, "FileUploadError", 0, "TransportError", nullptr,
     600},
    {"hang_up_then_success", {HANG_UP, R200}, 2, {0.2}, "ok"},
};

class UploadRetry : public Upload, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(UploadRetry, RetriesOnlyTransientFailures) {
  const RetryCase& c = GetParam();
  ScriptedServer server(c.script);
  const fs::path file = write_file("a.json", R"({"a":1})");
  FileUploadClient uploader = client_for(server);

  std::optional<FileUploadResult> result;
  const auto error = failure_of([&] { result.emplace(uploader.upload(file, {.purpose = "p"})); });

  EXPECT_EQ(server.requests().size(), c.requests);
  EXPECT_EQ(sleeps_, c.pauses);
  if (std::string_view(c.outcome) == "ok") {
    ASSERT_FALSE(error) << message_of(error);
    EXPECT_EQ(result->url, "https://cdn.example/f/1");
    return;
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(kind_of(error), c.outcome);
  try {
    std::rethrow_exception(error);
  } catch (const FileUploadHttpError& e) {
    EXPECT_EQ(e.status_code(), c.status);
  } catch (const FileUploadError& e) {
    ASSERT_TRUE(e.cause());
    EXPECT_EQ(kind_of(e.cause()), c.cause);
    EXPECT_NE(message_of(error).find(message_of(e.cause())), std::string::npos);
  }
  if (c.message_piece) {
    EXPECT_EQ(message_of(error), std::string("文件上传失败：") + c.message_piece + "；endpoint=" +
                                     server.url("/v1/file/upload") + "，folder=uploads，purpose=p，file=a.json，size=7，attempt=3/3");
  }
  if (c.cause) {
    EXPECT_TRUE(message_of(error).starts_with("文件上传失败：")) << message_of(error);
    EXPECT_TRUE(message_of(error).ends_with("，attempt=3/3")) << message_of(error);
  }
  const auto warnings = lines_at("warning");
  if (c.error_line_ms < 0) {
    EXPECT_TRUE(warnings.empty());
  } else {
    EXPECT_EQ(warnings, std::vector<std::string>{"[KEEPA-TRACE] file_upload_request_error purpose=p filename=a.json "
                                                 "error_type=" +
                                                 std::string(c.outcome) +
                                                 " elapsed_ms=" + std::to_string(c.error_line_ms)});
  }
  EXPECT_EQ(lines_at("info").size(), 1u) << "start line only";
}

INSTANTIATE_TEST_SUITE_P(Scripts, UploadRetry, ::testing::ValuesIn(RETRY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Upload, RefusedConnectionFailsAsTransportErrorAfterTheLastAttempt) {
  ScopedEnv retries(ENV_FILE_UPLOAD_RETRIES, "0");
  const fs::path file = write_file("a.json", "{}");
  FileUploadClient uploader =
      client({.endpoint = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/file/upload"});
  try {
    uploader.upload(file, {.purpose = "p"});
    FAIL() << "uploaded";
  } catch (const FileUploadError& e) {
    EXPECT_EQ(e.kind(), "FileUploadError");
    EXPECT_EQ(kind_of(e.cause()), "TransportError");
    EXPECT_TRUE(std::string(e.what()).ends_with("，attempt=1/1")) << e.what();
  }
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(Upload, EveryAttemptResendsTheWholeFile) {
  std::string content(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 random(7);
  for (char& c : content) c = static_cast<char>(random());
  const fs::path file = write_file("big.zip", content);
  ScriptedServer server({R503, Action::reply(502, ""), R200});
  // Megabytes on a loaded machine: the short time-out of the other tests would end them.
  timeout_ = std::chrono::seconds(20);

  EXPECT_EQ(client_for(server).upload(file, {.purpose = "p"}).url, "https://cdn.example/f/1");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    ASSERT_EQ(request.parts.size(), 4u);
    EXPECT_EQ(request.parts[3].content_type, "application/zip");
    EXPECT_TRUE(request.parts[3].data == content) << "file part of " << request.parts[3].data.size() << " bytes";
    EXPECT_EQ(request.header("Expect"), std::nullopt);
  }
}

struct ReplyCase {
  const char* name;
  Action reply;
  const char* outcome;
  const char* message;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

const ReplyCase REPLY_CASES[] = {
    {"html_forbidden_page", Action::reply(403, "<html>Forbidden</html>", "text/html"), "FileUploadHttpError",
     "远端请求失败，HTTP 403"},
    {"json_list_with_ok_status", Action::reply(200, "[1]"), "FileUploadBadJsonError", "远端返回结构不是 JSON 对象"},
    {"business_failure", Action::reply(200, R"({"code":500})"), "FileUploadBusinessError", "远端业务执行失败"},
    {"business_code_with_blank", Action::reply(200, R"({"code":" 200","msg":"参数错误"})"), "FileUploadBusinessError",
     "参数错误"},
    {"success_without_address", Action::reply(200, R"({"code":0,"data":{"id":7}})"), "FileUploadBadJsonError",
     "文件上传响应缺少下载链接"},
    {"data_after_a_nul_byte", Action::reply(200, ok_reply() + std::string("\0junk", 5)),
     "FileUploadBadJsonError", "远端返回了无法解析的 JSON"},
};

class UploadReply : public Upload, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(UploadReply, RefusedReplyEndsTheUploadWithoutErrorOrDoneLine) {
  const ReplyCase& c = GetParam();
  ScriptedServer server({c.reply});
  const fs::path file = write_file("a.json", "{}");
  const auto error = failure_of([&] { client_for(server).upload(file, {.purpose = "p"}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(kind_of(error), c.outcome);
  EXPECT_EQ(message_of(error), c.message);
  EXPECT_EQ(server.requests().size(), 1u);
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_TRUE(log_lines()[0].text.starts_with("[KEEPA-TRACE] file_upload_request_start "));
}

INSTANTIATE_TEST_SUITE_P(Replies, UploadReply, ::testing::ValuesIn(REPLY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A reply body is received up to MAX_REPLY_BYTES and no further. Past that it is refused as a
// reply the client cannot read, like any other: by its status when that says failure, never
// retried unless the status is a transient one, whose body is never read anyway.
TEST_F(Upload, AReplyBodyPastTheCapIsCutOffAndRefused) {
  constexpr std::uint64_t ENDLESS = 64 * 1024 * 1024;
  const std::string head = R"({"code":0,"data":{"url":"https://cdn.example/f/1"},"pad":")";
  const std::string at_cap = ok_reply() + std::string(MAX_REPLY_BYTES - ok_reply().size(), ' ');
  const std::string too_large =
      "远端返回的内容超过上限 " + std::to_string(MAX_REPLY_BYTES) + " 字节，已停止接收";
  struct Case {
    const char* name;
    std::vector<Action> script;
    const char* outcome;  // "ok", or the kind of the error
    std::string message;
    std::size_t requests;
  };
  const Case cases[] = {
      {"endless_success_reply", {Action::stream(200, head, ENDLESS)}, "FileUploadBadJsonError", too_large, 1},
      {"one_byte_past_the_cap", {Action::reply(200, at_cap + " ")}, "FileUploadBadJsonError", too_large, 1},
      {"exactly_at_the_cap", {Action::reply(200, at_cap)}, "ok", "", 1},
      {"endless_error_page",
       {Action::stream(404, "<html>", ENDLESS)},
       "FileUploadHttpError",
       "远端请求失败，HTTP 404",
       1},
      {"endless_gateway_page_is_retried", {Action::stream(503, "<html>", ENDLESS), R200}, "ok", "", 2},
  };
  // Megabytes on a loaded machine: only the cap may end these exchanges, never the time-out.
  timeout_ = std::chrono::seconds(20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    const fs::path file = write_file("a.json", "{}");
    const auto error = failure_of([&] { client_for(server).upload(file, {.purpose = "p"}); });
    EXPECT_EQ(server.requests().size(), c.requests);
    // The client hung up long before an endless body would have ended.
    EXPECT_LT(server.streamed_bytes(), ENDLESS);
    if (std::string_view(c.outcome) == "ok") {
      EXPECT_FALSE(error) << message_of(error);
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(kind_of(error), c.outcome);
    EXPECT_EQ(message_of(error), c.message);
  }
}

TEST_F(Upload, BlankDataUrlFallsBackToTopLevelFileUrl) {
  ScriptedServer server({Action::reply(200, R"({"data":{"url":"  "},"fileUrl":" https://cdn.example/f/2 "})")});
  const fs::path file = write_file("a.json", "{}");
  EXPECT_EQ(client_for(server).upload(file, {.purpose = "p"}).url, "https://cdn.example/f/2");
}

TEST_F(Upload, DirectoryFailsOnItsOnlyAttemptWithAnErrorLine) {
  ScriptedServer server({R200});
  fs::create_directory(dir_ / "folder.json");
  try {
    client_for(server).upload(dir_ / "folder.json", {.purpose = "p"});
    FAIL() << "uploaded";
  } catch (const OsError& e) {
    EXPECT_NE(std::string(e.what()).find("Is a directory"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(sleeps_.empty());
  ASSERT_EQ(log_lines().size(), 2u);
  EXPECT_EQ(log_lines()[1].text,
            "[KEEPA-TRACE] file_upload_request_error purpose=p filename=folder.json error_type=OsError elapsed_ms=0");
}

TEST_F(Upload, MissingFileFailsBeforeAuthenticationAndRequest) {
  ScriptedServer server({R200});
  const std::size_t header_calls = host::mcp_request_header_calls();
  const fs::path missing = dir_ / "nope.json";
  try {
    client_for(server, {.session_id = "sess-1"}).upload(missing, {.purpose = "p"});
    FAIL() << "uploaded";
  } catch (const FileUploadError& e) {
    EXPECT_EQ(e.kind(), "FileUploadError");
    EXPECT_EQ(e.what(), "上传文件不存在：" + missing.string());
  }
  EXPECT_EQ(host::mcp_request_header_calls(), header_calls);
  EXPECT_TRUE(auth_->token_calls.empty());
  EXPECT_TRUE(auth_->request_auth_calls.empty());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(Upload, EmptyEndpointFailsBeforeAnythingElse) {
  FileUploadClient uploader = client();
  uploader.endpoint.clear();
  try {
    uploader.upload(dir_ / "nope.json", {.purpose = "p"});
    FAIL() << "uploaded";
  } catch (const FileUploadError& e) {
    EXPECT_STREQ(e.what(), "缺少 TESSARO_FILE_UPLOAD_ENDPOINT");
  }
}

TEST_F(Upload, ErrorsOutsideTheExchangeAreNotRetried) {
  ScriptedServer server({R200});
  const fs::path file = write_file("a.json", "{}");
  // Metadata that cannot be written as JSON fails the first attempt before anything is sent.
  const auto error = failure_of(
      [&] { client_for(server).upload(file, {.purpose = "p", .metadata = {{"note", std::string("\xff")}}}); });
  EXPECT_EQ(kind_of(error), "ValueError");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(lines_at("warning"), std::vector<std::string>{"[KEEPA-TRACE] file_upload_request_error purpose=p "
                                                          "filename=a.json error_type=ValueError elapsed_ms=0"});
}

TEST_F(Upload, BadArgumentsAreRefusedBeforeAnythingIsSent) {
  ScriptedServer server({R200});
  const fs::path file = write_file("a.json", "{}");
  const std::pair<UploadOptions, const char*> cases[] = {
      {{.purpose = "p", .metadata = Json::array({1})}, "TypeError"},
      {{.purpose = "p\xc3"}, "FileUploadError"},
      {{.purpose = "p", .filename = "\xfe.json"}, "FileUploadError"},
  };
  for (const auto& [options, kind] : cases) {
    EXPECT_EQ(kind_of(failure_of([&] { client_for(server).upload(file, options); })), kind);
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(Upload, AuthenticationFailurePassesUpUnchanged) {
  ScriptedServer server({R200});
  const fs::path file = write_file("a.json", "{}");
  auth_->failure = "会话服务不可用";
  try {
    client_for(server, {.session_id = "sess-1"}).upload(file, {.purpose = "p"});
    FAIL() << "uploaded";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "会话服务不可用");
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(Upload, AuthClientRemovedAfterConstructionIsAnErrorOnlyWhenNeeded) {
  ScriptedServer server({R200});
  const fs::path file = write_file("a.json", "{}");
  FileUploadClient uploader = client_for(server, {.session_id = "sess-1"});
  uploader.auth_client.reset();
  EXPECT_THROW(uploader.upload(file, {.purpose = "p"}), TypeError);
  uploader.jwt = "jwt-1";  // the session service is not needed then
  EXPECT_EQ(uploader.upload(file, {.purpose = "p"}).url, "https://cdn.example/f/1");
}

TEST_F(Upload, DefaultRuntimeWaitsForRealAndLogsTheDefaultTimeOut) {
  ScriptedServer server({Action::reply(502, ""), R200});
  const fs::path file = write_file("a.json", "{}");
  host::VANTO_URL = server.url();
  FileUploadClient uploader({.auth_client = auth_});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(uploader.upload(file, {.purpose = "p"}).url, "https://cdn.example/f/1");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  ASSERT_FALSE(lines_at("info").empty());
  EXPECT_TRUE(lines_at("info")[0].ends_with(" attempts=3 timeout_seconds=60")) << lines_at("info")[0];
}

struct AuthCase {
  const char* name;
  std::optional<std::string> jwt;
  std::optional<std::string> session_id;
  host::ReceivedHeaders mcp_headers;
  Headers backend_headers;
  Headers backend_cookies;
  // Every header sent beyond the transfer's own, Cookie included.
  Headers sent;
  std::size_t token_calls;
  std::size_t request_auth_calls;
};

void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

const AuthCase AUTH_CASES[] = {
    {"session_and_jwt", "jwt-1", "sess-1", {}, {}, {},
     {{"Authorization", "Bearer jwt-1"}, {"Cookie", "kestrelUserToken=sess-1"}}, 0, 0},
    {"session_only", std::nullopt, "sess-1", {}, {}, {},
     {{"Authorization", "Bearer tok-of-sess-1"}, {"Cookie", "kestrelUserToken=sess-1"}}, 1, 0},
    {"session_with_request_headers", "jwt-1", "sess-1", {{"x-trace-id", "t-1"}}, {}, {},
     {{"Authorization", "Bearer jwt-1"}, {"X-Trace-Id", "t-1"}, {"Cookie", "kestrelUserToken=sess-1"}}, 0, 0},
    {"request_authorization_replaces_jwt", "jwt-1", "", {{"authorization", "Bearer from-mcp"}}, {}, {},
     {{"Authorization", "Bearer from-mcp"}}, 0, 0},
    {"mcp_api_key", std::nullopt, std::nullopt, {{"x-mcp-api-key", "key-1"}, {"x-trace-id", "t-1"}},
     {{"Authorization", "Bearer backend"}}, {{"kestrelUserToken", "backend-sess"}},
     {{"X-MCP-API-Key", "key-1"}, {"X-Trace-Id", "t-1"}}, 0, 0},
    {"empty_mcp_api_key_falls_to_backend", "", std::nullopt, {{"X-MCP-API-Key", ""}},
     {{"Authorization", "Bearer backend"}}, {{"kestrelUserToken", "backend-sess"}},
     {{"Authorization", "Bearer backend"}, {"X-MCP-API-Key", ""}, {"Cookie", "kestrelUserToken=backend-sess"}}, 0, 1},
    {"backend_only", std::nullopt, std::nullopt, {}, {{"Authorization", "Bearer backend"}}, {},
     {{"Authorization", "Bearer backend"}}, 0, 1},
    {"backend_gives_nothing", std::nullopt, std::nullopt, {}, {}, {}, {}, 0, 1},
};

class UploadAuth : public Upload, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(UploadAuth, SendsExactlyTheModesHeadersAndCookie) {
  const AuthCase& c = GetParam();
  ScriptedServer server({R200});
  const fs::path file = write_file("a.json", "{}");
  auth_->session_tokens = {{"sess-1", "tok-of-sess-1"}};
  auth_->request_headers = c.backend_headers;
  auth_->request_cookies = c.backend_cookies;
  host::McpRequestScope request(c.mcp_headers);

  client_for(server, {.jwt = c.jwt, .session_id = c.session_id}).upload(file, {.purpose = "p"});

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(sent_headers(requests[0]), c.sent);
  EXPECT_EQ(auth_->token_calls.size(), c.token_calls);
  if (c.token_calls) {
    EXPECT_EQ(auth_->token_calls[0], (std::pair<std::string, std::string>{"sess-1", "vanto"}));
  }
  EXPECT_EQ(auth_->request_auth_calls, std::vector<std::string>(c.request_auth_calls, "vanto"));
}

INSTANTIATE_TEST_SUITE_P(Modes, UploadAuth, ::testing::ValuesIn(AUTH_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  std::optional<std::string> jwt;
  std::optional<std::string> session_id;
  host::ReceivedHeaders mcp_headers;
  Headers backend_cookies;
  // What must appear neither on the wire nor in any message.
  const char* injected;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

const RefusedCase REFUSED_CASES[] = {
    {"session_id_with_line_break", "jwt-1", "sess\r\nX-Injected: 1", {}, {}, "X-Injected"},
    {"jwt_with_line_feed", "jwt\nX-Injected: 1", std::nullopt, {}, {}, "X-Injected"},
    {"session_token_with_carriage_return", std::nullopt, "sess-cr", {}, {}, "X-Injected"},
    {"forwarded_value_with_line_feed", std::nullopt, std::nullopt, {{"x-mcp-api-key", "key\nX-Injected: 1"}}, {},
     "X-Injected"},
    {"forwarded_name_that_is_no_token", std::nullopt, std::nullopt,
     {{"x-mcp-api-key", "key-1"}, {"x-a: b\r\nX-Injected", "1"}}, {}, "X-Injected"},
    {"backend_cookie_with_nul", std::nullopt, std::nullopt, {}, {{"kestrelUserToken", std::string("ab\0X-Injected", 13)}},
     "X-Injected"},
    // A cookie value is made of RFC 6265 cookie-octets only: anything else would end the value
    // early, add a cookie of its own or read differently from server to server.
    {"session_id_with_semicolon", "jwt-1", "SECRETSID; role=admin", {}, {}, "SECRETSID"},
    {"session_id_with_comma", "jwt-1", "SECRETSID,role=admin", {}, {}, "SECRETSID"},
    {"session_id_with_space", "jwt-1", "SECRETSID role", {}, {}, "SECRETSID"},
    {"session_id_with_tab", "jwt-1", "SECRETSID\trole", {}, {}, "SECRETSID"},
    {"session_id_with_double_quote", "jwt-1", "\"SECRETSID\"", {}, {}, "SECRETSID"},
    {"session_id_with_backslash", "jwt-1", "SECRETSID\\role", {}, {}, "SECRETSID"},
    {"session_id_with_control", "jwt-1", "SECRETSID\x7f", {}, {}, "SECRETSID"},
    {"session_id_not_ascii", "jwt-1", "SECRETSID\xc3\xa9", {}, {}, "SECRETSID"},
    {"backend_cookie_with_semicolon", std::nullopt, std::nullopt, {}, {{"kestrelUserToken", "SECRETSID; role=admin"}},
     "SECRETSID"},
};

class UploadRefused : public Upload, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(UploadRefused, HeaderOrCookieThatWouldInjectIsNeverSent) {
  const RefusedCase& c = GetParam();
  ScriptedServer server({R200});
  const fs::path file = write_file("a.json", "{}");
  auth_->session_tokens = {{"sess-cr", "tok\rX-Injected: 1"}};
  auth_->request_cookies = c.backend_cookies;
  host::McpRequestScope request(c.mcp_headers);

  const auto error = failure_of(
      [&] { client_for(server, {.jwt = c.jwt, .session_id = c.session_id}).upload(file, {.purpose = "p"}); });

  ASSERT_TRUE(error);
  EXPECT_EQ(kind_of(error), "FileUploadError");
  EXPECT_EQ(message_of(error).find(c.injected), std::string::npos) << message_of(error);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(log_lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Values, UploadRefused, ::testing::ValuesIn(REFUSED_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Upload, CookieValuesOfEveryCookieOctetAreSentAsTheyAre) {
  // Every printable ASCII character but blank, '"', ',', ';' and '\\'.
  std::string value;
  for (char c = '!'; c <= '~'; ++c) {
    if (std::string_view("\",;\\").find(c) == std::string_view::npos) value += c;
  }
  ScriptedServer server({R200});
  const fs::path file = write_file("a.json", "{}");
  client_for(server, {.jwt = "jwt-1", .session_id = value}).upload(file, {.purpose = "p"});
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Cookie"), "kestrelUserToken=" + value);
}

TEST_F(Upload, ForwardedFramingHeadersAreNotForwarded) {
  ScriptedServer server({R200});
  const fs::path file = write_file("a.json", R"({"a":1})");
  host::McpRequestScope request(host::ReceivedHeaders{{"x-mcp-api-key", "key-1"},
                                 {"content-type", "text/plain"},
                                 {"Content-Length", "3"},
                                 {"host", "elsewhere.example"},
                                 {"transfer-encoding", "chunked"},
                                 {"expect", "100-continue"}});
  client_for(server).upload(file, {.purpose = "p"});

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Request& r = requests[0];
  EXPECT_EQ(sent_headers(r), (Headers{{"X-MCP-API-Key", "key-1"}}));
  EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_TRUE(r.header("Content-Type").value_or("").starts_with("multipart/form-data; boundary="));
  ASSERT_EQ(r.parts.size(), 4u);
  EXPECT_EQ(r.parts[3].data, R"({"a":1})");
}

TEST_F(Upload, SecretsAppearInNoLineAndNoMessage) {
  ScriptedServer server({R503, R503, R503});
  const fs::path file = write_file("a.json", "{}");
  host::McpRequestScope request(host::ReceivedHeaders{{"x-mcp-api-key", "mcp-secret-key"}});
  const auto error = failure_of([&] {
    client_for(server, {.endpoint = "http://robot:url-secret@127.0.0.1:" + std::to_string(server.port()) +
                                    "/v1/file/upload?sig=query-secret",
                        .jwt = "jwt-secret",
                        .session_id = "session-secret"})
        .upload(file, {.purpose = "p"});
  });
  ASSERT_TRUE(error);
  // Everything was sent as configured; only what is shown is cleaned.
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[0].target, "/v1/file/upload?sig=query-secret");
  EXPECT_EQ(server.requests()[0].header("Cookie"), "kestrelUserToken=session-secret");

  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    const std::string shown = everything_shown(&e);
    for (const char* secret : {"robot", "url-secret", "query-secret", "mcp-secret-key", "jwt-secret", "session-secret"}) {
      EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in:\n" << shown;
    }
    EXPECT_NE(shown.find("endpoint=http://127.0.0.1:" + std::to_string(server.port()) + "/v1/file/upload，"),
              std::string::npos)
        << shown;
  }
}

}  // namespace
}  // namespace tessaro::blobcourier::testing
