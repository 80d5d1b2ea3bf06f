#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frame/sentry.hpp"
#include "loopback_http.hpp"
#include "frame/version.hpp"

// This test program links its own DSN in place of the one chosen at build time, so that
// SentryInit can be pointed at a responder with a free port.
namespace ferry::sentry {
std::string testDsn;
std::string BuiltInDsn() { return testDsn; }
}  // namespace ferry::sentry

namespace ferry::test {
namespace {

using namespace ferry::sentry;

using json = nlohmann::json;
using test::HttpReply;
using test::HttpRequest;
using test::LoopbackHttp;
using namespace std::chrono_literals;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

HttpReply accept(const HttpRequest&) { return {200, R"({"id":"x"})"}; }
HttpReply hang(const HttpRequest&) { return {0, "", true}; }

std::string dsnFor(const LoopbackHttp& server, const std::string& path = "/42") {
  return "http://" + std::string(kKey) + "@127.0.0.1:" + std::to_string(server.Port()) + path;
}

// The event of the one upload, after checking the envelope around it.
json eventOf(const HttpRequest& upload) {
  test::ParsedEnvelope env = test::SplitEnvelope(upload.body);
  json header = json::parse(env.header);
  json item = json::parse(env.itemHeader);
  EXPECT_EQ(item["type"], "event");
  EXPECT_EQ(item["length"], env.event.size());
  json event = json::parse(env.event);
  EXPECT_EQ(header["event_id"], event["event_id"]);
  EXPECT_TRUE(header.contains("sent_at"));
  EXPECT_THAT(header.dump(), ::testing::Not(::testing::HasSubstr(kKey)));
  return event;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SentryDsn, ParsesProjectKeys) {
  struct Case {
    const char* dsn;
    const char* url;
  } cases[] = {
      {"https://KEY@o1.ingest.example.net/4507", "https://o1.ingest.example.net/api/4507/envelope/"},
      {"HTTP://KEY:secret@127.0.0.1:9000/7", "http://127.0.0.1:9000/api/7/envelope/"},
      {"https://KEY@host.example/prefix/deep/12/", "https://host.example/prefix/deep/api/12/envelope/"},
      {"http://KEY@[::1]:8080/3", "http://[::1]:8080/api/3/envelope/"},
  };
  for (const Case& c : cases) {
    Result<Dsn> dsn = ParseDsn(c.dsn);
    ASSERT_TRUE(dsn) << c.dsn << ": " << dsn.error();
    EXPECT_EQ(dsn->EnvelopeUrl(), c.url) << c.dsn;
    EXPECT_EQ(dsn->publicKey, "KEY");
    EXPECT_THAT(dsn->AuthHeader(), ::testing::StartsWith("Sentry sentry_version=7, "));
    EXPECT_THAT(dsn->AuthHeader(), ::testing::EndsWith(", sentry_key=KEY"));
  }
}

TEST(SentryDsn, RejectsMalformedWithoutQuotingTheKey) {
  const std::string key = kKey;
  for (const std::string& dsn : std::vector<std::string>{key + "@host/1", "ftp://" + key + "@host/1", "https://host/1", "https://:x@host/1",
                          "https://" + key + "@/1", "https://" + key + "@host:99999/1",
                          "https://" + key + "@host:8x/1", "https://" + key + "@host", "https://" + key + "@host/abc",
                          "https://" + key + "@[::1/1",
                          // The upload address could not be requested: found by the DSN fuzz target.
                          "https://" + key + "@host/p\fx/1", "https://" + key + "@ho st/1", " https://" + key + "@host/1"}) {
    Result<Dsn> parsed = ParseDsn(dsn);
    ASSERT_FALSE(parsed) << dsn;
    EXPECT_THAT(parsed.error(), ::testing::StartsWith("invalid DSN: ")) << dsn;
    EXPECT_THAT(parsed.error(), ::testing::Not(::testing::HasSubstr(key))) << dsn;
  }
}

TEST(SentryClient, UploadsOneEnvelopeWithEveryField) {
  LoopbackHttp server(accept);
  ClientOptions options;
  options.dsn = dsnFor(server, "/sub/42");
  options.release = kRelease;
  options.environment = "development";
  auto client = Client::New(options).value();
  ASSERT_TRUE(client->Enabled());
  client->SetScope({"m0123456789", {{"app", "hidferry"}, {"sessionid", "s-9"}}});
  // Error texts come from peers and may hold any bytes; the event must stay valid JSON.
  std::string id = client->CaptureError("error", "dial failed \"x\" \xff");
  ASSERT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{32}"));
  ASSERT_TRUE(client->Flush(10s));

  auto uploads = server.Requests();
  ASSERT_EQ(uploads.size(), 1u);
  const HttpRequest& up = uploads[0];
  EXPECT_EQ(up.method, "POST");
  EXPECT_EQ(up.target, "/sub/api/42/envelope/");
  EXPECT_EQ(up.headers.at("content-type"), "application/x-sentry-envelope");
  EXPECT_THAT(up.headers.at("x-sentry-auth"), ::testing::HasSubstr("sentry_key=" + std::string(kKey)));
  EXPECT_THAT(up.headers.at("x-sentry-auth"), ::testing::HasSubstr("sentry_version=7"));

  json event = eventOf(up);
  EXPECT_EQ(event["event_id"], id);
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["platform"], "native");
  EXPECT_EQ(event["release"], kRelease);
  EXPECT_EQ(event["environment"], "development");
  EXPECT_EQ(event["user"], json({{"id", "m0123456789"}}));
  EXPECT_EQ(event["tags"], json({{"app", "hidferry"}, {"sessionid", "s-9"}}));
  ASSERT_EQ(event["exception"]["values"].size(), 1u);
  EXPECT_EQ(event["exception"]["values"][0]["type"], "error");
  EXPECT_EQ(event["exception"]["values"][0]["value"], "dial failed \"x\" \xEF\xBF\xBD");
  EXPECT_THAT(event["timestamp"].get<std::string>(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}Z"));
  EXPECT_FALSE(event.contains("environment") && event["environment"] == "");

  ClientStats stats = client->Stats();
  EXPECT_EQ(stats.sent, 1u);
  EXPECT_EQ(stats.failed, 0u);
}

TEST(SentryClient, EmptyDsnDisablesEverything) {
  auto client = Client::New({}).value();
  EXPECT_FALSE(client->Enabled());
  EXPECT_EQ(client->CaptureError("error", "x"), "");
  EXPECT_TRUE(client->Flush(0ms));
  EXPECT_EQ(client->Stats().queued, 0u);
}

// A dead endpoint bounds the flush, and neither it nor destroying the client waits for
// the upload's own time limit.
TEST(SentryClient, HungEndpointHoldsNeitherFlushNorExit) {
  LoopbackHttp server(hang);
  ClientOptions options;
  options.dsn = dsnFor(server);
  options.requestTimeout = 60s;
  auto client = Client::New(options).value();
  client->CaptureError("error", "first");
  ASSERT_EQ(server.WaitFor("/api/42/envelope/", 1, 10s).size(), 1u);

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->Flush(300ms));
  auto flushed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(flushed, 300ms);
  EXPECT_LT(flushed, 20s);

  start = std::chrono::steady_clock::now();
  client.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // far below the 60 s upload limit
}

TEST(SentryClient, UploadTimeLimitFreesTheSender) {
  LoopbackHttp server(hang);
  ClientOptions options;
  options.dsn = dsnFor(server);
  options.requestTimeout = 200ms;
  auto client = Client::New(options).value();
  client->CaptureError("error", "a");
  client->CaptureError("error", "b");
  EXPECT_TRUE(client->Flush(30s));
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(client->Stats().failed, 2u);
}

TEST(SentryClient, FullQueueDropsAndCountsWithoutBlocking) {
  LoopbackHttp server(hang);
  ClientOptions options;
  options.dsn = dsnFor(server);
  options.queueCapacity = 2;
  options.requestTimeout = 60s;
  auto client = Client::New(options).value();
  client->CaptureError("error", "in flight");
  ASSERT_EQ(server.WaitFor("/", 1, 10s).size(), 1u);  // the sender is now stuck on it
  int accepted = 0;
  for (int i = 0; i < 5; ++i) accepted += !client->CaptureError("error", "more").empty();
  EXPECT_EQ(accepted, 2);
  ClientStats stats = client->Stats();
  EXPECT_EQ(stats.queued, 3u);
  EXPECT_EQ(stats.dropped, 3u);
}

// ---- SentryInit ----------------------------------------------------------------------

struct Uploads {
  LoopbackHttp server{accept};
  Uploads() { testDsn = dsnFor(server); }
  ~Uploads() { testDsn.clear(); }
  json CaptureOne(const std::string& message) {
    CaptureError(message);
    EXPECT_TRUE(Flush(10s));
    auto ups = server.WaitFor("/api/42/envelope/", 1, 10s);
    if (ups.size() != 1) {
      ADD_FAILURE() << "uploads: " << ups.size();
      return json::object();
    }
    return eventOf(ups[0]);
  }
};

TEST(SentryInit, ThreeIdentityTextsNeedNoWatchdog) {
  ScopedEnv noWatchdog("WATCHDOG_ADDRESS", nullptr);
  ScopedEnv env("NODE_ENV", "production");  // not consulted either
  Uploads uploads;
  const std::string machine = "f3b2c1d0e9f8a7b6c5d4e3f2a1b0c9d8e7f6";  // used whole
  SentryInit("feedferry", {machine, "sess-1", "development"});
  EXPECT_EQ(CurrentClient()->Options().tracesSampleRate, 1.0);
  json event = uploads.CaptureOne("boom");
  EXPECT_EQ(event["user"]["id"], machine);
  EXPECT_EQ(event["tags"], json({{"app", "feedferry"}, {"sessionid", "sess-1"}}));
  EXPECT_EQ(event["environment"], "development");
  EXPECT_EQ(event["release"], kRelease);
  EXPECT_EQ(event["exception"]["values"][0]["value"], "boom");
}

TEST(SentryInit, IdentityFromTheWatchdog) {
  LoopbackHttp watchdog([](const HttpRequest& r) -> HttpReply {
    if (r.method == "GET" && r.target == "/machine-id")
      return {200, R"({"machineId":"123e4567-e89b-12d3-a456-426614174000","sessionId":"S7","other":"x"})"};
    return {404, ""};
  });
  ScopedEnv address("WATCHDOG_ADDRESS", watchdog.Url().c_str());
  ScopedEnv env("NODE_ENV", "Development");
  Uploads uploads;
  SentryInit("hidferry");
  EXPECT_EQ(CurrentClient()->Options().tracesSampleRate, 0.0);  // only the exact lower-case name
  json event = uploads.CaptureOne("lookup failed");
  EXPECT_EQ(event["user"]["id"], "123e4567-e89b-12d3-a456-42661417");
  EXPECT_EQ(event["tags"], json({{"app", "hidferry"}, {"sessionid", "S7"}}));
  EXPECT_EQ(event["environment"], "Development");
  ASSERT_EQ(watchdog.Requests().size(), 1u);
}

TEST(SentryInit, EmptyDsnSendsNothing) {
  testDsn.clear();
  SentryInit("hidferry", {"m", "s", ""});
  EXPECT_FALSE(CurrentClient()->Enabled());
  CaptureError("x");
  EXPECT_TRUE(Flush(0ms));
}

TEST(SentryInitDeathTest, RejectedDsnEndsTheProcessWithoutItsKey) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testDsn = "https://" + std::string(kKey) + "@ingest.example.net/not-a-number";
  EXPECT_EXIT(SentryInit("hidferry", {"m", "s", ""}), ::testing::ExitedWithCode(1),
              "sentry.Init: invalid DSN: project id must be decimal digits\n$");
  testDsn.clear();
}

// ---- watchdog identity ---------------------------------------------------------------

TEST(FetchIdentity, RepliesAndTheirOutcome) {
  struct Case {
    int status;
    const char* body;
    const char* error;  // prefix of the error, or null for success
    const char* machine;
    const char* session;
  } cases[] = {
      {200, R"({"machineId":"0123456789abcdef0123456789abcdefXYZ","sessionId":"s"})", nullptr,
       "0123456789abcdef0123456789abcdef", "s"},
      {200, R"({"machineId":"short"})", nullptr, "short", ""},
      {200, R"({})", nullptr, "", ""},
      {404, R"({"machineId":"x"})", "Error: received status code 404", nullptr, nullptr},
      {500, "", "Error: received status code 500", nullptr, nullptr},
      {200, R"({"machineId":"m","sessionId":7})", "Error decoding response: ", nullptr, nullptr},
      {200, R"({"machineId":null})", "Error decoding response: ", nullptr, nullptr},
      {200, R"(["m"])", "Error decoding response: ", nullptr, nullptr},
      {200, R"({"machineId":"m")", "Error decoding response: ", nullptr, nullptr},
      {200, "", "Error decoding response: ", nullptr, nullptr},
  };
  ScopedEnv env("NODE_ENV", "staging");
  for (const Case& c : cases) {
    LoopbackHttp watchdog([&](const HttpRequest&) { return HttpReply{c.status, c.body}; });
    Result<Identity> id = FetchIdentity(watchdog.Url());
    if (c.error) {
      ASSERT_FALSE(id) << c.body;
      EXPECT_THAT(id.error(), ::testing::StartsWith(c.error)) << c.body;
      if (std::string(c.error).back() == ' ') {
        EXPECT_GT(id.error().size(), std::strlen(c.error)) << c.body;
      }
    } else {
      ASSERT_TRUE(id) << c.body << ": " << id.error();
      EXPECT_EQ(id->machineId, c.machine);
      EXPECT_EQ(id->sessionId, c.session);
      EXPECT_EQ(id->environment, "staging");
    }
  }
}

TEST(FetchIdentity, UnreachableWatchdog) {
  std::string url;
  {
    LoopbackHttp gone(accept);
    url = gone.Url();
  }  // the port is closed again
  Result<Identity> id = FetchIdentity(url);
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error(), ::testing::StartsWith("Error getting machine-id: Get \"" + url + "/machine-id\": "));
}

}  // namespace
}  // namespace ferry::test
