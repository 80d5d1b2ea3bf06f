// Error reporting as the programs do it: identity from the watchdog at start-up, and the
// report of a failed discovery look-up reaching the service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "loopback_http.hpp"
#include "standin/standin.hpp"
#include "subprocess.hpp"
#include "frame/version.hpp"

namespace {

using json = nlohmann::json;
using ferry::test::HttpReply;
using ferry::test::HttpRequest;
using ferry::test::LoopbackHttp;
using ::testing::StartsWith;
using namespace std::chrono_literals;

const std::string kHidferry = FERRY_BIN_DIR "/hidferry";
const std::string kFeedferry = FERRY_BIN_DIR "/feedferry";

// The "msg" of every JSON line on stdout, in order.
std::vector<std::string> messages(const std::string& out) {
  std::vector<std::string> msgs;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    json j = json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("msg")) msgs.push_back(j["msg"]);
  }
  return msgs;
}

ferry::test::RunResult run(const std::string& program, std::map<std::string, std::string> env,
                           std::vector<std::string> unset = {}) {
  env["VXS"] = "true";
  unset.push_back("NODE_ENV");
  return ferry::test::RunProcess({{program}, env, unset, {}}, 20s);
}

// Every way the watchdog can fail the identity request ends start-up, in both programs,
// with the matching log-fatal line and status 1, before error reporting is announced.
TEST(SentryIdentity, WatchdogFailuresEndStartUp) {
  LoopbackHttp notFound([](const HttpRequest&) { return HttpReply{404, "404 page not found\n"}; });
  LoopbackHttp numbers([](const HttpRequest&) { return HttpReply{200, R"({"machineId":"m","sessionId":42})"}; });
  std::string unreachable;
  {
    LoopbackHttp gone([](const HttpRequest&) { return HttpReply{}; });
    unreachable = gone.Url();
  }
  struct Case {
    std::string address, message;
  } cases[] = {
      {notFound.Url(), "Error: received status code 404"},
      {numbers.Url(), "Error decoding response: "},
      {unreachable, "Error getting machine-id: Get \"" + unreachable + "/machine-id\": "},
  };
  for (const std::string& program : {kHidferry, kFeedferry}) {
    for (const Case& c : cases) {
      auto r = run(program, {{"WATCHDOG_ADDRESS", c.address}});
      EXPECT_EQ(r.status, 1) << program << " " << c.message << "\n" << r.out << r.err;
      auto msgs = messages(r.out);
      ASSERT_FALSE(msgs.empty()) << program << " " << c.message << "\n" << r.out << r.err;
      EXPECT_THAT(msgs.back(), StartsWith(c.message)) << program;
      EXPECT_THAT(msgs, ::testing::Not(::testing::Contains("Sentry initialized\n"))) << program;
    }
  }
}

TEST(SentryIdentity, FeedferryNeedsTheWatchdogAddress) {
  auto r = run(kFeedferry, {}, {"WATCHDOG_ADDRESS"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  auto msgs = messages(r.out);
  ASSERT_FALSE(msgs.empty()) << r.out << r.err;
  EXPECT_EQ(msgs.back(), "WATCHDOG_ADDRESS environment variable not set");
}

// With a DSN set, a watchdog whose discovery port look-up fails gets exactly that error
// reported, with the process's identity, before the process ends with status 1.
TEST(SentryCapture, FailedDiscoveryLookupIsReported) {
  const std::string machineId = "123e4567-e89b-12d3-a456-426614174000";
  ferry::test::SuiteStandin standin({"--ports-status", "404", "--machine-id", machineId, "--session-id", "sess-77"});
  LoopbackHttp ingest([](const HttpRequest&) { return HttpReply{200, R"({"id":"x"})"}; });
  const std::string key = "00112233445566778899aabbccddeeff";
  auto r = ferry::test::RunProcess({{HIDFERRY_TESTDSN},
                             {{"WATCHDOG_ADDRESS", standin.WatchdogAddress()},
                              {"NODE_ENV", "development"},
                              {"VXS", "true"},
                              {"FERRY_TEST_SENTRY_DSN", "http://" + key + "@127.0.0.1:" + std::to_string(ingest.Port()) + "/42"}},
                             {},
                             {}},
                            20s);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  auto msgs = messages(r.out);
  ASSERT_THAT(msgs, ::testing::Contains("Sentry initialized\n")) << r.out;
  EXPECT_EQ(msgs.back(), "Error: received status code 404") << r.out;
  EXPECT_THAT(r.out + r.err, ::testing::Not(::testing::HasSubstr(key)));

  auto uploads = ingest.WaitFor("/api/42/envelope/", 1, 5s);
  ASSERT_EQ(uploads.size(), 1u) << "the report of the failed look-up did not arrive";
  ferry::test::ParsedEnvelope env = ferry::test::SplitEnvelope(uploads[0].body);
  json event = json::parse(env.event);
  EXPECT_EQ(json::parse(env.itemHeader)["length"], env.event.size());
  EXPECT_EQ(event["exception"]["values"], json::parse(R"([{"type":"error","value":"Error: received status code 404"}])"));
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["release"], ferry::kRelease);
  EXPECT_EQ(event["environment"], "development");
  EXPECT_EQ(event["user"], json({{"id", machineId.substr(0, 32)}}));
  EXPECT_EQ(event["tags"], json({{"app", "hidferry"}, {"sessionid", "sess-77"}}));
  EXPECT_THAT(event["event_id"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(uploads[0].headers.at("x-sentry-auth"), ::testing::HasSubstr("sentry_key=" + key));
}

}  // namespace
