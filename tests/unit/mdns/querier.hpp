#pragma once
// A raw mDNS querier (or plain resolver) in namespace B of a test's NetnsPair.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "core/fd.hpp"
#include "mdns/datagram.hpp"
#include "mdns/dns.hpp"
#include "netns/netns.hpp"

namespace ferry::test {

using Clock = std::chrono::steady_clock;

struct Received {
  mdns::Message message;
  std::string from;       // source address
  std::uint16_t fromPort = 0;
  std::string to;         // destination address: the group or our own unicast address
  Clock::time_point at;
};

// One UDP socket in namespace B, an mDNS querier or a plain resolver.
class Querier {
 public:
  // port 5353 joins the group like an mDNS peer; port 0 is a plain resolver. bindV4: the
  // address to send from, for IPv4 (one that namespace B holds).
  static Querier Open(const NetnsPair& ns, int family, std::uint16_t port, const char* bindV4 = "0.0.0.0") {
    return NetnsPair::In(ns.b(), [&] {
      Querier q;
      q.family_ = family;
      q.index_ = if_nametoindex(ns.vethB().c_str());
      q.fd_ = Fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const int one = 1;
      setsockopt(q.fd_.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      setsockopt(q.fd_.Get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      // Arrival times from the kernel, so that a test thread slow to read does not make
      // replies look closer together than they came.
      setsockopt(q.fd_.Get(), SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
      if (family == AF_INET) {
        setsockopt(q.fd_.Get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, bindV4, &a.sin_addr);
        EXPECT_EQ(::bind(q.fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ip_mreqn m{};
        inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
        m.imr_ifindex = static_cast<int>(q.index_);
        if (port == 5353) {
          EXPECT_EQ(setsockopt(q.fd_.Get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
        }
        setsockopt(q.fd_.Get(), IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
      } else {
        setsockopt(q.fd_.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        setsockopt(q.fd_.Get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        EXPECT_EQ(::bind(q.fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ipv6_mreq m{};
        inet_pton(AF_INET6, "ff02::fb", &m.ipv6mr_multiaddr);
        m.ipv6mr_interface = q.index_;
        if (port == 5353) {
          EXPECT_EQ(setsockopt(q.fd_.Get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m), 0);
        }
      }
      return q;
    });
  }

  void SendToGroup(const mdns::Message& m) {
    auto bytes = mdns::SerializeMessage(m);
    if (family_ == AF_INET) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(5353);
      inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
      ::sendto(fd_.Get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(5353);
      inet_pton(AF_INET6, "ff02::fb", &to.sin6_addr);
      to.sin6_scope_id = index_;
      ::sendto(fd_.Get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }

  // To one address's port 5353 (IPv4): a direct unicast query.
  void SendTo(const mdns::Message& m, const char* address) {
    auto bytes = mdns::SerializeMessage(m);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    inet_pton(AF_INET, address, &to.sin_addr);
    ::sendto(fd_.Get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  void SendRaw(const std::vector<std::uint8_t>& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    ::sendto(fd_.Get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  // The next parsable message, or none within the timeout.
  std::optional<Received> Next(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_.Get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      std::uint8_t buf[9000];
      const auto d = mdns::ReceiveDatagram(fd_.Get(), buf);
      if (!d || d->length == 0) continue;
      auto parsed = mdns::ParseMessage(std::span<const std::uint8_t>(buf, d->length));
      if (!parsed) continue;
      Received r{parsed.value(), d->sender.Text(), d->senderPort, d->destination.Text(), Clock::now()};
      if (d->arrival) {
        const auto sinceArrival = std::chrono::system_clock::now() - *d->arrival;
        if (sinceArrival > Clock::duration::zero()) r.at -= std::chrono::duration_cast<Clock::duration>(sinceArrival);
      }
      return r;
    }
  }

  // The next message that answers with a record of this type, skipping others.
  std::optional<Received> NextWith(std::uint16_t type, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (auto r = Next(deadline - Clock::now())) {
      for (const auto& rr : r->message.answers) {
        if (rr.type == type) return r;
      }
    }
    return std::nullopt;
  }

 private:
  Fd fd_;
  int family_ = AF_INET;
  unsigned index_ = 0;
};

inline mdns::Message Ask(mdns::Name name, std::uint16_t type, bool unicast = false) {
  mdns::Message m;
  m.questions.push_back({std::move(name), type, mdns::kClassIN, unicast});
  return m;
}

// The next goodbye (a response whose records all have a time-to-live of 0).
inline std::optional<Received> NextGoodbye(Querier& q, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (auto r = q.Next(deadline - Clock::now())) {
    bool all = !r->message.answers.empty();
    for (const auto& rr : r->message.answers) all &= rr.ttl == 0;
    if (all) return r;
  }
  return std::nullopt;
}

#define SKIP_WITHOUT_NETNS()                                                 \
  do {                                                                       \
    if (auto why = test::NetnsSkipReason(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

}  // namespace ferry::test
