// The reply checks, the download address, the error kinds and the MIME guess.

#include "tessaro/common/errors.h"
#include "tessaro/common/http.h"
#include "tessaro/shared/blobcourier/blobcourier.h"
#include "tessaro/shared/blobcourier/blobcourier_internal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tessaro::blobcourier {
namespace {

using detail::_extract_upload_url;
using detail::_parse_upload_response;

struct ReplyCase {
  const char* name;
  long status;
  std::string body;
  // "ok" or the kind of the error raised.
  const char* outcome;
  std::string message = {};
  std::optional<int> status_code = std::nullopt;
  Json business_code = nullptr;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

const ReplyCase REPLY_CASES[] = {
    {"code_0", 200, R"({"code":0,"data":{"url":"https://x/1"}})", "ok"},
    {"code_text_200", 200, R"({"code":"200"})", "ok"},
    {"code_text_0", 200, R"({"code":"0"})", "ok"},
    {"code_text_201", 200, R"({"code":"201"})", "ok"},
    {"code_float_201", 200, R"({"code":201.0})", "ok"},
    {"code_false", 200, R"({"code":false})", "ok"},
    {"code_null", 200, R"({"code":null})", "ok"},
    {"no_code", 201, R"({"url":"u"})", "ok"},
    {"redirect_status_is_judged_by_code", 302, R"({"code":0})", "ok"},
    {"code_text_with_blank", 200, R"({"code":" 200"})", "FileUploadBusinessError", "远端业务执行失败", std::nullopt,
     " 200"},
    {"code_500_without_text", 200, R"({"code":500})", "FileUploadBusinessError", "远端业务执行失败", std::nullopt, 500},
    {"code_500_with_text", 200, R"({"code":500,"msg":"额度不足"})", "FileUploadBusinessError", "额度不足", std::nullopt,
     500},
    {"code_true_is_1", 200, R"({"code":true})", "FileUploadBusinessError", "远端业务执行失败", std::nullopt, true},
    {"code_fraction", 200, R"({"code":200.5})", "FileUploadBusinessError", "远端业务执行失败", std::nullopt, 200.5},
    {"code_word", 200, R"({"code":"ok"})", "FileUploadBusinessError", "远端业务执行失败", std::nullopt, "ok"},
    {"code_list", 200, R"({"code":[0]})", "FileUploadBusinessError", "远端业务执行失败", std::nullopt, Json::array({0})},
    {"status_404_code_0", 404, R"({"code":0})", "FileUploadHttpError", "远端请求失败，HTTP 404", 404},
    {"status_401_with_text", 401, R"({"code":0,"message":"token expired"})", "FileUploadHttpError", "token expired",
     401},
    {"status_500_blank_text", 500, R"({"message":"  "})", "FileUploadHttpError", "远端请求失败，HTTP 500", 500},
    {"html_error_page", 403, "<html><body>Forbidden</body></html>", "FileUploadHttpError", "远端请求失败，HTTP 403",
     403},
    {"json_list_error", 502, "[1,2]", "FileUploadHttpError", "远端请求失败，HTTP 502", 502},
    {"html_with_200", 200, "<html></html>", "FileUploadBadJsonError", "远端返回了无法解析的 JSON"},
    {"empty_body", 200, "", "FileUploadBadJsonError", "远端返回了无法解析的 JSON"},
    {"number_overflow", 200, "1e400", "FileUploadBadJsonError", "远端返回了无法解析的 JSON"},
    {"invalid_utf8", 200, "{\"url\":\"\xff\"}", "FileUploadBadJsonError", "远端返回了无法解析的 JSON"},
    {"nested_too_deep", 200, std::string(600, '[') + std::string(600, ']'), "FileUploadBadJsonError",
     "远端返回了无法解析的 JSON"},
    {"json_list_with_200", 200, "[]", "FileUploadBadJsonError", "远端返回结构不是 JSON 对象"},
    {"json_text_with_200", 200, R"("ok")", "FileUploadBadJsonError", "远端返回结构不是 JSON 对象"},
};

class ReplyCheck : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyCheck, JudgesStatusBodyAndCode) {
  const ReplyCase& c = GetParam();
  const http::Response response{c.status, c.body};
  if (std::string_view(c.outcome) == "ok") {
    EXPECT_EQ(_parse_upload_response(response), parse_json(c.body));
    return;
  }
  try {
    _parse_upload_response(response);
    FAIL() << "accepted";
  } catch (const FileUploadError& e) {
    EXPECT_EQ(e.kind(), c.outcome);
    EXPECT_EQ(e.what(), c.message);
    if (const auto* http_error = dynamic_cast<const FileUploadHttpError*>(&e)) {
      EXPECT_EQ(http_error->code(), "FILE_UPLOAD_HTTP_ERROR");
      EXPECT_EQ(std::optional<int>(http_error->status_code()), c.status_code);
    } else if (const auto* business = dynamic_cast<const FileUploadBusinessError*>(&e)) {
      EXPECT_EQ(business->code(), "FILE_UPLOAD_BUSINESS_ERROR");
      EXPECT_EQ(business->business_code(), c.business_code);
    } else {
      EXPECT_EQ(e.code(), "FILE_UPLOAD_BAD_JSON");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplyCheck, ::testing::ValuesIn(REPLY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReplyCheck, UnreadableBodyKeepsTheParseFailureAsCause) {
  try {
    _parse_upload_response({200, "{oops"});
    FAIL() << "accepted";
  } catch (const FileUploadBadJsonError& e) {
    ASSERT_TRUE(e.cause());
    EXPECT_THROW(std::rethrow_exception(e.cause()), ValueError);
  }
}

TEST(UploadErrors, KindsCodesAndBases) {
  const FileUploadHttpError http_error(413, "too large");
  const FileUploadBusinessError business(Json("E1"), "bad");
  const FileUploadBadJsonError bad_json("broken");
  const FileUploadError plain("plain");
  const std::pair<const FileUploadError*, std::string_view> cases[] = {
      {&http_error, "FILE_UPLOAD_HTTP_ERROR"},
      {&business, "FILE_UPLOAD_BUSINESS_ERROR"},
      {&bad_json, "FILE_UPLOAD_BAD_JSON"},
      {&plain, "FILE_UPLOAD_ERROR"},
  };
  for (const auto& [error, code] : cases) {
    EXPECT_EQ(error->code(), code);
    // Everything the host catches as a remote or coded error.
    EXPECT_NE(dynamic_cast<const host::RemoteError*>(error), nullptr);
    EXPECT_NE(dynamic_cast<const CodedError*>(error), nullptr);
  }
  EXPECT_EQ(http_error.status_code(), 413);
  EXPECT_STREQ(http_error.what(), "too large");
  EXPECT_EQ(business.business_code(), "E1");
}

TEST(UploadResult, ComparesByValue) {
  const FileUploadResult a{.url = "https://x/1", .raw = {{"code", 0}}};
  EXPECT_EQ(a, (FileUploadResult{.url = "https://x/1", .raw = {{"code", 0}}}));
  EXPECT_NE(a, (FileUploadResult{.url = "https://x/2", .raw = {{"code", 0}}}));
  EXPECT_NE(a, (FileUploadResult{.url = "https://x/1", .raw = {{"code", 1}}}));
}

struct UrlCase {
  const char* name;
  const char* payload;
  std::optional<std::string> url;
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }

const UrlCase URL_CASES[] = {
    {"data_url", R"({"data":{"url":"https://x/1"}})", "https://x/1"},
    {"blank_data_url_then_top_file_url", R"({"data":{"url":"   "},"fileUrl":" https://x/2 "})", "https://x/2"},
    {"data_text_is_skipped", R"({"data":"https://no","url":"https://x/3"})", "https://x/3"},
    {"number_is_no_address", R"({"url":42})", std::nullopt},
    {"data_keys_before_top_keys", R"({"url":"https://top","data":{"downloadUrl":"https://data"}})", "https://data"},
    {"key_order_within_a_source", R"({"fileUrl":"https://b","download_url":"https://a"})", "https://a"},
    {"file_url_key", R"({"data":{"file_url":"https://c"}})", "https://c"},
    {"data_list_is_skipped", R"({"data":[{"url":"https://no"}]})", std::nullopt},
    {"nothing", R"({})", std::nullopt},
};

class ExtractUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ExtractUrl, FindsTheFirstNonBlankAddress) {
  EXPECT_EQ(_extract_upload_url(parse_json(GetParam().payload)), GetParam().url);
}

INSTANTIATE_TEST_SUITE_P(Payloads, ExtractUrl, ::testing::ValuesIn(URL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExtractUrl, RefusesAPayloadThatIsNoRecord) {
  try {
    _extract_upload_url(Json::array());
    FAIL() << "accepted";
  } catch (const TypeError& e) {
    EXPECT_NE(std::string(e.what()).find("payload"), std::string::npos);
  }
}

TEST(MimeType, GuessesByExtension) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"result.json", "application/json"},
      {"rows.csv", "text/csv"},
      {"REPORT.XLSX", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"old.xls", "application/vnd.ms-excel"},
      {"notes.txt", "text/plain"},
      {"bundle.zip", "application/zip"},
      {"chart.png", "image/png"},
      {"a.b.pdf", "application/pdf"},
      {"Makefile", std::nullopt},
      {".json", std::nullopt},
      {"trailing.", std::nullopt},
      {"archive.tar.gz", std::nullopt},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(detail::guess_mime_type(name), type) << name;
}

}  // namespace
}  // namespace tessaro::blobcourier
