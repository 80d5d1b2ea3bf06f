// How fast an independent peer (python3-zeroconf, browsing from namespace B) sees a device
// announced by NewMDNSPublisher in namespace A, and sees it go after Stop. Baseline, in the
// same run: the same records sent as one bare packet from a plain socket, and their
// goodbye, which is as fast as the peer itself can notice.
//
//   mdns_bench [rounds]   (root: it makes its own network namespaces)
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.hpp"
#include "hidferry/publisher/mdns_publisher.hpp"
#include "mdns/dns.hpp"
#include "mdns/service.hpp"
#include "netns/netns.hpp"
#include "peers.hpp"

namespace {

using namespace std::chrono_literals;
using ferry::test::NetnsPair;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Stats {
  std::vector<double> ms;
  int missed = 0;
  double Pct(double p) const {
    if (ms.empty()) return -1;
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
  }
  void Print(const char* what) const {
    std::printf("%-44s p50 %7.1f ms  p90 %7.1f ms  max %7.1f ms  (n=%zu, missed %d)\n", what, Pct(0.5), Pct(0.9),
                Pct(1.0), ms.size(), missed);
  }
};

void record(Stats& s, const nlohmann::json& event, double start) {
  if (event.is_null()) {
    ++s.missed;
    return;
  }
  s.ms.push_back((event["t"].get<double>() - start) * 1000.0);
}

// A plain UDP socket in namespace A that sends one packet to the mDNS group.
ferry::Fd bareSender(const std::string& ns, const std::string& veth) {
  return NetnsPair::In(ns, [&] {
    ferry::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5353);
    ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ip_mreqn m{};
    m.imr_ifindex = static_cast<int>(if_nametoindex(veth.c_str()));
    setsockopt(fd.Get(), IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
    return fd;
  });
}

void sendBare(const ferry::Fd& fd, const ferry::mdns::Message& m) {
  auto bytes = ferry::mdns::SerializeMessage(m);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
  ::sendto(fd.Get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (auto why = ferry::test::NetnsSkipReason(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  NetnsPair ns;
  if (!ns.ok()) {
    std::printf("could not create the namespaces\n");
    return 1;
  }
  ferry::test::ZeroconfPeer peer(ns.b(), "10.77.0.2", "_pnud._tcp.local.");
  if (!peer.WaitReady(20s)) {
    std::printf("zeroconf peer did not start: %s\n", peer.Stderr().c_str());
    return 1;
  }
  std::this_thread::sleep_for(1s);  // past the browser's first queries

  Stats baseSeen, baseGone, seen, gone;
  ferry::Fd bare = bareSender(ns.a(), ns.vethA());
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::string hostLabel(host);
  hostLabel = hostLabel.substr(0, hostLabel.find('.'));
  const ferry::mdns::HostAddresses addresses{{{10, 77, 0, 1}}, {}};

  for (int i = 0; i < rounds; ++i) {
    // Baseline: one announcement packet, then one goodbye packet.
    const std::string baseName = "BASE" + std::to_string(i);
    auto records = ferry::mdns::NewServiceRecords(
                       {baseName, "_pnud._tcp", "local.", 21001, {"pid=132", "vid=4057", "sn=" + baseName, "proto=2"}},
                       hostLabel, 3200)
                       .value();
    double t0 = now();
    sendBare(bare, records.Announcement(addresses));
    record(baseSeen, peer.WaitNamed("added", baseName + "._pnud._tcp.local.", 5s), t0);
    t0 = now();
    sendBare(bare, records.Goodbye());
    record(baseGone, peer.WaitNamed("removed", baseName + "._pnud._tcp.local.", 5s), t0);

    // The publisher.
    ferry::hidferry::Device device;
    device.serial = "BENCH" + std::to_string(i);
    device.manufacturer = "Vendor";
    device.product = "Stream Deck Plus";
    device.vendorId = 4057;
    device.productId = 132;
    const std::string name = device.serial + "._pnud._tcp.local.";
    ferry::CancelToken root = ferry::CancelToken::Root();
    // Timed from inside namespace A: entering it is the bench's cost, not the publisher's.
    auto publisher = NetnsPair::In(ns.a(), [&] {
      t0 = now();
      return ferry::hidferry::NewMDNSPublisher(root, device, "0.0.0.0", 21001);
    });
    if (!publisher) {
      std::printf("publisher failed\n");
      return 1;
    }
    record(seen, peer.WaitNamed("added", name, 5s), t0);
    t0 = now();
    publisher->Stop();
    record(gone, peer.WaitNamed("removed", name, 5s), t0);
    publisher.reset();
  }

  std::printf("cores: %u, rounds: %d, peer: python3-zeroconf over a veth pair\n", std::thread::hardware_concurrency(),
              rounds);
  baseSeen.Print("baseline: bare packet -> peer resolved");
  seen.Print("NewMDNSPublisher -> peer resolved");
  baseGone.Print("baseline: bare goodbye -> peer removed");
  gone.Print("Stop -> peer removed");
  std::printf("ratio to baseline (p50): seen %.2f, removed %.2f\n", seen.Pct(0.5) / baseSeen.Pct(0.5),
              gone.Pct(0.5) / baseGone.Pct(0.5));
  return 0;
}
