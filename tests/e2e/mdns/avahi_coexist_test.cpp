// A relay child next to a running avahi-daemon in the same namespace, on the same
// interface and port 5353, started in either order: an independent peer (python3-zeroconf
// in the other namespace) sees the child's announcement and its withdrawal, and the
// daemon's own service stays announced throughout.
#include <signal.h>

#include <gtest/gtest.h>

#include <regex>

#include "fakehid_control.hpp"
#include "netns/netns.hpp"
#include "peers.hpp"
#include "relay_harness.hpp"
#include "subprocess.hpp"

namespace ferry::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class AvahiCoexistence : public ::testing::TestWithParam<bool> {};

TEST_P(AvahiCoexistence, BothAnnouncedTheChildWithdrawnAvahiUntouched) {
  const bool avahiFirst = GetParam();
  if (auto why = NetnsSkipReason(); !why.empty()) GTEST_SKIP() << why;
  NetnsPair ns;
  ASSERT_TRUE(ns.ok());
  fakehid::FakeHid hid;
  const fakehid::DeviceSpec panel = fakehid::PanelSpec("COEXIST1");
  hid.Plug(panel);

  StandinInNamespace standin(ns.a());
  ASSERT_TRUE(standin.Start());
  const std::string watchdog = standin.Watchdog();

  ZeroconfPeer peer(ns.b(), "10.77.0.2", "_pnud._tcp.local.");
  ASSERT_TRUE(peer.WaitReady(15s)) << peer.Stderr();

  std::unique_ptr<AvahiPeer> avahi;
  auto startAvahi = [&] {
    avahi = std::make_unique<AvahiPeer>(ns.a(), ns.vethA());
    ASSERT_TRUE(avahi->WaitReady(15s)) << avahi->DaemonLog();
    avahi->Publish("AvahiOwn", "_pnud._tcp", 4321, "owner=avahi");
    ASSERT_FALSE(peer.WaitNamed("added", "AvahiOwn._pnud._tcp.local.", 15s).is_null())
        << avahi->DaemonLog() << peer.Stderr();
  };
  std::unique_ptr<Subprocess> relay;
  auto startRelay = [&] {
    Subprocess::Options child = RelayChildOptions(hid, watchdog, panel.path, 21001);
    child.netns = NetnsExec(ns.a());
    relay = std::make_unique<Subprocess>(child);
    json added = peer.WaitNamed("added", "COEXIST1._pnud._tcp.local.", 15s);
    ASSERT_FALSE(added.is_null()) << relay->Stdout() << relay->Stderr();
    EXPECT_EQ(added["port"], 21001);
  };

  if (avahiFirst) {
    ASSERT_NO_FATAL_FAILURE(startAvahi());
    ASSERT_NO_FATAL_FAILURE(startRelay());
  } else {
    ASSERT_NO_FATAL_FAILURE(startRelay());
    ASSERT_NO_FATAL_FAILURE(startAvahi());
    // The daemon's probing and announcing took nothing from the child.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(peer.WaitNamed("removed", "COEXIST1._pnud._tcp.local.", 0ms).is_null());
  }
  // avahi sees the child too, through its own cache.
  avahi->StartBrowsing("_pnud._tcp");
  bool seenByAvahi = false;
  for (auto end = std::chrono::steady_clock::now() + 10s; !seenByAvahi && std::chrono::steady_clock::now() < end;) {
    for (const auto& l : avahi->Lines()) seenByAvahi |= l.size() > 3 && l[0] == "=" && l[3] == "COEXIST1";
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(seenByAvahi) << avahi->BrowseOutput();

  relay->Signal(SIGINT);
  EXPECT_FALSE(peer.WaitNamed("removed", "COEXIST1._pnud._tcp.local.", 5s).is_null()) << "no goodbye";
  EXPECT_EQ(relay->Wait(10s), 0) << relay->Stderr();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(peer.WaitNamed("removed", "AvahiOwn._pnud._tcp.local.", 0ms).is_null()) << "avahi's service went";
  EXPECT_TRUE(avahi->Running()) << avahi->DaemonLog();
  EXPECT_EQ(avahi->DaemonLog().find("conflict"), std::string::npos) << avahi->DaemonLog();
}

INSTANTIATE_TEST_SUITE_P(StartOrder, AvahiCoexistence, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "AvahiFirst" : "RelayFirst"; });

}  // namespace
}  // namespace ferry::test
