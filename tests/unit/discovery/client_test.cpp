#include "discovery/client.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/wait.hpp"
#include "frame/log.hpp"
#include "standin/standin.hpp"

namespace ferry::test {
namespace {

using namespace ferry::discovery;

using namespace std::chrono_literals;

// The process's log, captured from here on.
class LogCapture {
 public:
  LogCapture() {
    static std::once_flag once;
    std::call_once(once, [] { log::Setup("test", true); });
    fd_ = ::memfd_create("log", 0);
    log::SetOutputFdForTest(fd_);
  }
  ~LogCapture() {
    log::SetOutputFdForTest(STDOUT_FILENO);
    ::close(fd_);
  }
  std::vector<std::string> Messages() const {
    log::Flush(std::chrono::seconds(10));
    std::vector<std::string> out;
    for (const auto& line : test::SplitTerminated(test::ReadFile("/proc/self/fd/" + std::to_string(fd_)), '\n')) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(j.value("msg", ""));
    }
    return out;
  }
  int Count(const std::string& msg) const {
    int n = 0;
    for (auto& m : Messages()) n += m == msg;
    return n;
  }
  bool WaitFor(const std::string& msg, int atLeast = 1, std::chrono::milliseconds timeout = 10s) const {
    return test::WaitUntil([&] { return Count(msg) >= atLeast; }, timeout);
  }

 private:
  int fd_;
};

DiscoveryEntry entry(const std::string& instance) {
  DiscoveryEntry e;
  e.Instance = instance;
  e.Addresses = {"10.77.0.1"};
  e.Port = 21001;
  e.HostName = "host.local.";
  e.Text = {"pid=96", "proto=2"};
  e.Service = "_pnud._tcp";
  e.Domain = "local";
  return e;
}

std::vector<std::string> instances(const std::vector<nlohmann::json>& frames) {
  std::vector<std::string> out;
  for (auto& f : frames)
    if (f["doc"].is_object() && f["doc"].value("type", "") == "entry") out.push_back(f["doc"]["instance"]);
  return out;
}

// These tests look every 5 ms.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  return test::WaitUntil(pred, timeout, 5ms);
}

const ClientTiming kFast{200ms, 300ms, 30s};

std::string hostPort(const SuiteStandin& s) { return "127.0.0.1:" + std::to_string(s.DiscoveryPort()); }

TEST(DiscoveryClient, FirstDialOneIntervalAfterCreationThenConnected) {
  LogCapture logs;
  SuiteStandin standin;
  auto created = std::chrono::system_clock::now();
  auto client = DiscoveryClient::Start("127.0.0.1", standin.DiscoveryPort(), {300ms, 10s, 30s});
  client->WaitForConnection();
  auto ev = standin.WaitForEvent([](auto& e) { return e["event"] == "connect"; }, 5s);
  ASSERT_FALSE(ev.is_null());
  double sinceCreation = ev["t"].get<double>() - std::chrono::duration<double>(created.time_since_epoch()).count();
  EXPECT_GE(sinceCreation, 0.29);
  EXPECT_TRUE(client->IsConnected());
  auto m = logs.Messages();
  EXPECT_EQ(logs.Count("Connecting to discovery server at " + hostPort(standin) + "\n"), 1);
  EXPECT_EQ(logs.Count("Connecting to 127.0.0.1 " + std::to_string(standin.DiscoveryPort())), 1);

  // Once connected, waiting returns at once.
  auto again = std::async(std::launch::async, [&] { client->WaitForConnection(); });
  EXPECT_EQ(again.wait_for(2s), std::future_status::ready);
}

TEST(DiscoveryClient, UnreachableServiceIsDialedEveryIntervalAndWaitingGoesOn) {
  LogCapture logs;
  SuiteStandin standin({"--discovery-down"});
  auto client = DiscoveryClient::Start("127.0.0.1", standin.DiscoveryPort(), kFast);
  auto waiting = std::async(std::launch::async, [&] { client->WaitForConnection(); });
  std::string refused = "Error connecting to " + hostPort(standin) + ": dial tcp " + hostPort(standin) +
                        ": connect: connection refused\n";
  ASSERT_TRUE(logs.WaitFor(refused, 3));
  EXPECT_GE(logs.Count("Connecting to 127.0.0.1 " + std::to_string(standin.DiscoveryPort())), 3);
  EXPECT_EQ(logs.Count("Connecting to discovery server at " + hostPort(standin) + "\n"), 1);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(client->IsConnected());

  ASSERT_TRUE(standin.Control("up"));
  EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
}

TEST(DiscoveryClient, PortOutsideTheTcpRangeFailsEachDial) {
  LogCapture logs;
  auto client = DiscoveryClient::Start("127.0.0.1", 70000, kFast);
  EXPECT_TRUE(logs.WaitFor("Error connecting to 127.0.0.1:70000: dial tcp: address 70000: invalid port\n"));
}

TEST(DiscoveryClient, EntriesQueuedWhileDisconnectedGoOutInOrderOnTheNextConnection) {
  LogCapture logs;
  SuiteStandin standin({"--discovery-down"});
  auto client = DiscoveryClient::Start("127.0.0.1", standin.DiscoveryPort(), kFast);
  DiscoveryEntry e = entry("first");
  ASSERT_TRUE(client->SendDiscoveryEntry(e).ok());
  e.Instance = "second";  // the queue holds copies
  ASSERT_TRUE(client->SendDiscoveryEntry(e).ok());
  ASSERT_TRUE(client->SendDiscoveryEntry(entry("first")).ok());  // duplicates are kept
  ASSERT_TRUE(standin.Control("up"));
  client->WaitForConnection();
  auto frames = standin.WaitForFrames(3, 5s);
  EXPECT_EQ(instances(frames), (std::vector<std::string>{"first", "second", "first"}));
  for (auto& f : frames) EXPECT_EQ(f["conn"], 1);
  // Sent at once from now on.
  ASSERT_TRUE(client->SendDiscoveryEntry(entry("now")).ok());
  EXPECT_EQ(instances(standin.WaitForFrames(4, 5s)).back(), "now");
  EXPECT_EQ(logs.Count("No connection to send data"), 0);
}

TEST(DiscoveryClient, ReconnectsAfterEveryKindOfLoss) {
  for (const char* how : {"close", "reset", "restart 500"}) {
    SCOPED_TRACE(how);
    LogCapture logs;
    SuiteStandin standin;
    // A long interval keeps the window after the loss open long enough to probe it.
    auto client = DiscoveryClient::Start("127.0.0.1", standin.DiscoveryPort(), {1000ms, 10s, 30s});
    client->WaitForConnection();
    ASSERT_TRUE(client->SendDiscoveryEntry(entry("before")).ok());
    ASSERT_EQ(standin.WaitForFrames(1, 5s).size(), 1u);

    ASSERT_TRUE(standin.Control(how));
    ASSERT_TRUE(logs.WaitFor("Connection closed while reading"));
    // Within the interval after a loss the entry is neither sent nor queued. The reader
    // logs the closure a moment before it drops the connection; a send in that gap finds
    // the hang-up itself and drops the connection the same way.
    ASSERT_TRUE(client->SendDiscoveryEntry(entry("in-window")).ok());
    EXPECT_EQ(logs.Count("No connection to send data") + logs.Count("Connection closed, reconnecting"), 1);

    ASSERT_TRUE(standin.WaitForConnections(2, 10s));
    ASSERT_TRUE(waitUntil([&] { return client->IsConnected(); }));
    ASSERT_TRUE(client->SendDiscoveryEntry(entry("after")).ok());
    auto frames = standin.WaitForFrames(2, 5s);
    EXPECT_EQ(instances(frames), (std::vector<std::string>{"before", "after"}));
    if (frames.size() == 2) EXPECT_EQ(frames[1]["conn"], 2);
  }
}

TEST(DiscoveryClient, EntriesSentWhileTheServiceIsDownArriveAfterItReturns) {
  LogCapture logs;
  SuiteStandin standin;
  auto client = DiscoveryClient::Start("127.0.0.1", standin.DiscoveryPort(), kFast);
  client->WaitForConnection();
  ASSERT_TRUE(standin.Control("down"));
  std::string refused = "Error connecting to " + hostPort(standin) + ": dial tcp " + hostPort(standin) +
                        ": connect: connection refused\n";
  ASSERT_TRUE(logs.WaitFor(refused));
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(client->SendDiscoveryEntry(entry(name)).ok());
  ASSERT_TRUE(standin.Control("up"));
  EXPECT_EQ(instances(standin.WaitForFrames(3, 5s)), (std::vector<std::string>{"a", "b", "c"}));
}

// Every entry either arrives or is accounted for by one of the documented losses: the
// interval after a loss ("No connection to send data"), a write that finds the
// connection closed ("Connection closed, reconnecting"), or the oldest of a full queue
// (counted when the queue is next sent).
TEST(DiscoveryClient, NoEntryIsLostOutsideTheDocumentedCases) {
  LogCapture logs;
  SuiteStandin standin;
  auto client = DiscoveryClient::Start("127.0.0.1", standin.DiscoveryPort(), kFast);
  client->WaitForConnection();
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        ASSERT_TRUE(client->SendDiscoveryEntry(entry(std::to_string(t) + "-" + std::to_string(i))).ok());
        ++sent;
        std::this_thread::sleep_for(3ms);
      }
    });
  // Graceful ends only: a reset, or a listener closed on a connection it has not accepted
  // yet, discards what the service had not read, which no client can know about.
  ASSERT_TRUE(standin.WaitForConnections(1, 5s));
  int connections = 1;
  for (const char* how : {"restart 100", "close", "restart 400", "close"}) {
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(standin.Control(how));
    ASSERT_TRUE(standin.WaitForConnections(++connections, 10s));
  }
  std::this_thread::sleep_for(500ms);
  stop = true;
  for (auto& s : senders) s.join();
  auto queueDropped = [&] {
    const std::string prefix = "Discovery queue was full while disconnected: dropped the ";
    int n = 0;
    for (const auto& m : logs.Messages())
      if (m.rfind(prefix, 0) == 0) n += std::stoi(m.substr(prefix.size()));
    return n;
  };
  ASSERT_TRUE(waitUntil([&] {
    return standin.Frames().size() + logs.Count("No connection to send data") +
               logs.Count("Connection closed, reconnecting") + queueDropped() >=
           static_cast<std::size_t>(sent.load());
  }));
  auto frames = standin.Frames();
  std::set<std::string> unique;
  for (auto& f : frames) {
    ASSERT_TRUE(f["doc"].is_object()) << f.dump();  // frames of concurrent senders never interleave
    unique.insert(f["doc"]["instance"].get<std::string>());
  }
  EXPECT_EQ(unique.size(), frames.size());
  int noConnection = logs.Count("No connection to send data");
  int closedOnWrite = logs.Count("Connection closed, reconnecting");
  EXPECT_EQ(static_cast<int>(frames.size()) + noConnection + closedOnWrite + queueDropped(), sent.load());
  EXPECT_GT(frames.size(), 0u);
}

TEST(DiscoveryClient, UndecodableFramesAreLoggedAndTheConnectionStays) {
  LogCapture logs;
  SuiteStandin standin;
  auto client = DiscoveryClient::Start("127.0.0.1", standin.DiscoveryPort(), kFast);
  client->WaitForConnection();
  ASSERT_TRUE(standin.WaitForConnections(1, 5s));  // accepted by the service, not just the kernel
  ASSERT_TRUE(standin.Control("send 03000000010203"));
  ASSERT_TRUE(standin.Control("status local true"));  // well-formed, no listener: dropped quietly
  ASSERT_TRUE(waitUntil([&] { return client->FramesReceived() == 2; }));
  EXPECT_EQ(logs.Count("Received unknown message type, length: 3\n"), 1);
  ASSERT_TRUE(client->SendDiscoveryEntry(entry("still-here")).ok());
  auto frames = standin.WaitForFrames(1, 5s);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["conn"], 1);
  EXPECT_EQ(standin.Connections(), 1);
  EXPECT_EQ(logs.Count("Connection closed while reading"), 0);
}

TEST(DiscoveryClient, StatusReachesTheListenerAndTheSubscriptionIsRenewed) {
  LogCapture logs;
  SuiteStandin standin;
  auto client = DiscoveryClient::Start("127.0.0.1", standin.DiscoveryPort(), kFast);
  auto listener = std::make_shared<BoundedQueue<DiscoveryQueryStatus>>(4);
  CancelToken listenerCtx = CancelToken::Root();
  ASSERT_TRUE(client->SubscribeMDNSQueries(listener, listenerCtx).ok());
  client->WaitForConnection();
  const std::string subscription =
      "340000000274797065000600000071756572790002736f75726365000a0000006563686f66657272790008616374697665000100";
  auto frames = standin.WaitForFrames(1, 5s);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["hex"], subscription);

  ASSERT_TRUE(standin.Control("status local true"));
  DiscoveryQueryStatus got;
  ASSERT_EQ(listener->Pop(got, CancelToken::Root()), QueueStatus::Ok);
  EXPECT_EQ(got, (DiscoveryQueryStatus{"local", true}));

  ASSERT_TRUE(standin.Control("close"));
  ASSERT_TRUE(standin.WaitForConnections(2, 5s));
  frames = standin.WaitForFrames(2, 5s);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1]["hex"], subscription);
  EXPECT_EQ(frames[1]["conn"], 2);
}

TEST(DiscoveryClient, ReadDeadlineKeepsPartlyReceivedFrames) {
  LogCapture logs;
  SuiteStandin standin;
  auto client = DiscoveryClient::Start("127.0.0.1", standin.DiscoveryPort(), {200ms, 10s, 50ms});
  auto listener = std::make_shared<BoundedQueue<DiscoveryQueryStatus>>(4);
  ASSERT_TRUE(client->SubscribeMDNSQueries(listener, CancelToken::Root()).ok());
  client->WaitForConnection();
  ASSERT_TRUE(standin.WaitForConnections(1, 5s));
  // {"domain": "d", "active": false} in two pieces, several read deadlines apart.
  const std::string frame = "1c0000001c00000002646f6d61696e0002000000640008616374697665000000";
  ASSERT_TRUE(standin.Control("send " + frame.substr(0, 14)));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(standin.Control("send " + frame.substr(14)));
  DiscoveryQueryStatus got;
  CancelToken timeout = CancelToken::Root();
  std::thread([timeout] {
    std::this_thread::sleep_for(5s);
    timeout.Cancel();
  }).detach();
  ASSERT_EQ(listener->Pop(got, timeout), QueueStatus::Ok);
  EXPECT_EQ(got, (DiscoveryQueryStatus{"d", false}));
  EXPECT_EQ(standin.Connections(), 1);
}

TEST(DiscoveryClient, RunningEntriesAreResentWhileConnected) {
  LogCapture logs;
  SuiteStandin standin;
  auto client = DiscoveryClient::Start("127.0.0.1", standin.DiscoveryPort(), kFast);
  client->WaitForConnection();
  client->StartSendingDiscoveryEntry("k", entry("running"));
  auto frames = standin.WaitForFrames(3, 5s);
  ASSERT_GE(frames.size(), 3u);
  client->StopSendingDiscoveryEntry("k");
  std::size_t stopped = standin.Frames().size();
  std::this_thread::sleep_for(800ms);
  EXPECT_LE(standin.Frames().size(), stopped + 1);  // at most one pass already under way
}

// A service that accepts and then never reads: once its buffers are full, a send waits
// at most the send time-out, the connection counts as lost, and a fresh one is dialled.
TEST(DiscoveryClient, AServiceThatStopsReadingCostsOneSendTimeOutThenARedial) {
  LogCapture logs;
  SuiteStandin standin({"--discovery-no-read"});
  ClientTiming timing{200ms, 10s, 30s};
  timing.sendTimeout = 300ms;
  auto client = DiscoveryClient::Start("127.0.0.1", standin.DiscoveryPort(), timing);
  client->WaitForConnection();
  DiscoveryEntry big = entry(std::string(16 * 1024, 'i'));
  auto filling = std::async(std::launch::async, [&] {
    std::chrono::steady_clock::duration longest{};
    for (int i = 0; i < 1000 && logs.Count("Connection stalled, reconnecting") == 0; ++i) {
      auto started = std::chrono::steady_clock::now();
      EXPECT_TRUE(client->SendDiscoveryEntry(big).ok());
      longest = std::max(longest, std::chrono::steady_clock::now() - started);
    }
    return longest;
  });
  if (filling.wait_for(30s) != std::future_status::ready) {
    client->Close();  // ends the blocked send, so the test can report instead of hanging
    FAIL() << "a send to a service that does not read never returned";
  }
  EXPECT_LT(filling.get(), 3s);
  EXPECT_EQ(logs.Count("Connection stalled, reconnecting"), 1);
  ASSERT_TRUE(standin.WaitForConnections(2, 5s));
  ASSERT_TRUE(waitUntil([&] { return client->IsConnected(); }));
  ASSERT_TRUE(client->SendDiscoveryEntry(entry("fresh")).ok());
  EXPECT_EQ(logs.Count("Connection stalled, reconnecting"), 1);
}

TEST(DiscoveryClient, QueueWhileDisconnectedKeepsTheNewestAndCountsTheRest) {
  LogCapture logs;
  SuiteStandin standin({"--discovery-down"});
  auto client = DiscoveryClient::Start("127.0.0.1", standin.DiscoveryPort(), kFast);
  const int extra = 20;
  for (int i = 0; i < static_cast<int>(kMaxPendingEntries) + extra; ++i)
    ASSERT_TRUE(client->SendDiscoveryEntry(entry("e" + std::to_string(i))).ok());
  ASSERT_TRUE(standin.Control("up"));
  client->WaitForConnection();
  auto got = instances(standin.WaitForFrames(kMaxPendingEntries, 10s));
  ASSERT_EQ(got.size(), kMaxPendingEntries);
  EXPECT_EQ(got.front(), "e" + std::to_string(extra));
  EXPECT_EQ(got.back(), "e" + std::to_string(kMaxPendingEntries + extra - 1));
  EXPECT_EQ(logs.Count("Discovery queue full (100 entries): dropping the oldest until connected\n"), 1);
  EXPECT_TRUE(logs.WaitFor("Discovery queue was full while disconnected: dropped the 20 oldest entries\n"));
}

TEST(DiscoveryClient, CloseEndsEveryTaskPromptly) {
  LogCapture logs;
  SuiteStandin standin;
  auto client = DiscoveryClient::Start("127.0.0.1", standin.DiscoveryPort(), kFast);
  client->WaitForConnection();
  auto started = std::chrono::steady_clock::now();
  client->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(standin.WaitForEvent([](auto& e) { return e["event"] == "disconnect"; }, 5s).is_object());
  EXPECT_FALSE(client->IsConnected());
}

}  // namespace
}  // namespace ferry::test
