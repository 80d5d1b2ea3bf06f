#include <gtest/gtest.h>

#include "feedferry/handshake.hpp"
#include "feedferry/listen_address.hpp"
#include "feedferry/target.hpp"

namespace ferry::test {
namespace {

using namespace feedferry;

UpgradeHeaders good() {
  UpgradeHeaders h;
  h.method = "GET";
  h.connection = "Upgrade";
  h.upgrade = "websocket";
  h.version = "13";
  h.host = "example.com:8080";
  h.key = "dGhlIHNhbXBsZSBub25jZQ==";
  return h;
}

// Each case breaks one or more checks; the first check in order decides the answer.
TEST(Handshake, ChecksInOrder) {
  const Refusal bad{400, "Bad Request"}, method{405, "Method Not Allowed"}, forbidden{403, "Forbidden"};
  struct Case {
    const char* name;
    void (*change)(UpgradeHeaders&);
    std::optional<Refusal> want;
  } cases[] = {
      {"accepted", [](UpgradeHeaders&) {}, std::nullopt},
      {"token lists, any case", [](UpgradeHeaders& h) { h.connection = "keep-alive, UPGRADE"; h.upgrade = "h2c ,WebSocket"; h.version = "8, 13"; }, std::nullopt},
      {"same origin ignoring case", [](UpgradeHeaders& h) { h.origin = "http://EXAMPLE.com:8080"; }, std::nullopt},
      {"no upgrade token", [](UpgradeHeaders& h) { h.connection = "keep-alive"; h.method = "POST"; }, bad},
      {"token must be whole", [](UpgradeHeaders& h) { h.connection = "upgraded"; }, bad},
      {"no websocket token", [](UpgradeHeaders& h) { h.upgrade = ""; h.method = "POST"; }, bad},
      {"method before version", [](UpgradeHeaders& h) { h.method = "POST"; h.version = "12"; }, method},
      {"version before origin", [](UpgradeHeaders& h) { h.version = "12"; h.origin = "http://other"; }, bad},
      {"origin before key", [](UpgradeHeaders& h) { h.origin = "http://other:8080"; h.key = ""; }, forbidden},
      {"origin port counts", [](UpgradeHeaders& h) { h.origin = "http://example.com"; }, forbidden},
      {"null origin", [](UpgradeHeaders& h) { h.origin = "null"; }, forbidden},
      {"empty origin", [](UpgradeHeaders& h) { h.origin = ""; }, forbidden},
      {"missing key", [](UpgradeHeaders& h) { h.key = ""; }, bad},
      {"key of 15 bytes", [](UpgradeHeaders& h) { h.key = "dGhlIHNhbXBsZSBub25j"; }, bad},
      {"key not base64", [](UpgradeHeaders& h) { h.key = "dGhlIHNhbXBsZSBub25j!!=="; }, bad},
  };
  for (const auto& c : cases) {
    UpgradeHeaders h = good();
    c.change(h);
    EXPECT_EQ(CheckUpgrade(h), c.want) << c.name;
  }
}

TEST(Handshake, OriginHostForms) {
  EXPECT_TRUE(SameOrigin("https://user@example.com:8080/page?x#y", "example.com:8080"));
  EXPECT_TRUE(SameOrigin("http://[::1]:9000", "[::1]:9000"));
  EXPECT_FALSE(SameOrigin("http://example.com:8080\x01", "example.com:8080"));
  EXPECT_FALSE(SameOrigin("example.com:8080", "example.com:8080"));  // no authority: no host
  EXPECT_TRUE(SameOrigin(std::nullopt, "anything"));
}

TEST(Target, PathAndQuery) {
  struct Case {
    const char* in;
    std::optional<std::string> path;
    std::string query;
  } cases[] = {
      {"/", "/", ""},
      {"/ws?lastMod=1f&x=2", "/ws", "lastMod=1f&x=2"},
      {"/%77s", "/ws", ""},
      {"/ws/", "/ws/", ""},
      {"http://host:1/ws?lastMod=0", "/ws", "lastMod=0"},
      {"http://host:1", "/", ""},
      {"/a%zz", std::nullopt, ""},
      {"*", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto t = ParseTarget(c.in);
    ASSERT_EQ(t.has_value(), c.path.has_value()) << c.in;
    if (!t) continue;
    EXPECT_EQ(t->path, *c.path) << c.in;
    EXPECT_EQ(t->rawQuery, c.query) << c.in;
  }
}

TEST(Target, QueryValue) {
  EXPECT_EQ(QueryValue("lastMod=1f", "lastMod"), "1f");
  EXPECT_EQ(QueryValue("a=1&lastMod=%2D1f&lastMod=2", "lastMod"), "-1f");
  EXPECT_EQ(QueryValue("lastMod=%zz&lastMod=3", "lastMod"), "3");  // broken pair skipped
  EXPECT_EQ(QueryValue("lastMod", "lastMod"), "");
  EXPECT_EQ(QueryValue("lastmod=1", "lastMod"), std::nullopt);
  EXPECT_EQ(QueryValue("", "lastMod"), std::nullopt);
}

TEST(ListenAddress, Forms) {
  auto ok = [](std::string_view addr) { return std::get<ListenAddress>(ParseListenAddress(addr)); };
  auto err = [](std::string_view addr) { return std::get<std::string>(ParseListenAddress(addr)); };
  EXPECT_EQ(ok(":8080").host, "");
  EXPECT_EQ(ok(":8080").port, 8080);
  EXPECT_EQ(ok("127.0.0.1:0").host, "127.0.0.1");
  EXPECT_EQ(ok("[::1]:65535").host, "::1");
  EXPECT_EQ(ok("[::1]:65535").port, 65535);
  EXPECT_EQ(ok("localhost:").port, 0);
  EXPECT_EQ(ok(":http").port, 80);
  EXPECT_EQ(err("8080"), "listen tcp: address 8080: missing port in address");
  EXPECT_EQ(err(":65536"), "listen tcp: address :65536: invalid port");
  EXPECT_EQ(err("::1:80"), "listen tcp: address ::1:80: too many colons in address");
  EXPECT_EQ(err("[::1:80"), "listen tcp: address [::1:80: missing ']' in address");
  EXPECT_EQ(err(":nosuchservice"), "listen tcp: lookup tcp/nosuchservice: unknown port");
}

}  // namespace
}  // namespace ferry::test
