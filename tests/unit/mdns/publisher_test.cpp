// The device publisher: its discovery entry on a loopback stand-in of the discovery
// service, and its DNS-SD records as a raw querier in namespace B sees them.
#include "hidferry/publisher/mdns_publisher.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/fd.hpp"
#include "discovery/client.hpp"
#include "frame/log.hpp"
#include "hidferry/debug/board.hpp"
#include "netns/netns.hpp"
#include "querier.hpp"

// libbsd's constructor copies the environment once for a process title this test never
// sets; that copy is not a leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:setproctitle_init\n"; }

namespace ferry::test {
namespace {

using namespace ferry::hidferry;

using namespace std::chrono_literals;

Device deck(std::string serial = "A1B2C3") {
  Device d;
  d.serial = std::move(serial);
  d.manufacturer = "Vendor";
  d.product = "Stream Deck Plus";
  d.vendorId = 4057;
  d.productId = 132;
  return d;
}

TEST(MdnsPublisher, EntryAndTxtItemsFollowTheDeviceAndTheDiscoveryHost) {
  const Device d = deck();
  EXPECT_EQ(ServiceTxt(d), (std::vector<std::string>{"pid=132", "vid=4057", "sn=A1B2C3", "proto=2"}));

  discovery::DiscoveryEntry local;
  local.Type = "entry";
  local.Instance = "Vendor Stream Deck Plus (A1B2C3)";
  local.Addresses = {"127.0.0.1"};
  local.Port = 21001;
  local.HostName = "localhost";
  local.Text = {"sn=A1B2C3", "pid=132", "vid=4057", "proto=2", "mf=Vendor", "md=Vendor Stream Deck Plus (A1B2C3)"};
  local.Service = "_pnud._tcp";
  local.Domain = "local";
  local.Source = "hidferry";
  discovery::DiscoveryEntry remote = local;
  remote.Addresses = {"0.0.0.0"};
  remote.HostName = "0.0.0.0";

  struct Case {
    std::string discoveryHost;
    const discovery::DiscoveryEntry& expected;
  } cases[] = {
      {"127.0.0.1", local}, {"localhost", local},   {"my-localhost-box", local}, {"::ffff:127.0.0.1", local},
      {"10.1.2.3", remote}, {"discovery", remote}, {"", remote},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildDiscoveryEntry(d, "0.0.0.0", 21001, c.discoveryHost), c.expected) << c.discoveryHost;
  }
}

TEST(MdnsPublisher, InstanceNameIsTheSerialOrAStableShortFormOfIt) {
  std::string digits;
  for (int i = 0; i < 10; ++i) digits += "0123456789";  // 100 bytes
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    const char* what;
    std::string serial, name;
  } cases[] = {
      {"short", "A1B2C3", "A1B2C3"},
      {"63 bytes: as today", std::string(63, 'S'), std::string(63, 'S')},
      // The hash is of the whole serial and never changes between versions or machines.
      {"64 bytes", std::string(64, 'S'), std::string(54, 'S') + "~37590585"},
      {"100 bytes", digits, digits.substr(0, 54) + "~93ff86dd"},
      {"same start, other end", digits.substr(0, 99) + "X", digits.substr(0, 54) + "~72ff52ea"},
      {"never cut inside a character", std::string(53, 'S') + euro + std::string(20, 'S'), std::string(53, 'S') + "~"},
  };
  for (const auto& c : cases) {
    const std::string name = ServiceInstanceName(c.serial);
    EXPECT_LE(name.size(), 63u) << c.what;
    EXPECT_EQ(name.substr(0, c.name.size()), c.name) << c.what;
    EXPECT_EQ(name.size(), c.name.back() == '~' ? c.name.size() + 8 : c.name.size()) << c.what;
  }

  // The TXT item keeps the whole serial (USB allows 126 characters).
  EXPECT_EQ(ServiceTxt(deck(std::string(126, 'L')))[2], "sn=" + std::string(126, 'L'));
}

// The discovery service's side on loopback: accepts the client and keeps every payload.
class DiscoveryStandin {
 public:
  DiscoveryStandin() {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    EXPECT_EQ(::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_.Get(), 4), 0);
    ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~DiscoveryStandin() {
    listener_.Shutdown();
    {
      std::lock_guard lock(mutex_);
      conn_.Shutdown();
    }
    thread_.join();
  }
  int Port() const { return port_; }
  std::vector<std::string> Payloads() {
    std::lock_guard lock(mutex_);
    return payloads_;
  }

 private:
  void Serve() {
    Fd c(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) return;
    {
      std::lock_guard lock(mutex_);
      conn_ = std::move(c);
    }
    std::string buf;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(conn_.Get(), chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<std::size_t>(n));
      while (buf.size() >= 4) {
        const std::uint32_t len = static_cast<std::uint8_t>(buf[0]) | static_cast<std::uint8_t>(buf[1]) << 8 |
                                  static_cast<std::uint8_t>(buf[2]) << 16 |
                                  static_cast<std::uint32_t>(static_cast<std::uint8_t>(buf[3])) << 24;
        if (buf.size() < 4 + std::size_t{len}) break;
        std::lock_guard lock(mutex_);
        payloads_.push_back(buf.substr(4, len));
        buf.erase(0, 4 + std::size_t{len});
      }
    }
  }
  Fd listener_, conn_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> payloads_;
  std::thread thread_;
};

class LogCapture {
 public:
  LogCapture() {
    char name[] = "/tmp/ferry-publisher-log-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    log::Setup("hidferry");
    log::SetOutputFdForTest(fd_);
    debug::SetDebugMode("log");
  }
  ~LogCapture() {
    log::SetOutputFdForTest(STDOUT_FILENO);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string Text() const {
    log::Flush(std::chrono::seconds(10));  // lines still on their way to the file
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// The process's discovery client, connected to a stand-in, for the test's lifetime.
struct ConnectedClient {
  DiscoveryStandin standin;
  std::shared_ptr<discovery::DiscoveryClient> client;
  ConnectedClient() {
    client = discovery::DiscoveryClient::Start("127.0.0.1", standin.Port(), {std::chrono::milliseconds(20)});
    client->WaitForConnection();
    discovery::SetDiscoveryClient(client);
  }
  ~ConnectedClient() {
    discovery::SetDiscoveryClient(nullptr);
    client->Close();
  }
  std::vector<std::string> WaitPayloads(std::size_t n, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (standin.Payloads().size() < n && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return standin.Payloads();
  }
};

TEST(MdnsPublisher, SendsTheEntryAnnouncesResendsAndWithdrawsOnStop) {
  SKIP_WITHOUT_NETNS();
  NetnsPair ns;
  ASSERT_TRUE(ns.ok());
  LogCapture log;
  ConnectedClient discovery;
  Querier peer = Querier::Open(ns, AF_INET, 5353);
  const std::string entry =
      discovery::EncodeEntry(BuildDiscoveryEntry(deck(), "0.0.0.0", 21001, "127.0.0.1")).value();

  CancelToken root = CancelToken::Root();
  const auto created = Clock::now();
  auto publisher = NetnsPair::In(ns.a(), [&] { return NewMDNSPublisher(root, deck(), "0.0.0.0", 21001, {1000ms}); });
  ASSERT_TRUE(publisher);

  auto announced = peer.NextWith(mdns::kTypeSRV, 3s);
  ASSERT_TRUE(announced);
  const auto& answers = announced->message.answers;
  EXPECT_EQ(answers[0].target, (mdns::Name{"A1B2C3", "_pnud", "_tcp", "local"}));
  EXPECT_EQ(answers[1].port, 21001);
  EXPECT_EQ(answers[2].txt, (std::vector<std::string>{"pid=132", "vid=4057", "sn=A1B2C3", "proto=2"}));

  // Sent at creation and after 1, 2 and 3 s; stopped at 3.5 s (well after the name is
  // probed and announced, even on a loaded machine), then never again.
  std::this_thread::sleep_until(created + 3500ms);
  publisher->Stop();
  ASSERT_TRUE(NextGoodbye(peer, 2s)) << "no goodbye after Stop";
  publisher->Stop();
  std::this_thread::sleep_for(700ms);
  auto payloads = discovery.standin.Payloads();
  EXPECT_EQ(payloads.size(), 4u);
  for (const auto& p : payloads) EXPECT_EQ(p, entry);

  publisher.reset();
  const std::string text = log.Text();
  EXPECT_NE(text.find("mdns:NewMDNSPublisher: Stream Deck Plus (A1B2C3)  Address: 0.0.0.0:21001\\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("mdns:Stop(0.0.0.0:21001)\\n"), std::string::npos) << text;
}

TEST(MdnsPublisher, FailedRegistrationLeavesOnlyTheOneEntry) {
  SKIP_WITHOUT_NETNS();
  NetnsPair ns;
  ASSERT_TRUE(ns.ok());
  LogCapture log;
  ConnectedClient discovery;
  CancelToken root = CancelToken::Root();
  auto publisher = NetnsPair::In(ns.a(), [&] { return NewMDNSPublisher(root, deck(""), "0.0.0.0", 21001, {100ms}); });
  EXPECT_FALSE(publisher);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(discovery.standin.Payloads().size(), 1u);
  EXPECT_NE(log.Text().find("mdns: Failed to register mDNS service: empty instance name"), std::string::npos)
      << log.Text();
}

TEST(MdnsPublisher, WithoutAMulticastInterfaceRetriesWithBackOffAndKeepsSendingTheEntry) {
  SKIP_WITHOUT_NETNS();
  NetnsPair ns(false);
  ASSERT_TRUE(ns.ok());
  LogCapture log;
  ConnectedClient discovery;
  CancelToken root = CancelToken::Root();
  // Attempts at 0, 50, 150, 350, 550, ... ms (doubling, capped at 200 ms); entries every 300 ms.
  const PublisherTiming timing{300ms, 50ms, 200ms};
  auto publisher = NetnsPair::In(ns.a(), [&] { return NewMDNSPublisher(root, deck(), "0.0.0.0", 21001, timing); });
  ASSERT_TRUE(publisher) << "a failure that may pass must not end the announcement for good";
  std::this_thread::sleep_for(1500ms);
  const std::string text = log.Text();
  std::size_t attempts = 0;
  for (std::size_t at = 0; (at = text.find("mdns: Failed to register mDNS service: ", at)) != std::string::npos; ++at)
    ++attempts;
  // 9 on time; without the cap 5, without the doubling 30.
  EXPECT_GE(attempts, 7u) << text;
  EXPECT_LE(attempts, 10u) << text;
  EXPECT_GE(discovery.standin.Payloads().size(), 4u) << "the entry waits for no announcement";
  EXPECT_NE(text.find("A1B2C3 is not announced yet, retrying: "), std::string::npos) << text;

  ASSERT_EQ(ns.BringUp(), "");
  Querier peer = Querier::Open(ns, AF_INET, 5353);
  ASSERT_TRUE(peer.NextWith(mdns::kTypeSRV, 3s)) << log.Text();
  EXPECT_NE(log.Text().find("A1B2C3 announced after "), std::string::npos) << log.Text();
  publisher->Stop();
  EXPECT_TRUE(NextGoodbye(peer, 2s));
}

TEST(MdnsPublisher, CancellingTheHandlersTokenWithdrawsTheAnnouncement) {
  SKIP_WITHOUT_NETNS();
  NetnsPair ns;
  ASSERT_TRUE(ns.ok());
  ConnectedClient discovery;
  Querier peer = Querier::Open(ns, AF_INET, 5353);
  CancelToken handler = CancelToken::Root();
  auto publisher = NetnsPair::In(ns.a(), [&] { return NewMDNSPublisher(handler, deck(), "0.0.0.0", 21001); });
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(peer.NextWith(mdns::kTypeSRV, 3s));
  handler.Cancel();
  ASSERT_TRUE(NextGoodbye(peer, 2s));
  EXPECT_EQ(discovery.WaitPayloads(1, 2s).size(), 1u);
}

}  // namespace
}  // namespace ferry::test
