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
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include "core/fd.hpp"
#include "mdns/dns.hpp"
#include "netns/netns.hpp"
#include "querier.hpp"

namespace ferry::test {
namespace {

using namespace ferry::mdns;

using namespace std::chrono_literals;

const Name kType{"_pnud", "_tcp", "local"};
const Name kHost{"nsbox", "local"};

Service deviceService(std::string instance = "A1B2C3") {
  return Service{std::move(instance), "_pnud._tcp", "local.", 21001, {"pid=132", "vid=4057", "sn=A1B2C3", "proto=2"}};
}

// The next reply that answers with records of this type alone (announcements carry them all).
std::optional<Received> nextReply(Querier& q, std::uint16_t type, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (auto r = q.Next(deadline - Clock::now())) {
    const auto& a = r->message.answers;
    if (!a.empty() && std::all_of(a.begin(), a.end(), [&](const Record& x) { return x.type == type; })) return r;
  }
  return std::nullopt;
}

Result<std::unique_ptr<Registration>> registerIn(const std::string& ns, const Service& s) {
  Options o;
  o.hostLabel = "nsbox";
  return NetnsPair::In(ns, [&] { return Register(s, o); });
}

std::vector<std::string> addressesOf(const Message& m) {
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

TEST(Responder, ProbesAnnouncesAnswersEveryKindOfQuerierAndSaysGoodbye) {
  SKIP_WITHOUT_NETNS();
  NetnsPair ns;
  ASSERT_TRUE(ns.ok());
  Querier peer = Querier::Open(ns, AF_INET, 5353);
  Querier peer6 = Querier::Open(ns, AF_INET6, 5353);
  Querier resolver = Querier::Open(ns, AF_INET, 0);

  const auto registered = Clock::now();
  auto reg = registerIn(ns.a(), deviceService());
  ASSERT_TRUE(reg) << reg.error();

  // Three probes a quarter second apart claim the name before anything is announced.
  std::vector<Received> probes;
  std::optional<Received> first;
  while (auto r = peer.Next(2s)) {
    if (!r->message.answers.empty()) {
      first = r;
      break;
    }
    if ((r->message.flags & kFlagResponse) == 0 && !r->message.authorities.empty()) probes.push_back(*r);
  }
  ASSERT_EQ(probes.size(), 3u);
  EXPECT_LT(probes[0].at - registered, 700ms);
  for (std::size_t i = 1; i < probes.size(); ++i) EXPECT_GE(probes[i].at - probes[i - 1].at, 200ms);
  EXPECT_EQ(probes[0].message.questions[0].name, (Name{"A1B2C3", "_pnud", "_tcp", "local"}));
  EXPECT_EQ(probes[0].message.questions[0].type, kTypeANY);

  // Then two announcements a second apart, with every record and this link's addresses.
  ASSERT_TRUE(first);
  EXPECT_GE(first->at - probes[2].at, 200ms);
  EXPECT_LT(first->at - registered, 2500ms);
  EXPECT_EQ(first->to, "224.0.0.251");
  EXPECT_EQ(first->fromPort, 5353);
  const auto& ans = first->message.answers;
  ASSERT_GE(ans.size(), 5u);
  EXPECT_EQ(ans[0].target, (Name{"A1B2C3", "_pnud", "_tcp", "local"}));
  EXPECT_EQ(ans[1].port, 21001);
  EXPECT_EQ(ans[1].target, kHost);
  EXPECT_EQ(ans[2].txt, (std::vector<std::string>{"pid=132", "vid=4057", "sn=A1B2C3", "proto=2"}));
  auto addrs = addressesOf(first->message);
  EXPECT_TRUE(std::find(addrs.begin(), addrs.end(), "10.77.0.1") != addrs.end());
  EXPECT_TRUE(std::find(addrs.begin(), addrs.end(), "fd77::1") != addrs.end());
  for (const auto& r : ans) EXPECT_EQ(r.ttl, 3200u);
  auto second = peer.NextWith(kTypeSRV, 2s);
  ASSERT_TRUE(second);
  EXPECT_GE(second->at - first->at, 900ms);
  EXPECT_TRUE(peer6.NextWith(kTypeSRV, 2s)) << "no announcement over IPv6";

  // QU: a unicast answer to the querier. Plain resolver: unicast to its own port, with
  // its id and question. QM, for a record not announced: a multicast answer, per family.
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

  const Name meta{"_services", "_dns-sd", "_udp", "local"};
  peer.SendToGroup(Ask(meta, kTypePTR));
  auto qm = nextReply(peer, kTypePTR, 2s);
  ASSERT_TRUE(qm);
  EXPECT_EQ(qm->to, "224.0.0.251");
  peer6.SendToGroup(Ask(meta, kTypePTR));
  auto v6 = nextReply(peer6, kTypePTR, 2s);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->to, "ff02::fb");

  // Garbage on the wire changes nothing.
  peer.SendRaw({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 12, 0, 1});
  peer.SendRaw({0, 0, 0, 0, 0, 1});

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

// Replies that a stream of questions draws, by kind, with the times they arrived.
struct Drawn {
  std::vector<Clock::time_point> groupPtr, groupSrv, unicast;
  int other = 0;
};

Drawn flood(Querier& from, Querier& listener, const std::function<void(int)>& ask, Clock::duration length) {
  Drawn d;
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (int i = 0; !stop; ++i) {
      ask(i);
      std::this_thread::sleep_for(1ms);
    }
  });
  // Replies to the group reach both sockets: they are counted at the listener only.
  auto take = [&](Querier& q, Clock::time_point until) {
    while (auto r = q.Next(until - Clock::now())) {
      if ((r->message.flags & kFlagResponse) == 0) continue;  // questions, ours included
      if (&q != &listener && r->to == "224.0.0.251") continue;
      if (r->to != "224.0.0.251") {
        d.unicast.push_back(r->at);
      } else if (r->message.answers.size() == 1 && r->message.answers[0].type == kTypePTR) {
        d.groupPtr.push_back(r->at);
      } else if (r->message.answers.size() == 1 && r->message.answers[0].type == kTypeSRV) {
        d.groupSrv.push_back(r->at);
      } else {
        ++d.other;
        ADD_FAILURE() << "unexpected reply: " << r->message.answers.size() << " answers, first of type "
                      << (r->message.answers.empty() ? 0 : r->message.answers[0].type) << ", to " << r->to;
      }
    }
  };
  const auto end = Clock::now() + length;
  while (Clock::now() < end) {
    take(listener, Clock::now() + 20ms);
    take(from, Clock::now() + 2ms);
  }
  stop = true;
  sender.join();
  take(listener, Clock::now() + 200ms);
  take(from, Clock::now() + 20ms);
  return d;
}

// Most replies in any one second, give or take the responder's own scheduling: replies
// sent a second apart may arrive a little closer on a loaded machine, so the window is
// 0.8 s. Without a limit there would be hundreds.
std::size_t perSecond(const std::vector<Clock::time_point>& at) {
  std::size_t most = 0;
  for (std::size_t i = 0; i < at.size(); ++i) {
    std::size_t n = 0;
    for (std::size_t j = i; j < at.size() && at[j] - at[i] < 800ms; ++j) ++n;
    most = std::max(most, n);
  }
  return most;
}

TEST(Responder, QuestionFloodsDrawAtMostOneReplyPerRecordPerSecondAndOffLinkOnesNone) {
  SKIP_WITHOUT_NETNS();
  NetnsPair ns;
  ASSERT_TRUE(ns.ok());
  auto reg = registerIn(ns.a(), deviceService());
  ASSERT_TRUE(reg) << reg.error();
  Querier listener = Querier::Open(ns, AF_INET, 5353);
  ASSERT_TRUE(listener.NextWith(kTypeSRV, 3s));
  std::this_thread::sleep_for(3500ms);  // the announcements are over
  while (listener.Next(100ms)) {
  }
  const Name instance{"A1B2C3", "_pnud", "_tcp", "local"};
  auto alternate = [&](Querier& q, bool toGroup) {
    return [&q, toGroup, instance](int i) {
      Message m = i % 2 ? Ask(instance, kTypeSRV) : Ask(kType, kTypePTR);
      toGroup ? q.SendToGroup(m) : q.SendTo(m, "10.77.0.1");
    };
  };

  struct Case {
    const char* what;
    bool toGroup;
    std::size_t groupPerSecond, unicastPerSecond;
  } cases[] = {
      {"multicast questions: multicast answers, once a second per record", true, 1, 0},
      {"unicast questions: unicast answers to the asker only, once a second per record", false, 0, 2},
  };
  for (const auto& c : cases) {
    Querier asker = Querier::Open(ns, AF_INET, 5353);
    const Drawn d = flood(asker, listener, alternate(asker, c.toGroup), 2500ms);
    // Answered about once a second all along (at 0, 1 and 2 s), never more often. An SRV
    // that went out as an additional to the PTR answer is not sent again that second.
    EXPECT_GE(d.groupPtr.size(), c.groupPerSecond * 3) << c.what;
    EXPECT_GE(d.unicast.size(), c.unicastPerSecond * 3) << c.what;
    EXPECT_LE(perSecond(d.groupPtr), c.groupPerSecond) << c.what;
    EXPECT_LE(perSecond(d.groupSrv), c.groupPerSecond) << c.what;
    EXPECT_LE(perSecond(d.unicast), c.unicastPerSecond) << c.what;
    EXPECT_EQ(d.other, 0) << c.what;
    std::this_thread::sleep_for(1100ms);
  }

  // From an address off the link: nothing at all, either way. The same question from the
  // link is answered (the control).
  ASSERT_EQ(std::system(("ip -n " + ns.b() + " addr add 192.168.77.2/32 dev " + ns.vethB()).c_str()), 0);
  for (bool toGroup : {true, false}) {
    Querier offLink = Querier::Open(ns, AF_INET, 5353, "192.168.77.2");
    const Drawn d = flood(offLink, listener, alternate(offLink, toGroup), 1500ms);
    EXPECT_TRUE(d.groupPtr.empty() && d.groupSrv.empty() && d.unicast.empty() && d.other == 0)
        << (toGroup ? "multicast" : "unicast") << " questions from off the link were answered";
  }
  Querier onLink = Querier::Open(ns, AF_INET, 0);
  onLink.SendTo(Ask(kType, kTypePTR), "10.77.0.1");
  EXPECT_TRUE(onLink.NextWith(kTypePTR, 1s));
}

// The instance name a registration ends up with, once its probing has settled.
std::string settledName(Registration& r, Clock::duration wait) {
  std::this_thread::sleep_for(wait);
  return r.InstanceName();
}

Result<std::unique_ptr<Registration>> RegisterAs(const std::string& ns, const std::string& host,
                                                 std::vector<std::string>* renames = nullptr,
                                                 std::mutex* renamesMutex = nullptr) {
  Options o;
  o.hostLabel = host;
  if (renames != nullptr) {
    o.onRename = [renames, renamesMutex](const std::string& taken, const std::string& next) {
      std::lock_guard lock(*renamesMutex);
      renames->push_back(taken + " -> " + next);
    };
  }
  return NetnsPair::In(ns, [&] { return Register(deviceService(), o); });
}

TEST(Responder, ANameHeldOnTheLinkIsLeftToItsHolder) {
  SKIP_WITHOUT_NETNS();
  NetnsPair ns;
  ASSERT_TRUE(ns.ok());
  Querier peer = Querier::Open(ns, AF_INET, 5353);
  auto first = RegisterAs(ns.a(), "boxa");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(peer.NextWith(kTypeSRV, 3s));

  // A second host with the same name probes, meets the holder's defence, moves on.
  std::vector<std::string> renames;
  std::mutex renamesMutex;
  auto second = RegisterAs(ns.b(), "boxb", &renames, &renamesMutex);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(settledName(*second.value(), 2500ms), "A1B2C3 (2)._pnud._tcp.local.");
  EXPECT_EQ(first.value()->InstanceName(), "A1B2C3._pnud._tcp.local.");
  {
    std::lock_guard lock(renamesMutex);
    EXPECT_EQ(renames, (std::vector<std::string>{"A1B2C3 -> A1B2C3 (2)"}));
  }
  // Each name resolves to its own host; the TXT items are kept as given. (Asked as a
  // plain resolver: a unicast reply to port 5353 of B could land on the second
  // registration's socket instead of the asker's.)
  Querier resolver = Querier::Open(ns, AF_INET, 0);
  const Name renamed{"A1B2C3 (2)", "_pnud", "_tcp", "local"};
  for (const auto& [name, host] : {std::pair{Name{"A1B2C3", "_pnud", "_tcp", "local"}, Name{"boxa", "local"}},
                                   std::pair{renamed, Name{"boxb", "local"}}}) {
    resolver.SendToGroup(Ask(name, kTypeSRV));
    auto r = resolver.NextWith(kTypeSRV, 2s);
    ASSERT_TRUE(r) << NameText(name);
    EXPECT_EQ(r->message.answers[0].target, host) << NameText(name);
  }
  resolver.SendToGroup(Ask(renamed, kTypeTXT));
  auto txt = resolver.NextWith(kTypeTXT, 2s);
  ASSERT_TRUE(txt);
  EXPECT_EQ(txt->message.answers[0].txt, deviceService().txt);
}

TEST(Responder, HostsProbingAtOnceEndWithOneNameEach) {
  SKIP_WITHOUT_NETNS();
  NetnsPair ns;
  ASSERT_TRUE(ns.ok());
  Result<std::unique_ptr<Registration>> a = Error{""}, b = Error{""};
  std::thread ta([&] { a = RegisterAs(ns.a(), "boxa"); });
  std::thread tb([&] { b = RegisterAs(ns.b(), "boxb"); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a && b);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ((std::set<std::string>{a.value()->InstanceName(), b.value()->InstanceName()}),
            (std::set<std::string>{"A1B2C3._pnud._tcp.local.", "A1B2C3 (2)._pnud._tcp.local."}));
}

TEST(Responder, DefendsItsNameAgainstALaterClaim) {
  SKIP_WITHOUT_NETNS();
  NetnsPair ns;
  ASSERT_TRUE(ns.ok());
  Querier peer = Querier::Open(ns, AF_INET, 5353);
  auto reg = registerIn(ns.a(), deviceService());
  ASSERT_TRUE(reg) << reg.error();
  ASSERT_TRUE(peer.NextWith(kTypeSRV, 3s));

  // Someone probes for the name with other records: answered on the group at once, even
  // though the records were announced well within the last second.
  std::this_thread::sleep_for(300ms);
  const ServiceRecords intruder = NewServiceRecords(deviceService(), "intruder", 3200).value();
  const auto probed = Clock::now();
  peer.SendToGroup(intruder.Probe());
  auto defence = peer.NextWith(kTypeSRV, 1s);
  ASSERT_TRUE(defence);
  EXPECT_EQ(defence->message.answers.size(), 2u) << "not the answer to the probe (SRV and TXT)";
  EXPECT_LT(defence->at - probed, 500ms);
  EXPECT_EQ(defence->to, "224.0.0.251");
  EXPECT_EQ(defence->message.answers[0].target, kHost);

  // Someone announces the name outright: the registration probes again; as nobody defends
  // the other claim, it keeps its name and announces it again.
  std::this_thread::sleep_for(300ms);
  peer.SendToGroup(intruder.Announcement({{{10, 77, 0, 2}}, {}}));
  int probes = 0;
  std::optional<Received> again;
  while (auto r = peer.Next(3s)) {
    if ((r->message.flags & kFlagResponse) == 0 && !r->message.authorities.empty()) ++probes;
    bool ours = false;
    for (const auto& rr : r->message.answers) ours |= rr.type == kTypeSRV && rr.target == kHost;
    if (probes > 0 && ours) {
      again = r;
      break;
    }
  }
  EXPECT_EQ(probes, 3);
  ASSERT_TRUE(again) << "not announced again";
  EXPECT_EQ(reg.value()->InstanceName(), "A1B2C3._pnud._tcp.local.");
}

TEST(Responder, RespondersOfOneHostShareThePort) {
  SKIP_WITHOUT_NETNS();
  NetnsPair ns;
  ASSERT_TRUE(ns.ok());
  auto one = registerIn(ns.a(), deviceService("ONE"));
  auto two = registerIn(ns.a(), deviceService("TWO"));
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
    auto reg = registerIn(down.a(), deviceService());
    ASSERT_FALSE(reg);
    EXPECT_NE(reg.error().find("no multicast-capable network interface is up"), std::string::npos) << reg.error();

    // Up, but with IPv6 off and no IPv4 address: nothing to announce.
    ASSERT_EQ(std::system(("ip netns exec " + down.a() + " sysctl -qw net.ipv6.conf." + down.vethA() +
                           ".disable_ipv6=1 && ip -n " + down.a() + " link set " + down.vethA() + " up")
                              .c_str()),
              0);
    reg = registerIn(down.a(), deviceService());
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
      return Register(deviceService(), Options{"nsbox", 3200, {}});
    });
    ASSERT_FALSE(reg);
    EXPECT_NE(reg.error().find("can be used"), std::string::npos) << reg.error();

    // No host name (a UTS namespace of this thread alone with an empty one).
    reg = NetnsPair::In(ns.a(), [&]() -> Result<std::unique_ptr<Registration>> {
      if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname("", 0) != 0) return Error{"setup: cannot clear host name"};
      return Register(deviceService());
    });
    ASSERT_FALSE(reg);
    EXPECT_NE(reg.error().find("host name"), std::string::npos) << reg.error();
  }
}

}  // namespace
}  // namespace ferry::test
