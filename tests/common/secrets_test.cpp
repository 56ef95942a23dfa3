// Masking of credentials in foreign error messages: each form a host or a driver writes them
// in, in any letter case, masked whole, with the text around it kept.

#include "tessaro/common/secrets.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaro {
namespace {

TEST(MaskSecrets, EveryFormIsMaskedWholeAndTheRestKept) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      // Assignments, in any letter case, up to a blank or a separator.
      {"password=hunter2 next", "password=*** next"},
      {"PASSWORD=hunter2", "PASSWORD=***"},
      {"Uid=sa;Pwd=hunter2;Server=db", "Uid=sa;Pwd=***;Server=db"},
      {"passwd = hunter2&user=bob", "passwd = ***&user=bob"},
      {"token=abc&x=1", "token=***&x=1"},
      {"access_token=abc, refresh_token=def", "access_token=***, refresh_token=***"},
      {"kestrelUserToken=abc", "kestrelUserToken=***"},
      {"JWT=eyJhbGc.eyJzdWI.c2ln rejected", "JWT=*** rejected"},
      {"api_key=k1 apikey=k2 Api-Key=k3", "api_key=*** apikey=*** Api-Key=***"},
      {"client_secret=s3cr3t;Server=db", "client_secret=***;Server=db"},
      {"SECRET=s3cr3t", "SECRET=***"},
      // A colon, as in headers, logs and JSON.
      {"Password: hunter2, user=bob", "Password: ***, user=bob"},
      {"X-MCP-API-Key: k-123 sent", "X-MCP-API-Key: *** sent"},
      {R"({"password": "x", "user": "bob"})", R"({"password": "***", "user": "bob"})"},
      {R"({'Password': 'x y', 'user': 'bob'})", R"({'Password': '***', 'user': 'bob'})"},
      // Quoted values are masked whole, blanks and escaped quotes included.
      {R"(password="quoted SECRET" end)", R"(password="***" end)"},
      {R"(password='quoted SECRET' end)", R"(password='***' end)"},
      {R"(token="a \" b" end)", R"(token="***" end)"},
      {R"(body={\"password\": \"two words\"} sent)", R"(body={\"password\": \"***\"} sent)"},
      {R"(password="never closed SECRET)", R"(password="***")"},
      // Cookies run to the end of the line: every pair in them may be a session.
      {"Cookie: session=abc123; theme=dark\nnext line", "Cookie: ***\nnext line"},
      {"set-cookie: sid=abc; Path=/", "set-cookie: ***"},
      {R"(headers={'Cookie': 'kestrelUserToken=abc; x=1', 'Host': 'h'})",
       R"(headers={'Cookie': '***', 'Host': 'h'})"},
      // Authorisation schemes and bearer tokens.
      {"Authorization: Bearer abc.def-ghi now", "Authorization: Bearer *** now"},
      {"authorization=Basic dXNlcjpwYXNz", "authorization=Basic ***"},
      {"Authorization: opaque-credential", "Authorization: ***"},
      {R"({"Authorization": "Bearer abc"})", R"({"Authorization": "***"})"},
      {"sent bearer abc.def", "sent bearer ***"},
      // URL user information, up to the last "@" before the host.
      {"mysql://user:SECRET@db.internal:3306/app", "mysql://***@db.internal:3306/app"},
      {"postgres://u:p@ss@h/db?sslmode=require", "postgres://***@h/db?sslmode=require"},
      {"see https://api.example.com/x?token=abc&b=2", "see https://api.example.com/x?token=***&b=2"},
      // Several in one message.
      {"user=a password=b token=c", "user=a password=*** token=***"},
      // Words that only begin like a key, and texts without credentials, stay as they are.
      {"reserve_tokens=5 left", "reserve_tokens=5 left"},
      {"passwordless login failed", "passwordless login failed"},
      {"连接失败：timeout after 5s", "连接失败：timeout after 5s"},
      {"", ""},
      // Bytes that are not UTF-8 are shown as U+FFFD.
      {"bad \xff byte, password=\xfe\xfd", "bad \xEF\xBF\xBD byte, password=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace tessaro
