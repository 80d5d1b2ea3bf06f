// A device-relay child announces its device while it waits, as an independent peer
// sees it: hidferry child with a simulated panel and the suite stand-in in namespace A,
// python3-zeroconf and the relay's client in namespace B.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>

#include "core/fd.hpp"
#include "fakehid_control.hpp"
#include "netns/netns.hpp"
#include "peers.hpp"
#include "querier.hpp"
#include "relay_harness.hpp"
#include "subprocess.hpp"

namespace ferry::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A client in namespace B, connected to the relay on port 21001 of namespace A.
Fd connectClient(const NetnsPair& ns) {
  return NetnsPair::In(ns.b(), [] {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(21001);
    inet_pton(AF_INET, "10.77.0.1", &to.sin_addr);
    EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return fd;
  });
}

TEST(ChildAnnouncement, AnnouncedWhileWaitingWithdrawnWhileServingBackAfterTheClientLeaves) {
  if (auto why = NetnsSkipReason(); !why.empty()) GTEST_SKIP() << why;
  NetnsPair ns;
  ASSERT_TRUE(ns.ok());
  fakehid::FakeHid hid;
  const fakehid::DeviceSpec panel = fakehid::PanelSpec("A1B2C3");
  hid.Plug(panel);
  StandinInNamespace standin(ns.a());
  ASSERT_TRUE(standin.Start());
  ZeroconfPeer peer(ns.b(), "10.77.0.2", "_pnud._tcp.local.");
  ASSERT_TRUE(peer.WaitReady(15s)) << peer.Stderr();

  Subprocess::Options child = RelayChildOptions(hid, standin.Watchdog(), panel.path, 21001);
  child.netns = NetnsExec(ns.a());
  Subprocess relay(child);

  // Announced: DNS-SD as zeroconf resolves it, and the entry at the discovery service.
  json added = peer.WaitEvent("added", 0, 15s);
  ASSERT_FALSE(added.is_null()) << relay.Stdout() << relay.Stderr();
  EXPECT_EQ(added["name"], "A1B2C3._pnud._tcp.local.");
  EXPECT_EQ(added["port"], 21001);
  EXPECT_EQ(added["txt"], json({"pid=128", "vid=4057", "sn=A1B2C3", "proto=2"}));
  auto addresses = added["addresses"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "10.77.0.1"), addresses.end()) << added.dump();

  auto entries = standin.WaitEntries(1, 5s);
  ASSERT_GE(entries.size(), 1u);
  const std::string label = "Simulated Devices Simulated 15-key panel (A1B2C3)";
  EXPECT_EQ(entries[0], json::parse(R"({"type":"entry","instance":")" + label +
                                    R"(","addresses":["127.0.0.1"],"port":21001,"hostname":"localhost",)"
                                    R"("text":["sn=A1B2C3","pid=128","vid=4057","proto=2","mf=Simulated Devices",)"
                                    R"("md=)" + label + R"("],"service":"_pnud._tcp","domain":"local","source":"hidferry"})"));

  // A client takes the relay: the announcement goes.
  Fd client = connectClient(ns);
  ASSERT_FALSE(peer.WaitEvent("removed", 0, 5s).is_null()) << "still announced while a client is served";
  const std::size_t entriesWhileServed = standin.Entries().size();

  // The client leaves: announced again, with a new entry.
  client.Reset();
  ASSERT_FALSE(peer.WaitEvent("added", 1, 10s).is_null()) << relay.Stdout();
  EXPECT_GT(standin.WaitEntries(entriesWhileServed + 1, 5s).size(), entriesWhileServed);

  // The child is stopped: it withdraws before it exits.
  relay.Signal(SIGINT);
  ASSERT_FALSE(peer.WaitEvent("removed", 1, 5s).is_null()) << "no goodbye from a stopped child";
  EXPECT_EQ(relay.Wait(10s), 0);
  EXPECT_NE(relay.Stdout().find("mdns:Stop(0.0.0.0:21001)\\n"), std::string::npos);
}

// A relay child for the panel at path, in namespace ns and in a UTS namespace of its own
// with the given host name, as on a machine of its own.
std::unique_ptr<Subprocess> startChild(const std::string& ns, const std::string& hostName, const std::string& watchdog,
                                       fakehid::FakeHid& hid, const std::string& path, int port) {
  Subprocess::Options child = RelayChildOptions(hid, watchdog, path, port);
  child.netns = NetnsExec(ns);
  child.netns.insert(child.netns.end(),
                     {"unshare", "--uts", "sh", "-c", "hostname " + hostName + " && exec \"$0\" \"$@\""});
  return std::make_unique<Subprocess>(child);
}

TEST(ChildAnnouncement, ClonedPanelsOnTwoHostsAndAnEarlierHolderOfTheNameGetANameEach) {
  if (auto why = NetnsSkipReason(); !why.empty()) GTEST_SKIP() << why;
  NetnsPair ns;
  ASSERT_TRUE(ns.ok());
  fakehid::FakeHid hid;
  hid.Plug(fakehid::PanelSpec("A1B2C3", 0x0080, "/dev/hidraw-sim-hosta"));
  hid.Plug(fakehid::PanelSpec("A1B2C3", 0x0080, "/dev/hidraw-sim-hostb"));
  StandinInNamespace standinA(ns.a()), standinB(ns.b());
  ASSERT_TRUE(standinA.Start());
  ASSERT_TRUE(standinB.Start());
  // An independent responder holds the serial as its instance name before either child runs.
  ZeroconfPeer holder(ns.b(), "10.77.0.2", "_pnud._tcp.local.", "A1B2C3");
  ASSERT_FALSE(holder.WaitEvent("registered", 0, 20s).is_null()) << holder.Stderr();

  auto childA = startChild(ns.a(), "hosta", standinA.Watchdog(), hid, "/dev/hidraw-sim-hosta", 21001);
  json a = holder.WaitNamed("added", "A1B2C3 (2)._pnud._tcp.local.", 15s);
  ASSERT_FALSE(a.is_null()) << childA->Stdout() << childA->Stderr();
  auto childB = startChild(ns.b(), "hostb", standinB.Watchdog(), hid, "/dev/hidraw-sim-hostb", 21002);
  json b = holder.WaitNamed("added", "A1B2C3 (3)._pnud._tcp.local.", 15s);
  ASSERT_FALSE(b.is_null()) << childB->Stdout() << childB->Stderr();

  // Each name resolves to its own host; the TXT sn stays the serial.
  EXPECT_EQ(a["server"], "hosta.local.");
  EXPECT_EQ(a["port"], 21001);
  EXPECT_EQ(a["txt"], json({"pid=128", "vid=4057", "sn=A1B2C3", "proto=2"}));
  EXPECT_EQ(b["server"], "hostb.local.");
  EXPECT_EQ(b["port"], 21002);
  EXPECT_EQ(b["txt"], json({"pid=128", "vid=4057", "sn=A1B2C3", "proto=2"}));
  json held = holder.WaitNamed("added", "A1B2C3._pnud._tcp.local.", 1s);
  ASSERT_FALSE(held.is_null());
  EXPECT_EQ(held["server"], "zcowner.local.") << "the earlier holder lost its name";

  // Each rename is logged.
  const std::string renamedA = R"(mdns: Instance name \"A1B2C3\" is in use on the network; announcing as \"A1B2C3 (2)\")";
  const std::string renamedB = R"(mdns: Instance name \"A1B2C3 (2)\" is in use on the network; announcing as \"A1B2C3 (3)\")";
  EXPECT_NE(childA->Stdout().find(renamedA), std::string::npos) << childA->Stdout();
  EXPECT_NE(childB->Stdout().find(renamedA), std::string::npos) << childB->Stdout();
  EXPECT_NE(childB->Stdout().find(renamedB), std::string::npos) << childB->Stdout();

  for (auto* child : {childA.get(), childB.get()}) {
    child->Signal(SIGINT);
    EXPECT_EQ(child->Wait(10s), 0);
  }
}

TEST(ChildAnnouncement, SerialLongerThanAnInstanceNameIsRelayedAndAnnouncedUnderAShortForm) {
  if (auto why = NetnsSkipReason(); !why.empty()) GTEST_SKIP() << why;
  NetnsPair ns;
  ASSERT_TRUE(ns.ok());
  std::string serial = "LONG-";
  while (serial.size() < 100) serial += "0123456789";
  serial.resize(100);
  fakehid::FakeHid hid;
  hid.Plug(fakehid::PanelSpec(serial, 0x0080, "/dev/hidraw-sim-long"));
  StandinInNamespace standin(ns.a());
  ASSERT_TRUE(standin.Start());
  ZeroconfPeer peer(ns.b(), "10.77.0.2", "_pnud._tcp.local.");
  ASSERT_TRUE(peer.WaitReady(15s)) << peer.Stderr();
  auto relay = startChild(ns.a(), "hosta", standin.Watchdog(), hid, "/dev/hidraw-sim-long", 21001);

  json added = peer.WaitEvent("added", 0, 15s);
  ASSERT_FALSE(added.is_null()) << relay->Stdout() << relay->Stderr();
  const std::string name = added["name"];
  EXPECT_TRUE(std::regex_match(name, std::regex(serial.substr(0, 54) + "~[0-9a-f]{8}\\._pnud\\._tcp\\.local\\.")))
      << name;
  EXPECT_EQ(added["txt"], json({"pid=128", "vid=4057", "sn=" + serial, "proto=2"}));
  auto entries = standin.WaitEntries(1, 5s);
  ASSERT_GE(entries.size(), 1u);
  EXPECT_EQ(entries[0]["text"][0], "sn=" + serial);
  EXPECT_NE(entries[0]["instance"].get<std::string>().find("(" + serial + ")"), std::string::npos);

  // The relay serves a client: the announcement goes while it does.
  Fd client = connectClient(ns);
  EXPECT_FALSE(peer.WaitEvent("removed", 0, 5s).is_null()) << relay->Stdout();
  client.Reset();
  relay->Signal(SIGINT);
  EXPECT_EQ(relay->Wait(10s), 0);
}

TEST(ChildAnnouncement, QuestionFloodsDrawAtMostOneReplyPerRecordPerSecondAndNoneOffTheLink) {
  if (auto why = NetnsSkipReason(); !why.empty()) GTEST_SKIP() << why;
  NetnsPair ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(std::system(("ip -n " + ns.b() + " addr add 192.168.77.2/32 dev " + ns.vethB()).c_str()), 0);
  fakehid::FakeHid hid;
  hid.Plug(fakehid::PanelSpec("A1B2C3"));
  StandinInNamespace standin(ns.a());
  ASSERT_TRUE(standin.Start());
  Querier listener = Querier::Open(ns, AF_INET, 5353);
  auto relay = startChild(ns.a(), "hosta", standin.Watchdog(), hid, "/dev/hidraw-sim-A1B2C3", 21001);
  ASSERT_TRUE(listener.NextWith(mdns::kTypeSRV, 10s)) << relay->Stdout();

  // Direct unicast questions, alternating PTR and SRV, from on the link and from off it
  // (a one-address route on B), as fast as one thread sends for 2 s each.
  const mdns::Name type{"_pnud", "_tcp", "local"}, instance{"A1B2C3", "_pnud", "_tcp", "local"};
  struct Case {
    const char* source;
    std::size_t mostToAsker;
  } cases[] = {{"10.77.0.2", 6}, {"192.168.77.2", 0}};
  for (const auto& c : cases) {
    // From port 5353, as an mDNS querier asks. Unicast replies to B's port 5353 land on
    // either of B's sockets there: both are counted.
    Querier asker = Querier::Open(ns, AF_INET, 5353, c.source);
    std::size_t sent = 0, toGroup = 0, toAsker = 0;
    auto take = [&](Querier& q, bool countGroup, std::chrono::milliseconds wait) {
      while (auto r = q.Next(wait)) {
        if ((r->message.flags & mdns::kFlagResponse) == 0) continue;
        if (r->to != "224.0.0.251") {
          ++toAsker;
        } else if (countGroup && r->message.answers.size() < 3) {
          ++toGroup;  // announcements carry every record; a reply to these questions one or two
        }
      }
    };
    const auto end = Clock::now() + 2s;
    while (Clock::now() < end) {
      for (int i = 0; i < 32; ++i, ++sent) {
        asker.SendTo(sent % 2 ? Ask(instance, mdns::kTypeSRV) : Ask(type, mdns::kTypePTR), "10.77.0.1");
      }
      take(asker, false, 1ms);
      take(listener, true, 1ms);
    }
    take(asker, false, 300ms);
    take(listener, true, 10ms);
    std::printf("[ figures ] %zu questions from %s in 2 s: %zu replies to the group, %zu to the asker\n", sent, c.source,
                toGroup, toAsker);
    EXPECT_GT(sent, 1000u);
    EXPECT_EQ(toGroup, 0u) << c.source;
    EXPECT_LE(toAsker, c.mostToAsker) << c.source;
    if (c.mostToAsker > 0) {
      EXPECT_GE(toAsker, 2u) << c.source << ": the asker is answered at all";
    }
  }
  relay->Signal(SIGINT);
  EXPECT_EQ(relay->Wait(10s), 0);
}

}  // namespace
}  // namespace ferry::test
