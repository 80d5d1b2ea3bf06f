// The responder on real sockets, inside network namespaces made by each test: a raw
// querier in namespace B talks to registrations in namespace A over a veth pair.
#include "mdns/responder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include "core/fd.hpp"
#include "mdns/dns.hpp"
#include "netns/netns.hpp"
#include "querier.hpp"

namespace ferry::mdns {
namespace {

using namespace std::chrono_literals;
using test::NetnsPair;

const Name kType{"_pnud", "_tcp", "local"};
const Name kHost{"nsbox", "local"};

Service DeviceService(std::string instance = "A1B2C3") {
  return Service{std::move(instance), "_pnud._tcp", "local.", 21001, {"pid=132", "vid=4057", "sn=A1B2C3", "proto=2"}};
}

// The next reply that answers with records of this type alone (announcements carry them all).
std::optional<Received> NextReply(Querier& q, std::uint16_t type, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (auto r = q.Next(deadline - Clock::now())) {
    const auto& a = r->message.answers;
    if (!a.empty() && std::all_of(a.begin(), a.end(), [&](const Record& x) { return x.type == type; })) return r;
  }
  return std::nullopt;
}

Result<std::unique_ptr<Registration>> RegisterIn(const std::string& ns, const Service& s) {
  Options o;
  o.hostLabel = "nsbox";
  return NetnsPair::In(ns, [&] { return Register(s, o); });
}

std::vector<std::string> AddressesOf(const Message& m) {
  std::vector<std::string> out;
  char text[INET6_ADDRSTRLEN];
  for (const auto* section : {&m.answers, &m.additionals}) {
    for (const auto& r : *section) {
      if (r.type == kTypeA) out.push_back(inet_ntop(AF_INET, r.address.data(), text, sizeof text));
      if (r.type == kTypeAAAA) out.push_back(inet_ntop(AF_INET6, r.address.data(), text, sizeof text));
    }
  }
  return out;
}

TEST(Responder, AnnouncesAnswersEveryKindOfQuerierAndSaysGoodbye) {
  SKIP_WITHOUT_NETNS();
  NetnsPair ns;
  ASSERT_TRUE(ns.ok());
  Querier peer = Querier::Open(ns, AF_INET, 5353);
  Querier peer6 = Querier::Open(ns, AF_INET6, 5353);
  Querier resolver = Querier::Open(ns, AF_INET, 0);

  const auto registered = Clock::now();
  auto reg = RegisterIn(ns.a(), DeviceService());
  ASSERT_TRUE(reg) << reg.error();

  // Two announcements a second apart, with every record and this link's addresses.
  auto first = peer.NextWith(kTypeSRV, 2s);
  ASSERT_TRUE(first);
  EXPECT_LT(first->at - registered, 500ms);
  EXPECT_EQ(first->to, "224.0.0.251");
  EXPECT_EQ(first->fromPort, 5353);
  const auto& ans = first->message.answers;
  ASSERT_GE(ans.size(), 5u);
  EXPECT_EQ(ans[0].target, (Name{"A1B2C3", "_pnud", "_tcp", "local"}));
  EXPECT_EQ(ans[1].port, 21001);
  EXPECT_EQ(ans[1].target, kHost);
  EXPECT_EQ(ans[2].txt, (std::vector<std::string>{"pid=132", "vid=4057", "sn=A1B2C3", "proto=2"}));
  auto addrs = AddressesOf(first->message);
  EXPECT_TRUE(std::find(addrs.begin(), addrs.end(), "10.77.0.1") != addrs.end());
  EXPECT_TRUE(std::find(addrs.begin(), addrs.end(), "fd77::1") != addrs.end());
  for (const auto& r : ans) EXPECT_EQ(r.ttl, 3200u);
  auto second = peer.NextWith(kTypeSRV, 2s);
  ASSERT_TRUE(second);
  EXPECT_GE(second->at - first->at, 900ms);
  EXPECT_TRUE(peer6.NextWith(kTypeSRV, 2s)) << "no announcement over IPv6";

  // QM: a multicast answer. QU: a unicast one to the querier. Plain resolver: unicast to
  // its own port, with its id and question.
  peer.SendToGroup(Ask(kType, kTypePTR));
  auto qm = NextReply(peer, kTypePTR, 2s);
  ASSERT_TRUE(qm);
  EXPECT_EQ(qm->to, "224.0.0.251");

  peer.SendToGroup(Ask({"A1B2C3", "_pnud", "_tcp", "local"}, kTypeTXT, true));
  auto qu = peer.NextWith(kTypeTXT, 2s);
  ASSERT_TRUE(qu);
  EXPECT_EQ(qu->to, "10.77.0.2");
  EXPECT_EQ(qu->from, "10.77.0.1");

  Message legacy = Ask(kHost, kTypeA);
  legacy.id = 0x4242;
  resolver.SendToGroup(legacy);
  auto lu = resolver.NextWith(kTypeA, 2s);
  ASSERT_TRUE(lu);
  EXPECT_EQ(lu->message.id, 0x4242);
  ASSERT_EQ(lu->message.questions.size(), 1u);
  EXPECT_LE(lu->message.answers[0].ttl, 10u);

  peer6.SendToGroup(Ask(kHost, kTypeAAAA));
  auto v6 = peer6.NextWith(kTypeAAAA, 2s);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->to, "ff02::fb");

  // Garbage on the wire changes nothing, and a burst of one query gets one reply.
  std::this_thread::sleep_for(300ms);  // past the reply to the same query above
  peer.SendRaw({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 12, 0, 1});
  for (int i = 0; i < 5; ++i) peer.SendToGroup(Ask(kType, kTypePTR));
  int replies = 0;
  while (NextReply(peer, kTypePTR, 500ms)) ++replies;
  EXPECT_EQ(replies, 1);

  // Goodbye: the instance's records with TTL 0, then silence.
  reg.value()->Shutdown();
  auto bye = NextGoodbye(peer, 2s);
  ASSERT_TRUE(bye) << "no goodbye";
  std::vector<std::uint16_t> types;
  for (const auto& r : bye->message.answers) {
    types.push_back(r.type);
    EXPECT_EQ(r.ttl, 0u);
  }
  EXPECT_EQ(types, (std::vector<std::uint16_t>{kTypePTR, kTypeSRV, kTypeTXT}));
  reg.value()->Shutdown();  // again: nothing happens
  peer.SendToGroup(Ask(kType, kTypePTR));
  EXPECT_FALSE(peer.NextWith(kTypePTR, 500ms)) << "answered after shut-down";
}

TEST(Responder, RespondersOfOneHostShareThePort) {
  SKIP_WITHOUT_NETNS();
  NetnsPair ns;
  ASSERT_TRUE(ns.ok());
  auto one = RegisterIn(ns.a(), DeviceService("ONE"));
  auto two = RegisterIn(ns.a(), DeviceService("TWO"));
  ASSERT_TRUE(one) << one.error();
  ASSERT_TRUE(two) << two.error();
  Querier peer = Querier::Open(ns, AF_INET, 5353);
  peer.SendToGroup(Ask(kType, kTypePTR));
  std::set<std::string> seen;
  const auto deadline = Clock::now() + 3s;
  while (seen.size() < 2 && Clock::now() < deadline) {
    auto r = peer.NextWith(kTypePTR, deadline - Clock::now());
    if (!r) break;
    for (const auto& rr : r->message.answers) {
      if (rr.type == kTypePTR && !rr.target.empty()) seen.insert(rr.target[0]);
    }
  }
  EXPECT_EQ(seen, (std::set<std::string>{"ONE", "TWO"}));
}

TEST(Responder, RegistrationFailsWithoutAUsableInterfaceOrHostName) {
  SKIP_WITHOUT_NETNS();
  {
    NetnsPair down(false);  // veth ends down: only loopback is up
    ASSERT_TRUE(down.ok());
    auto reg = RegisterIn(down.a(), DeviceService());
    ASSERT_FALSE(reg);
    EXPECT_NE(reg.error().find("no multicast-capable network interface is up"), std::string::npos) << reg.error();

    // Up, but with IPv6 off and no IPv4 address: nothing to announce.
    ASSERT_EQ(std::system(("ip netns exec " + down.a() + " sysctl -qw net.ipv6.conf." + down.vethA() +
                           ".disable_ipv6=1 && ip -n " + down.a() + " link set " + down.vethA() + " up")
                              .c_str()),
              0);
    reg = RegisterIn(down.a(), DeviceService());
    ASSERT_FALSE(reg);
    EXPECT_NE(reg.error().find("has an address"), std::string::npos) << reg.error();
  }
  {
    // Port 5353 held by a socket that does not share it.
    NetnsPair ns;
    ASSERT_TRUE(ns.ok());
    auto reg = NetnsPair::In(ns.a(), [&] {
      Fd v4(::socket(AF_INET, SOCK_DGRAM, 0)), v6(::socket(AF_INET6, SOCK_DGRAM, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(5353);
      sockaddr_in6 a6{};
      a6.sin6_family = AF_INET6;
      a6.sin6_port = htons(5353);
      const int one = 1;
      setsockopt(v6.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      EXPECT_EQ(::bind(v4.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      EXPECT_EQ(::bind(v6.Get(), reinterpret_cast<sockaddr*>(&a6), sizeof a6), 0);
      return Register(DeviceService(), Options{"nsbox"});
    });
    ASSERT_FALSE(reg);
    EXPECT_NE(reg.error().find("can be used"), std::string::npos) << reg.error();

    // No host name (a UTS namespace of this thread alone with an empty one).
    reg = NetnsPair::In(ns.a(), [&]() -> Result<std::unique_ptr<Registration>> {
      if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname("", 0) != 0) return Error{"setup: cannot clear host name"};
      return Register(DeviceService());
    });
    ASSERT_FALSE(reg);
    EXPECT_NE(reg.error().find("host name"), std::string::npos) << reg.error();
  }
}

}  // namespace
}  // namespace ferry::mdns
