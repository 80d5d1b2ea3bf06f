// The responder as independent peers see it: mdns-announce in namespace A, Debian's
// python3-zeroconf and Avahi browsing from namespace B.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>

#include "netns/netns.hpp"
#include "peers.hpp"
#include "subprocess.hpp"

namespace ferry::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

#define SKIP_WITHOUT_NETNS()                                                   \
  do {                                                                         \
    if (auto why = NetnsSkipReason(); !why.empty()) GTEST_SKIP() << why;       \
  } while (0)

std::unique_ptr<Subprocess> announce(const std::string& ns, const std::string& instance) {
  return std::make_unique<Subprocess>(Subprocess::Options{
      {FERRY_BIN_DIR "/mdns-announce", "--instance", instance, "--port", "21001", "--host", "announcer", "--txt",
       "pid=132", "--txt", "vid=4057", "--txt", "sn=" + instance, "--txt", "proto=2"},
      {},
      {},
      NetnsExec(ns)});
}

TEST(MdnsPeers, ZeroconfResolvesTheInstanceAndSeesItsGoodbye) {
  SKIP_WITHOUT_NETNS();
  NetnsPair ns;
  ASSERT_TRUE(ns.ok());
  ZeroconfPeer peer(ns.b(), "10.77.0.2", "_pnud._tcp.local.");
  ASSERT_TRUE(peer.WaitReady(15s)) << peer.Stderr();

  auto announcer = announce(ns.a(), "A1B2C3");
  ASSERT_TRUE(announcer->WaitForStdout("READY", 5s)) << announcer->Stdout() << announcer->Stderr();
  json added = peer.WaitEvent("added", 0, 10s);
  ASSERT_FALSE(added.is_null()) << peer.Stderr();
  EXPECT_EQ(added["name"], "A1B2C3._pnud._tcp.local.");
  EXPECT_EQ(added["port"], 21001);
  EXPECT_EQ(added["server"], "announcer.local.");
  EXPECT_EQ(added["txt"], json({"pid=132", "vid=4057", "sn=A1B2C3", "proto=2"}));
  auto addresses = added["addresses"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "10.77.0.1"), addresses.end()) << added.dump();
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "fd77::1"), addresses.end()) << added.dump();

  announcer->Signal(SIGINT);
  ASSERT_TRUE(announcer->WaitForStdout("GONE", 5s));
  json removed = peer.WaitEvent("removed", 0, 5s);
  ASSERT_FALSE(removed.is_null()) << "the peer never saw the goodbye";
  EXPECT_EQ(removed["name"], "A1B2C3._pnud._tcp.local.");
  EXPECT_EQ(announcer->Wait(5s), 0);
}

TEST(MdnsPeers, AvahiResolvesTheInstanceAndSeesItsGoodbye) {
  SKIP_WITHOUT_NETNS();
  NetnsPair ns;
  ASSERT_TRUE(ns.ok());
  AvahiPeer avahi(ns.b(), ns.vethB());
  ASSERT_TRUE(avahi.WaitReady(15s)) << avahi.DaemonLog();
  avahi.StartBrowsing("_pnud._tcp");

  auto announcer = announce(ns.a(), "A1B2C3");
  ASSERT_TRUE(announcer->WaitForStdout("READY", 5s)) << announcer->Stdout() << announcer->Stderr();
  // =;IFACE;IPv4;INSTANCE;TYPE;DOMAIN;HOST;ADDRESS;PORT;TXT (avahi lists TXT items last first)
  auto resolved = avahi.WaitLine("=", "IPv4", 10s);
  ASSERT_GE(resolved.size(), 10u) << avahi.BrowseOutput();
  EXPECT_EQ(resolved[3], "A1B2C3");
  EXPECT_EQ(resolved[4], "_pnud._tcp");
  EXPECT_EQ(resolved[5], "local");
  EXPECT_EQ(resolved[6], "announcer.local");
  EXPECT_EQ(resolved[7], "10.77.0.1");
  EXPECT_EQ(resolved[8], "21001");
  EXPECT_EQ(resolved[9], "\"proto=2\" \"sn=A1B2C3\" \"vid=4057\" \"pid=132\"");
  auto resolved6 = avahi.WaitLine("=", "IPv6", 5s);
  ASSERT_GE(resolved6.size(), 10u) << avahi.BrowseOutput();
  EXPECT_EQ(resolved6[3], "A1B2C3");

  announcer->Signal(SIGINT);
  ASSERT_TRUE(announcer->WaitForStdout("GONE", 5s));
  EXPECT_FALSE(avahi.WaitLine("-", "IPv4", 5s).empty()) << avahi.BrowseOutput();
}

}  // namespace
}  // namespace ferry::test
