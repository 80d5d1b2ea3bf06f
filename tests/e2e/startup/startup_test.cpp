// Start-up of the real hidferry binary against the suite stand-in: the discovery
// service's address from the watchdog, the wait for the first connection, and the
// failures that end the process before any role runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <iostream>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/tcp.hpp"
#include "standin/standin.hpp"
#include "subprocess.hpp"

using namespace std::chrono_literals;
using ferry::test::Subprocess;
using ferry::test::SuiteStandin;

namespace {

Subprocess::Options hidferry(const std::string& watchdog, std::vector<std::string> args = {}) {
  Subprocess::Options o;
  o.argv = {FERRY_BIN_DIR "/hidferry"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = {{"WATCHDOG_ADDRESS", watchdog}};
  o.unsetEnv = {"DEVICE_PATH", "PORT", "DEBUG_MODE", "LD_PRELOAD"};
  // The supervisor scans USB devices once it runs: give it the simulated bus (empty).
  std::string fake = FERRY_LIB_DIR "/libfakehid.so";
  if (::access(fake.c_str(), R_OK) == 0) o.env["LD_PRELOAD"] = fake;
  return o;
}

std::vector<nlohmann::json> entries(const std::string& out) {
  std::vector<nlohmann::json> v;
  std::size_t start = 0, nl;
  while ((nl = out.find('\n', start)) != std::string::npos) {
    auto j = nlohmann::json::parse(out.substr(start, nl - start), nullptr, false);
    if (!j.is_discarded()) v.push_back(j);
    start = nl + 1;
  }
  return v;
}

std::vector<std::string> messages(const std::string& out) {
  std::vector<std::string> m;
  for (auto& e : entries(out)) m.push_back(e.value("msg", ""));
  return m;
}

int count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<int>(std::count(v.begin(), v.end(), s));
}

TEST(Startup, FailedLookupEndsTheProcessWithTheErrorText) {
  int closedPort;
  {
    SuiteStandin gone;
    closedPort = gone.WatchdogPort();
  }
  struct Case {
    const char* name;
    std::vector<std::string> standinArgs;  // empty name list: no stand-in at all
    std::string expected;                  // part of the last message
  };
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(closedPort);
  const Case cases[] = {
      // Error reporting asks the watchdog first, so its look-up is the one that fails.
      {"no watchdog", {}, "Get \"" + unreachable + "/"},
      {"not found", {"--ports-status", "404"}, "Error: received status code 404"},
      {"empty list", {"--ports-body", "[]"}, "Error: no ports found"},
      {"not a list", {"--ports-body", "{}"}, "cannot decode object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SuiteStandin> standin;
    std::string address = unreachable;
    if (!c.standinArgs.empty()) {
      standin = std::make_unique<SuiteStandin>(c.standinArgs);
      address = standin->WatchdogAddress();
    }
    auto r = ferry::test::RunProcess(hidferry(address), 20s);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    auto all = entries(r.out);
    ASSERT_FALSE(all.empty()) << r.err;
    // Log-fatal after logging is set up: the text as an "info" entry, nothing after it.
    EXPECT_EQ(all.back()["level"], "info");
    std::string last = all.back()["msg"];
    EXPECT_NE(last.find(c.expected), std::string::npos) << last;
    auto msgs = messages(r.out);
    EXPECT_EQ(count(msgs, "Connected to discovery"), 0);
    EXPECT_EQ(count(msgs, "> Corvane Panelry - Hidferry"), 0);
  }
}

TEST(Startup, ConnectsTwoSecondsAfterTheLookupThenRunsTheRole) {
  SuiteStandin standin;
  auto started = std::chrono::system_clock::now();
  Subprocess p(hidferry(standin.WatchdogAddress()));
  ASSERT_TRUE(p.WaitForStdout("u003e Corvane Panelry - Hidferry", 15s)) << p.Stdout() << p.Stderr();
  auto connect = standin.WaitForEvent([](auto& e) { return e["event"] == "connect"; }, 1s);
  ASSERT_TRUE(connect.is_object());
  double sinceStart = connect["t"].get<double>() - std::chrono::duration<double>(started.time_since_epoch()).count();
  EXPECT_GE(sinceStart, 2.0);

  std::string port = std::to_string(standin.DiscoveryPort());
  std::string wport = std::to_string(standin.WatchdogPort());
  std::vector<std::string> expected = {
      "Sentry initialized\n",
      "(GetWatchdogAddressComponents) Found proto http, host 127.0.0.1 and port " + wport + "\n",
      "(GetDiscoveryAddress) Found port " + port + " and host 127.0.0.1\n",
      "Connecting to discovery server at 127.0.0.1:" + port + "\n",
      "Connecting to 127.0.0.1 " + port,
      "Connected to discovery",
      "> Corvane Panelry - Hidferry",
  };
  auto msgs = messages(p.Stdout());
  auto it = msgs.begin();
  for (const auto& e : expected) {
    it = std::find(it, msgs.end(), e);
    ASSERT_NE(it, msgs.end()) << "missing or out of order: " << e << "\n" << p.Stdout();
  }
  // The banner comes just before the role subscribes to signals.
  ASSERT_TRUE(p.WaitCatches(SIGINT, 10s));
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(10s), 0);
}

TEST(Startup, WaitsWithoutLimitForTheDiscoveryService) {
  SuiteStandin standin({"--discovery-down"});
  std::string port = std::to_string(standin.DiscoveryPort());
  for (bool child : {false, true}) {
    SCOPED_TRACE(child ? "child" : "supervisor");
    Subprocess p(hidferry(standin.WatchdogAddress(), child ? std::vector<std::string>{"child"} : std::vector<std::string>{}));
    std::string refused = "Error connecting to 127.0.0.1:" + port + ": dial tcp 127.0.0.1:" + port +
                          ": connect: connection refused\n";
    // Two failed dials, 2 s apart.
    ASSERT_TRUE(p.WaitForStdout("Error connecting to", 10s)) << p.Stdout();
    // The second dial is due 2 s after the first; a loaded machine may take longer.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (count(messages(p.Stdout()), refused) < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    auto msgs = messages(p.Stdout());
    EXPECT_GE(count(msgs, refused), 2) << p.Stdout();
    EXPECT_GE(count(msgs, "Connecting to 127.0.0.1 " + port), 2);
    EXPECT_EQ(count(msgs, "Connecting to discovery server at 127.0.0.1:" + port + "\n"), 1);
    EXPECT_EQ(count(msgs, "Connected to discovery"), 0);
    EXPECT_EQ(count(msgs, "> Corvane Panelry - Hidferry"), 0);
    EXPECT_EQ(count(msgs, "Child process started\n"), 0);
    EXPECT_TRUE(p.Running());
    if (child) {
      // No signal subscription before the role: SIGTERM ends it by its default action.
      p.Signal(SIGTERM);
      EXPECT_EQ(p.Wait(5s), 128 + SIGTERM);
    } else {
      // The service comes up: the wait ends and the supervisor runs.
      ASSERT_TRUE(standin.Control("up"));
      ASSERT_TRUE(p.WaitForStdout("u003e Corvane Panelry - Hidferry", 10s)) << p.Stdout();
      ASSERT_TRUE(p.WaitCatches(SIGINT, 10s));
      p.Signal(SIGINT);
      EXPECT_EQ(p.Wait(10s), 0);
      ASSERT_TRUE(standin.Control("down"));
    }
  }
}

Subprocess::Options feedferry(const std::string& watchdog) {
  Subprocess::Options o;
  o.argv = {FERRY_BIN_DIR "/feedferry", "-addr", "127.0.0.1:0", "/etc/hostname"};
  o.env = {{"WATCHDOG_ADDRESS", watchdog}};
  return o;
}

// A watchdog that accepts and never answers: both programs end at start-up with their
// log-fatal line about the watchdog request, status 1, well within a minute.
TEST(Startup, AWatchdogThatNeverAnswersEndsBothProgramsWithALineAboutIt) {
  SuiteStandin standin({"--watchdog-mode", "silent"});
  using Clock = std::chrono::steady_clock;
  auto timed = [](Subprocess::Options o) {
    auto started = Clock::now();
    auto r = ferry::test::RunProcess(std::move(o), 90s);
    return std::make_pair(r, std::chrono::duration<double>(Clock::now() - started).count());
  };
  auto feed = std::async(std::launch::async, timed, feedferry(standin.WatchdogAddress()));
  auto hid = timed(hidferry(standin.WatchdogAddress()));
  const std::pair<const char*, std::pair<ferry::test::RunResult, double>> runs[] = {{"hidferry", hid},
                                                                                    {"feedferry", feed.get()}};
  for (const auto& [name, run] : runs) {
    SCOPED_TRACE(name);
    const auto& [r, seconds] = run;
    std::cout << "[figure] " << name << ": seconds until the watchdog line with a silent watchdog: " << seconds << "\n";
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_LT(seconds, 60.0);
    auto all = entries(r.out);
    ASSERT_FALSE(all.empty()) << r.err;
    std::string last = all.back()["msg"];
    EXPECT_EQ(last.rfind("Error getting machine-id: Get \"" + standin.WatchdogAddress() + "/machine-id\": ", 0), 0u)
        << last;
    EXPECT_NE(last.find("timed out"), std::string::npos) << last;
  }
}

// A watchdog whose reply never ends (one-byte chunks with huge extensions): the request
// stops at the reply bound and the process ends, its memory no larger for it.
TEST(Startup, AWatchdogReplyWithoutEndIsCutOffAtItsBound) {
  SuiteStandin standin({"--watchdog-mode", "chunk-flood"});
  auto r = ferry::test::RunProcess(hidferry(standin.WatchdogAddress()), 60s);
  EXPECT_EQ(r.status, 1) << r.err;
  auto all = entries(r.out);
  ASSERT_FALSE(all.empty()) << r.err;
  std::string last = all.back()["msg"];
  EXPECT_NE(last.find("reply larger than 1048576 bytes"), std::string::npos) << last;
  ASSERT_TRUE(r.maxRssKb.has_value());
  std::cout << "[figure] hidferry peak RSS under the chunk-extension reply: " << *r.maxRssKb << " KiB\n";
  EXPECT_LT(*r.maxRssKb, 100 * 1024);  // 5.5 MB in a release build; sanitizers add their own
}

// One HTTP GET on loopback; the status line of the answer, or "" when nothing answers.
std::string statusLine(int port) {
  const int fd = ferry::test::DialLoopback(port);
  std::string got;
  if (fd >= 0) {
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    timeval t{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    char buf[256];
    while (got.find("\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  return got.substr(0, got.find("\r\n"));
}

// Standard output and error are pipes nobody reads (the relay child's side of this is in
// the relay tests): feedferry still serves its page, and the supervisor still acts on
// SIGINT and ends in its usual time (its 2 s wait, then at most a second for its lines).
TEST(Startup, AStalledOutputHoldsUpNeitherProgram) {
  using Clock = std::chrono::steady_clock;
  SuiteStandin standin;
  const int port = ferry::test::FreePort();
  auto feedOptions = feedferry(standin.WatchdogAddress());
  feedOptions.argv[2] = "127.0.0.1:" + std::to_string(port);
  feedOptions.stallOutput = true;
  auto started = Clock::now();
  Subprocess feed(feedOptions);
  std::string status;
  while (status.empty() && Clock::now() - started < 20s) {
    status = statusLine(port);
    if (status.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, "HTTP/1.1 200 OK");
  std::cout << "[figure] feedferry with stalled stdout: seconds until a client is served: "
            << std::chrono::duration<double>(Clock::now() - started).count() << "\n";

  auto options = hidferry(standin.WatchdogAddress());
  options.stallOutput = true;
  Subprocess supervisor(options);
  ASSERT_TRUE(supervisor.WaitCatches(SIGINT, 20s)) << "never got past start-up";
  auto stopping = Clock::now();
  supervisor.Signal(SIGINT);
  EXPECT_EQ(supervisor.Wait(15s), 0);
  double seconds = std::chrono::duration<double>(Clock::now() - stopping).count();
  std::cout << "[figure] hidferry supervisor with stalled stdout: seconds from SIGINT until exit: " << seconds << "\n";
  EXPECT_LT(seconds, 6.0);
}

}  // namespace
