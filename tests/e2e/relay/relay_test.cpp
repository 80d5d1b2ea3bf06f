// The relay child end to end: the shipped binary, a simulated device, a real TCP client.
#include <bson/bson.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "common/proc.hpp"
#include "peers.hpp"
#include "relay_harness.hpp"

namespace ferry::test {
namespace {

using fakehid::CallKind;
using fakehid::IsKind;
using fakehid::IsWrite;

constexpr std::size_t kMaxRelayPayload = 65532;  // 3 + length must fit 16 bits

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<NetnsScope>(linkUp_);
    if (!ns_->ok()) GTEST_SKIP() << ns_->error();
    hid_ = std::make_unique<fakehid::FakeHid>();
    standin_ = std::make_unique<SuiteStandin>();
  }
  void TearDown() override {
    children_.clear();
    standin_.reset();
    hid_.reset();
    ns_.reset();
  }

  // Plugs the device and starts its relay child; AssertListening(port) before use.
  int LaunchRelay(const fakehid::DeviceSpec& spec) {
    hid_->Plug(spec);
    int port = FreePort();
    children_.push_back(std::make_unique<RelayChild>(*hid_, *standin_, spec.path, port));
    return port;
  }
  void AssertListening(int port, std::size_t childIndex = 0) {
    ASSERT_TRUE(WaitListening(port, 10s)) << children_.at(childIndex)->Log();
  }
  int StartRelay(const fakehid::DeviceSpec& spec) {
    int port = LaunchRelay(spec);
    AssertListening(port, children_.size() - 1);
    return port;
  }
  RelayChild& Child(std::size_t i = 0) { return *children_.at(i); }
  // Discovery entries the stand-in has received so far.
  std::size_t Entries() {
    std::size_t n = 0;
    for (const auto& f : standin_->Frames()) {
      auto doc = f.find("doc");
      if (doc != f.end() && doc->is_object() && doc->value("type", "") == "entry") ++n;
    }
    return n;
  }
  bool WaitEntries(std::size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Entries() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  Client Connect(int port) {
    auto c = Client::Connect(port);
    EXPECT_TRUE(c.has_value()) << "refused on " << port;
    if (!c) throw std::runtime_error("no connection");
    return std::move(*c);
  }

  bool linkUp_ = true;  // false: the child starts without any multicast interface
  std::unique_ptr<NetnsScope> ns_;
  std::unique_ptr<fakehid::FakeHid> hid_;
  std::unique_ptr<SuiteStandin> standin_;
  std::vector<std::unique_ptr<RelayChild>> children_;
};

fakehid::DeviceSpec panel(const std::string& serial, std::uint16_t productId = 0x0080) {
  return fakehid::PanelSpec(serial, productId);
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
  return b;
}

TEST_F(RelayTest, ServesOneClientAtATimeInBothDirections) {
  auto spec = panel("SIMRELAY1");
  int port = StartRelay(spec);
  {
    Client c = Connect(port);
    ASSERT_TRUE(WaitListening(port, 3s, false)) << "a listener while a client is served";
    EXPECT_FALSE(Client::Connect(port).has_value());

    c.Send({1, 2, 0, 0, 7});
    auto w = hid_->WaitForCall(IsWrite(spec.path));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->data, (Bytes{0, 7}));

    // Several packets in one segment, then one packet a byte at a time.
    std::size_t from = hid_->Calls().size();
    Bytes burst;
    for (std::uint8_t i = 1; i <= 3; ++i) {
      Bytes p = Frame(1, pattern(1024, i));
      burst.insert(burst.end(), p.begin(), p.end());
    }
    c.Send(burst);
    c.SendSlowly(Frame(1, pattern(9, 4)));
    auto writes = hid_->WaitForCalls(IsWrite(spec.path), 4, 5s, from);
    ASSERT_EQ(writes.size(), 4u);
    for (std::uint8_t i = 1; i <= 3; ++i) EXPECT_EQ(writes[i - 1].data, pattern(1024, i));
    EXPECT_EQ(writes[3].data, pattern(9, 4));

    for (std::size_t n : {64u, 512u, 1u}) {
      SCOPED_TRACE(n);
      Bytes report = pattern(n, static_cast<std::uint8_t>(n));
      ASSERT_GE(hid_->PushInput(spec.path, report), 1);
      auto got = c.ReadPacket();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, Frame(1, report));
    }
  }
  // The client left: one reset report for its driver, then the relay listens again
  // and the next client gets its own reset.
  auto resets = hid_->WaitForCalls(IsKind(CallKind::SendFeature, spec.path), 1);
  ASSERT_EQ(resets.size(), 1u);
  Bytes want(32, 0);
  want[0] = 0x03;
  want[1] = 0x02;
  EXPECT_EQ(resets[0].data, want);
  ASSERT_TRUE(WaitListening(port, 6s));
  EXPECT_TRUE(hid_->WaitForOpenHandles(spec.path, 0, 1s)) << "device still open between clients";
  { Client again = Connect(port); }
  EXPECT_EQ(hid_->WaitForCalls(IsKind(CallKind::SendFeature, spec.path), 2).size(), 2u);

  // Stopped while it waits for a client: the listener goes at once and the child ends.
  ASSERT_TRUE(WaitListening(port, 6s));
  Child().process().Signal(SIGINT);
  EXPECT_TRUE(WaitListening(port, 1s, false));
  EXPECT_EQ(Child().process().Wait(6s), 0) << Child().process().Stderr();
}

// Reads the elements of a strictly validated BSON document: key and type.
std::vector<std::pair<std::string, bson_type_t>> bsonElements(const Bytes& doc, std::string& path) {
  std::vector<std::pair<std::string, bson_type_t>> out;
  bson_t b;
  if (!bson_init_static(&b, doc.data(), doc.size()) || !bson_validate(&b, BSON_VALIDATE_UTF8, nullptr)) return out;
  bson_iter_t it;
  bson_iter_init(&it, &b);
  while (bson_iter_next(&it)) {
    out.emplace_back(bson_iter_key(&it), bson_iter_type(&it));
    if (out.back().first == "path") path = bson_iter_utf8(&it, nullptr);
  }
  return out;
}

TEST_F(RelayTest, CommandsAndTheirAnswers) {
  auto spec = panel("SIMRELAY2");
  Bytes answer17 = pattern(17, 0x40);
  answer17[0] = 0x05;
  spec.featureAnswers[0x05] = answer17;
  int port = StartRelay(spec);
  Client c = Connect(port);

  // Feature report: no answer on success.
  Bytes feature = pattern(32, 0x10);
  feature[0] = 0x03;
  c.Send(Frame(0, feature));
  auto sent = hid_->WaitForCall(IsKind(CallKind::SendFeature, spec.path));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->data, feature);

  // An empty device-info request is only logged; an undefined command of length 0
  // too; the feature fetch behind them is the first thing answered.
  Bytes request(17, 0);
  request[0] = 0x05;
  Bytes pipelined = {3, 0, 0, 9, 0, 0};
  Bytes get = Frame(2, request);
  pipelined.insert(pipelined.end(), get.begin(), get.end());
  c.Send(pipelined);
  auto got = c.ReadPacket();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Frame(2, answer17));

  c.Send({3, 1, 0, 0});
  got = c.ReadPacket();
  ASSERT_TRUE(got);
  ASSERT_EQ((*got)[0], 3);
  Bytes doc(got->begin() + 3, got->end());
  std::string path;
  auto elements = bsonElements(doc, path);
  const std::vector<std::pair<std::string, bson_type_t>> want = {
      {"path", BSON_TYPE_UTF8},       {"vendorid", BSON_TYPE_INT32},   {"productid", BSON_TYPE_INT32},
      {"serialnbr", BSON_TYPE_UTF8},  {"releasenbr", BSON_TYPE_INT32}, {"mfrstr", BSON_TYPE_UTF8},
      {"productstr", BSON_TYPE_UTF8}, {"usagepage", BSON_TYPE_INT32},  {"usage", BSON_TYPE_INT32},
      {"interfacenbr", BSON_TYPE_INT32}, {"bustype", BSON_TYPE_INT32}};
  EXPECT_EQ(elements, want);
  EXPECT_EQ(path, spec.path);

  // Input reports and answers share the way back; each arrives whole, never interleaved.
  Bytes requests;
  for (int i = 0; i < 20; ++i) requests.insert(requests.end(), get.begin(), get.end());
  c.Send(requests);
  for (std::uint8_t i = 0; i < 20; ++i) ASSERT_GE(hid_->PushInput(spec.path, pattern(64, i)), 1);
  int answers = 0;
  std::uint8_t nextReport = 0;
  for (int i = 0; i < 40; ++i) {
    auto p = c.ReadPacket();
    ASSERT_TRUE(p);
    if ((*p)[0] == 2) {
      EXPECT_EQ(*p, Frame(2, answer17));
      ++answers;
    } else {
      EXPECT_EQ(*p, Frame(1, pattern(64, nextReport++)));
    }
  }
  EXPECT_EQ(answers, 20);

  EXPECT_TRUE(c.QuietFor(300ms));

  // Stopping the child while it serves: the client is let go and the process ends cleanly.
  Child().process().Signal(SIGINT);
  EXPECT_TRUE(c.ClosedWithin(3s));
  EXPECT_EQ(Child().process().Wait(8s), 0) << Child().process().Stderr();
}

TEST_F(RelayTest, EachWayAServiceEnds) {
  struct Case {
    const char* serial;
    std::function<void(Client&, const std::string& path)> act;
    Bytes answer;  // expected before the close
    std::chrono::milliseconds within;
  } cases[] = {
      {"SIMUNDEFINED", [](Client& c, const std::string&) { c.Send({9, 1, 0, 0}); }, {}, 1500ms},
      {"SIMFEATURE",
       [&](Client& c, const std::string& path) {
         hid_->RefuseSendFeature(path);
         c.Send(Frame(0, Bytes(32, 3)));
       },
       {254, 0, 0}, 3500ms},
      {"SIMFETCH",
       [&](Client& c, const std::string& path) {
         hid_->RefuseGetFeature(path);
         c.Send(Frame(2, Bytes(17, 5)));
       },
       {254, 0, 0}, 3500ms},
      {"SIMINFO",
       [&](Client& c, const std::string& path) {
         hid_->FailDeviceInfo(path);
         c.Send({3, 1, 0, 0});
       },
       {253, 0, 0}, 3500ms},
      {"SIMWRITE",
       [&](Client& c, const std::string& path) {
         hid_->FailWrite(path, 3);
         c.Send({1, 2, 0, 0, 7});
       },
       {}, 3500ms},
      {"SIMREAD", [&](Client&, const std::string& path) { EXPECT_GE(hid_->InjectReadError(path), 1); }, {}, 3500ms},
      {"SIMUNPLUG", [&](Client&, const std::string& path) { hid_->Unplug(path); }, {}, 3500ms},
  };
  std::vector<int> ports;
  for (const Case& c : cases) ports.push_back(LaunchRelay(panel(c.serial)));
  for (std::size_t i = 0; i < ports.size(); ++i) AssertListening(ports[i], i);
  std::vector<Client> clients;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    clients.push_back(Connect(ports[i]));
    ASSERT_TRUE(hid_->WaitForOpenHandles(panel(cases[i].serial).path, 2, 3s));
  }
  for (std::size_t i = 0; i < ports.size(); ++i) cases[i].act(clients[i], panel(cases[i].serial).path);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    SCOPED_TRACE(cases[i].serial);
    if (!cases[i].answer.empty()) EXPECT_EQ(clients[i].Read(3), cases[i].answer);
    EXPECT_TRUE(clients[i].ClosedWithin(cases[i].within));
  }
  const std::string writePath = panel("SIMWRITE").path;
  auto failedWrites = hid_->CallsMatching([&](const fakehid::Call& call) {
    return call.kind == CallKind::Write && call.path == writePath && call.failed && call.data == Bytes{0, 7};
  });
  EXPECT_EQ(failedWrites.size(), 3u) << "three attempts for one output report";
  // After each end: the device is closed and the relay listens again. Unplugged, a new
  // client is accepted and let go at once, and the child stays up.
  for (std::size_t i = 0; i < ports.size(); ++i) {
    SCOPED_TRACE(cases[i].serial);
    EXPECT_TRUE(WaitListening(ports[i], 6s));
    EXPECT_TRUE(hid_->WaitForOpenHandles(panel(cases[i].serial).path, 0, 1s));
  }
  Client late = Connect(ports.back());
  EXPECT_TRUE(late.ClosedWithin(2s));
  for (auto& c : children_) EXPECT_TRUE(c->process().Running());
}

TEST_F(RelayTest, ResetReportByDriverOncePerClient) {
  struct Case {
    const char* serial;
    std::uint16_t productId;
    CallKind kind;
    std::vector<Bytes> reports;
    bool failFirstWrite = false;
  };
  auto report = [](std::size_t size, Bytes head) {
    head.resize(size, 0);
    return head;
  };
  std::vector<Case> cases = {
      {"SIMGEN1", 99, CallKind::SendFeature, {report(17, {0x0B, 0x63})}},
      {"SIMGEN2", 128, CallKind::SendFeature, {report(32, {0x03, 0x02})}},
      {"SIMSTUDIO", 170, CallKind::Write, {report(1024, {0x03, 0x05}), report(1024, {0x03, 0x05, 0x01})}},
      {"SIMSTUDIOFAIL", 170, CallKind::Write, {report(1024, {0x03, 0x05})}, true},
      {"SIMPEDAL", 134, CallKind::Write, {}},
      {"SIMUNKNOWN", 0x1234, CallKind::Write, {}},
  };
  std::vector<int> ports;
  for (const Case& c : cases) ports.push_back(LaunchRelay(panel(c.serial, c.productId)));
  for (std::size_t i = 0; i < ports.size(); ++i) AssertListening(ports[i], i);
  {
    std::vector<Client> clients;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      clients.push_back(Connect(ports[i]));
      ASSERT_TRUE(hid_->WaitForOpenHandles(panel(cases[i].serial).path, 2, 3s));
      if (cases[i].failFirstWrite) hid_->FailWrite(panel(cases[i].serial).path, 1);
    }
  }  // every client leaves
  for (std::size_t i = 0; i < cases.size(); ++i) ASSERT_TRUE(WaitListening(ports[i], 6s)) << cases[i].serial;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    const std::string path = panel(c.serial).path;
    auto sends = hid_->CallsMatching([&](const fakehid::Call& call) {
      return call.path == path && (call.kind == CallKind::Write || call.kind == CallKind::SendFeature);
    });
    ASSERT_EQ(sends.size(), c.reports.size());
    for (std::size_t k = 0; k < sends.size(); ++k) {
      EXPECT_EQ(sends[k].kind, c.kind);
      EXPECT_EQ(sends[k].data, c.reports[k]);
    }
    if (c.failFirstWrite) EXPECT_TRUE(sends[0].failed);
  }
}

TEST_F(RelayTest, UnusablePortLeavesTheChildIdle) {
  auto spec = panel("SIMPORT");
  hid_->Plug(spec);
  int taken = FreePort();
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(taken));
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);

  struct Case {
    std::int64_t port;
    std::string error;
  } cases[] = {
      {70000, "listen tcp4: address 70000: invalid port"},
      {-1, "listen tcp4: address -1: invalid port"},
      {taken, "listen tcp4 :" + std::to_string(taken) + ": bind: address already in use"},
  };
  std::vector<std::unique_ptr<RelayChild>> relays;
  for (const Case& c : cases) relays.push_back(std::make_unique<RelayChild>(*hid_, *standin_, spec.path, c.port));
  for (std::size_t i = 0; i < relays.size(); ++i) {
    SCOPED_TRACE(cases[i].port);
    EXPECT_TRUE(relays[i]->WaitForLog("usb-devicehandler:New(): Error opening tcp listener: " + cases[i].error + "\\n", 10s))
        << relays[i]->Log();
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(IsListening(70000 - 65536)) << "the port wrapped";
  for (auto& r : relays) {
    EXPECT_TRUE(r->process().Running());
    r->process().Signal(SIGINT);
  }
  for (auto& r : relays) EXPECT_EQ(r->process().Wait(5s), 0);
  ::close(blocker);
}

// Port 0 would have the system pick a port that neither the supervisor nor any
// announcement knows: the child refuses it before it announces anything.
TEST_F(RelayTest, PortZeroIsRefused) {
  auto spec = panel("SIMPORTZERO");
  hid_->Plug(spec);
  RelayChild relay(*hid_, *standin_, spec.path, 0);
  EXPECT_EQ(relay.process().Wait(10s), 1) << relay.Log();
  EXPECT_NE(relay.Log().find(R"("msg":"invalid port value: 0 port must not be 0")"), std::string::npos) << relay.Log();
  EXPECT_EQ(Entries(), 0u) << "announced a port no listener has";
  EXPECT_TRUE(hid_->CallsMatching(IsKind(CallKind::Open, spec.path)).empty());
}

TEST_F(RelayTest, BadClientsNeverStopTheRelay) {
  auto spec = panel("SIMBAD");
  int port = StartRelay(spec);
  {
    // Lengths that a 16-bit packet size cannot hold are skipped whole; the stream stays
    // in step and the next packet is carried out.
    Client c = Connect(port);
    for (std::uint32_t len : {65533u, 65534u, 65535u}) {
      Bytes big = {1, static_cast<std::uint8_t>(len & 0xFF), static_cast<std::uint8_t>(len >> 8)};
      big.resize(3 + len, 0xEE);
      c.Send(big);
    }
    std::size_t from = hid_->Calls().size();
    c.Send({1, 2, 0, 0, 42});
    auto w = hid_->WaitForCall(IsWrite(spec.path), 5s, from);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->data, (Bytes{0, 42}));
    // Leaving in the middle of a payload is a client leaving: reset, then listen again.
    c.Send({1, 100, 0, 1, 2, 3});
  }
  EXPECT_TRUE(hid_->WaitForCall(IsKind(CallKind::SendFeature, spec.path)));
  ASSERT_TRUE(WaitListening(port, 6s));

  // A client that never reads: the device's reports pile up to the queue's bound and no
  // further; the relay's memory stays flat, and the service still ends cleanly.
  Client idle = Connect(port);
  int bufSize = 4096;
  ::setsockopt(idle.fd(), SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof bufSize);
  ASSERT_TRUE(hid_->WaitForOpenHandles(spec.path, 2, 3s));
  long before = StatusKb(Child().process().Pid(), "VmRSS").value_or(-1);
  int pushed = 0;
  while (pushed < 20000 && hid_->PushInput(spec.path, Bytes(512, 0x77), 200ms) > 0) ++pushed;
  EXPECT_LT(pushed, 20000) << "the relay kept taking reports from a client that never reads";
  long after = StatusKb(Child().process().Pid(), "VmRSS").value_or(-1);
  EXPECT_LT(after - before, 8 * 1024) << "RSS grew from " << before << " to " << after << " KiB";
  idle.Close();
  EXPECT_TRUE(WaitListening(port, 6s));
  EXPECT_TRUE(Child().process().Running());
}


// Sends until the relay has stopped taking bytes for a while; returns the bytes sent.
std::size_t sendUntilStalled(Client& c, const Bytes& packet, std::chrono::milliseconds stall = 500ms) {
  std::size_t sent = 0, offset = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - lastProgress < stall) {
    ssize_t n = ::send(c.fd(), packet.data() + offset, packet.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      offset = (offset + static_cast<std::size_t>(n)) % packet.size();
      lastProgress = std::chrono::steady_clock::now();
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      std::this_thread::sleep_for(5ms);
    } else {
      break;
    }
  }
  return sent;
}

TEST_F(RelayTest, ClientThatFloodsRequestsWithoutReadingThenLeaves) {
  auto spec = panel("SIMFLOOD");
  int port = StartRelay(spec);
  const auto resets = [&] { return hid_->CallsMatching(IsKind(CallKind::SendFeature, spec.path)).size(); };
  {
    // Largest get-feature requests, never reading an answer: the relay's writer blocks on
    // the full socket, both queues fill, and the relay stops reading the client.
    Client c = Connect(port);
    int small = 4096;
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(hid_->WaitForOpenHandles(spec.path, 2, 3s));
    Bytes request(kMaxRelayPayload, 0);
    request[0] = 0x05;
    std::size_t sent = sendUntilStalled(c, Frame(2, request));
    EXPECT_GT(sent, 100 * request.size()) << "the relay stopped reading before its queues could fill";
    EXPECT_EQ(resets(), 0u);
  }  // leaves with answers unread: the connection is reset
  const auto left = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitListening(port, 6s)) << Child().Log();
  const double relisten = std::chrono::duration<double>(std::chrono::steady_clock::now() - left).count();
  EXPECT_EQ(resets(), 1u) << "one reset for the client that left";

  // The next client is served, and its own leave brings its own reset.
  {
    Client next = Connect(port);
    next.Send({3, 1, 0, 0});
    auto info = next.ReadPacket();
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)[0], 3);
  }
  const double served = std::chrono::duration<double>(std::chrono::steady_clock::now() - left).count();
  EXPECT_EQ(hid_->WaitForCalls(IsKind(CallKind::SendFeature, spec.path), 2, 6s).size(), 2u);
  ASSERT_TRUE(WaitListening(port, 6s));
  EXPECT_EQ(resets(), 2u) << "one reset per client";
  std::printf("[ figures ] flood then leave: listening again after %.2f s, next client served after %.2f s\n",
              relisten, served);
  EXPECT_TRUE(Child().process().Running());
}

class RelayWithoutMulticastTest : public RelayTest {
 protected:
  RelayWithoutMulticastTest() { linkUp_ = false; }
};

TEST_F(RelayWithoutMulticastTest, ServesUnannouncedAndAnnouncesOnceItCan) {
  // No interface can carry multicast yet: the announcement cannot start, the relay
  // serves all the same. Without a serial it never could, and that child stays idle.
  auto spec = panel("SIMNOMCAST");
  const auto started = std::chrono::steady_clock::now();
  int port = LaunchRelay(spec);
  int noSerialPort = LaunchRelay(panel(""));
  AssertListening(port);
  const double listening = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_TRUE(Child().WaitForLog("mdns: Failed to register mDNS service: ", 2s)) << Child().Log();
  {
    Client c = Connect(port);
    c.Send({3, 1, 0, 0});
    auto info = c.ReadPacket();
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)[0], 3);
  }
  ASSERT_TRUE(hid_->WaitForCall(IsKind(CallKind::SendFeature, spec.path)));
  ASSERT_TRUE(WaitListening(port, 6s));

  // The discovery entry of the new waiting period goes at once and again 10 s later,
  // however the announcement fares.
  std::this_thread::sleep_for(200ms);
  const std::size_t sent = Entries();
  EXPECT_TRUE(WaitEntries(sent + 1, 12s)) << "no resend while unannounced";

  EXPECT_TRUE(Child(1).WaitForLog("usb-devicehandler:New(): Error starting mDNS publisher\\n", 1s)) << Child(1).Log();
  EXPECT_FALSE(IsListening(noSerialPort));

  // Multicast becomes possible: the retry announces the device to an independent peer.
  ASSERT_EQ(ns_->pair().BringUp(), "");
  const auto up = std::chrono::steady_clock::now();
  ZeroconfPeer peer(ns_->pair().b(), "10.77.0.2", "_pnud._tcp.local.");
  ASSERT_TRUE(peer.WaitReady(15s)) << peer.Stderr();
  auto added = peer.WaitNamed("added", "SIMNOMCAST._pnud._tcp.local.", 35s);
  ASSERT_FALSE(added.is_null()) << Child().Log();
  EXPECT_EQ(added["port"], port);
  const double announced = std::chrono::duration<double>(std::chrono::steady_clock::now() - up).count();
  EXPECT_FALSE(IsListening(noSerialPort));
  EXPECT_TRUE(Child(1).process().Running());
  std::printf("[ figures ] no multicast at start: listening after %.2f s; announced %.2f s after the link came up\n",
              listening, announced);
}

// Standard output and error are pipes that nobody reads (a stalled journal): the child
// still starts, serves, relays and ends on SIGINT in its usual time; what it could not
// write is counted, and the count is written once the reader is back.
TEST_F(RelayTest, AStalledLogReaderCostsCountedLinesNeverTheRelay) {
  using Clock = std::chrono::steady_clock;
  auto spec = panel("SIMSTALL1");
  Bytes answer(17, 0x42);
  answer[0] = 0x05;
  spec.featureAnswers[0x05] = answer;
  Bytes request(17, 0);
  request[0] = 0x05;
  hid_->Plug(spec);
  for (bool resumeBeforeExit : {false, true}) {
    SCOPED_TRACE(resumeBeforeExit ? "reader back before the end" : "reader stalled to the end");
    int port = FreePort();
    auto started = Clock::now();
    RelayChild child(*hid_, *standin_, spec.path, port, "log", {}, /*stallOutput=*/true);
    ASSERT_TRUE(WaitListening(port, 20s));
    {
      Client c = Connect(port);
      c.Send(Frame(2, request));
      auto got = c.ReadPacket(10s);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, Frame(2, answer));
      std::cout << "[figure] stalled stdout: seconds until a client is served: "
                << std::chrono::duration<double>(Clock::now() - started).count() << "\n";
      // Each oversized packet is dropped with a log line: far more lines than a stalled
      // stream can hold.
      Bytes oversized = Frame(1, Bytes(0xFFFF, 7));
      for (int i = 0; i < 3000; ++i) c.Send(oversized);
      c.Send(Frame(2, request));
      got = c.ReadPacket(20s);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, Frame(2, answer));
    }
    if (resumeBeforeExit) {
      child.process().ResumeOutput();
      const std::string notice = "lines dropped while standard output was not being read";
      ASSERT_TRUE(child.WaitForLog(notice, 10s));
      std::string out = child.Log();
      std::size_t at = out.find(notice);
      const std::string prefix = "\"msg\":\"logging:writer(): ";
      std::size_t msg = out.rfind(prefix, at);
      ASSERT_NE(msg, std::string::npos);
      long dropped = std::stol(out.substr(msg + prefix.size()));
      std::cout << "[figure] stalled stdout: lines dropped: " << dropped << "\n";
      EXPECT_GT(dropped, 0);
    }
    ASSERT_TRUE(child.process().WaitCatches(SIGINT, 10s));
    auto stopping = Clock::now();
    child.process().Signal(SIGINT);
    auto status = child.process().Wait(15s);
    double seconds = std::chrono::duration<double>(Clock::now() - stopping).count();
    std::cout << "[figure] stalled stdout: seconds from SIGINT until exit: " << seconds << "\n";
    EXPECT_EQ(status, 0);
    EXPECT_LT(seconds, 10.0);
  }
}

// A discovery service that accepts the child's connection and never reads it: once the
// connection is full, the announcement a new wait starts with cannot go out. The relay
// goes on listening and serving; the stalled connection is given up and dialled afresh.
TEST_F(RelayTest, ADiscoveryServiceThatNeverReadsDoesNotTakeTheRelayOffline) {
  using Clock = std::chrono::steady_clock;
  // Small socket buffers in this test's namespace, so that the connection fills after a
  // few announcements instead of thousands.
  std::string sysctl = "ip netns exec " + ns_->name() +
                       " sysctl -qw net.ipv4.tcp_wmem='4096 4096 4096' net.ipv4.tcp_rmem='4096 4096 4096'";
  ASSERT_EQ(std::system(sysctl.c_str()), 0);
  standin_ = std::make_unique<SuiteStandin>(std::vector<std::string>{"--discovery-no-read"});
  auto spec = panel("SIMNOREAD1");
  // The longest strings USB allows: the largest announcements a real panel makes.
  spec.manufacturer = std::string(126, 'm');
  spec.product = std::string(126, 'p');
  Bytes answer(17, 0x42);
  answer[0] = 0x05;
  spec.featureAnswers[0x05] = answer;
  Bytes request(17, 0);
  request[0] = 0x05;
  int port = StartRelay(spec);
  double longestGap = 0, shortestGap = 1e9;
  int cycles = 0;
  bool stalled = false;
  // Each served client ends the wait; the next one starts with an announcement.
  for (int cycle = 0; cycle < 40 && !stalled; ++cycle) {
    auto left = Clock::now();
    ASSERT_TRUE(WaitListening(port, 20s)) << "cycle " << cycle << "\n" << Child().Log();
    {
      Client c = Connect(port);
      c.Send(Frame(2, request));
      auto got = c.ReadPacket(10s);
      ASSERT_TRUE(got) << "cycle " << cycle;
      EXPECT_EQ(*got, Frame(2, answer));
    }
    double gap = std::chrono::duration<double>(Clock::now() - left).count();
    longestGap = std::max(longestGap, gap);
    shortestGap = std::min(shortestGap, gap);
    ++cycles;
    stalled = Child().Log().find("Connection stalled, reconnecting") != std::string::npos;
  }
  ASSERT_TRUE(stalled) << Child().Log();
  std::cout << "[figure] never-reading discovery service: longest time from a client's leave until the next "
               "is served: "
            << longestGap << " s (shortest " << shortestGap << " s, " << cycles << " clients)\n";
  // Dialled afresh, and the relay still serves.
  EXPECT_TRUE(standin_->WaitForConnections(2, 10s));
  ASSERT_TRUE(WaitListening(port, 20s));
  Client c = Connect(port);
  c.Send(Frame(2, request));
  EXPECT_TRUE(c.ReadPacket(10s));
}

}  // namespace
}  // namespace ferry::test
