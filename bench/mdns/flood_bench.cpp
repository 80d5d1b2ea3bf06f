// What a query flood costs the responder and the link: mdns-announce in namespace A, a
// flooder in namespace B that alternates PTR and SRV questions as fast as it can send,
// for a few seconds per way of sending. Counts the replies that reach B (to the group and
// to the flooder's own address), the questions the announcer handled (those its socket
// did not drop for want of room) and its CPU time.
//
//   mdns_flood_bench [seconds] [announcer]   (root: it makes its own network namespaces)
//
// The announcer defaults to the build's mdns-announce; passing an older build's binary
// gives the before/after figures in one run.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/proc.hpp"
#include "core/fd.hpp"
#include "mdns/datagram.hpp"
#include "mdns/dns.hpp"
#include "netns/netns.hpp"
#include "subprocess.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ferry::Fd;
using ferry::test::NetnsPair;
using ferry::test::Subprocess;
namespace mdns = ferry::mdns;

using ferry::test::CpuSeconds;

// Datagrams the kernel dropped for want of room on the announcer's IPv4 socket(s) on
// port 5353 (the last column of /proc/<pid>/net/udp, seen from its namespace).
long drops(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/udp");
  long drops = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(":14E9 ") == std::string::npos) continue;
    const auto last = line.find_last_of(' ');
    drops += std::atol(line.c_str() + last + 1);
  }
  return drops;
}

Fd openSocket(const std::string& bindAddress, bool joinGroup, unsigned index) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int one = 1, big = 4 << 20;
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  setsockopt(fd.Get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5353);
  inet_pton(AF_INET, bindAddress.c_str(), &a.sin_addr);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::perror("bind");
  ip_mreqn m{};
  inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
  m.imr_ifindex = static_cast<int>(index);
  if (joinGroup) setsockopt(fd.Get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  setsockopt(fd.Get(), IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
  return fd;
}

struct Counts {
  std::atomic<long> toGroup{0}, toUs{0};
};

// Counts responses from the announcer until stop, by destination.
void countReplies(int fd, const std::atomic<bool>& stop, Counts& counts) {
  std::uint8_t buf[9000];
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const auto d = mdns::ReceiveDatagram(fd, buf, MSG_DONTWAIT);
    if (!d || d->length < 12 || !(buf[2] & 0x80)) continue;  // queries, ours included, are not replies
    if (d->sender.Text() != "10.77.0.1") continue;
    ++(d->toGroup ? counts.toGroup : counts.toUs);
  }
}

struct Way {
  const char* what;
  const char* source;       // the flooder's own address
  const char* destination;  // where the questions go
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::string announcer = argc > 2 ? argv[2] : FERRY_BIN_DIR "/mdns-announce";
  if (auto why = ferry::test::NetnsSkipReason(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  NetnsPair ns;
  if (!ns.ok()) {
    std::printf("could not create the namespaces: %s\n", ns.error().c_str());
    return 1;
  }
  // An address B holds that is on no subnet of A's link.
  std::system(("ip -n " + ns.b() + " addr add 192.168.77.2/32 dev " + ns.vethB()).c_str());

  Subprocess announce(Subprocess::Options{{announcer, "--instance", "A1B2C3", "--port", "21001", "--host", "announcer",
                                           "--txt", "pid=132", "--txt", "vid=4057", "--txt", "sn=A1B2C3", "--txt",
                                           "proto=2"},
                                          {},
                                          {},
                                          ferry::test::NetnsExec(ns.a())});
  if (!announce.WaitForStdout("READY", 5s)) {
    std::printf("announcer did not start: %s%s\n", announce.Stdout().c_str(), announce.Stderr().c_str());
    return 1;
  }
  std::this_thread::sleep_for(5s);  // probing and the three announcements are over

  const mdns::Name type{"_pnud", "_tcp", "local"}, instance{"A1B2C3", "_pnud", "_tcp", "local"};
  mdns::Message ptr, srv;
  ptr.questions.push_back({type, mdns::kTypePTR, mdns::kClassIN, false});
  srv.questions.push_back({instance, mdns::kTypeSRV, mdns::kClassIN, false});
  const auto ptrBytes = mdns::SerializeMessage(ptr), srvBytes = mdns::SerializeMessage(srv);

  std::printf("cores: %u, %d s per way, announcer %s\n", std::thread::hardware_concurrency(), seconds,
              announcer.c_str());
  std::printf("%-40s %10s %10s %11s %11s %7s %11s\n", "alternating PTR/SRV questions", "queries/s", "handled/s",
              "to group/s", "to asker/s", "CPU %", "us/handled");
  const Way ways[] = {
      {"unicast to A:5353, on-link source", "10.77.0.2", "10.77.0.1"},
      {"to the group, on-link source", "10.77.0.2", "224.0.0.251"},
      {"unicast to A:5353, off-link source", "192.168.77.2", "10.77.0.1"},
  };
  for (const Way& way : ways) {
    // The flooder's socket also counts what comes back to it; a second socket on the
    // group counts the multicast replies when the flooder is not on the group itself.
    Fd flooder = NetnsPair::In(ns.b(), [&] { return openSocket(way.source, false, if_nametoindex(ns.vethB().c_str())); });
    Fd group = NetnsPair::In(ns.b(), [&] { return openSocket("0.0.0.0", true, if_nametoindex(ns.vethB().c_str())); });
    // Unicast replies to 10.77.0.2:5353 may land on either socket bound there; count both.
    Counts counts;
    std::atomic<bool> stop{false};
    std::thread r1([&] { countReplies(flooder.Get(), stop, counts); });
    std::thread r2([&] { countReplies(group.Get(), stop, counts); });

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    inet_pton(AF_INET, way.destination, &to.sin_addr);
    const double cpu0 = CpuSeconds(announce.Pid());
    const long drops0 = drops(announce.Pid());
    const auto start = Clock::now(), end = start + std::chrono::seconds(seconds);
    long sent = 0;
    while (Clock::now() < end) {
      for (int i = 0; i < 64; ++i, ++sent) {
        const auto& q = (sent & 1) ? srvBytes : ptrBytes;
        ::sendto(flooder.Get(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(300ms);  // replies still on their way, the queue drained
    const double cpu = CpuSeconds(announce.Pid()) - cpu0;
    // Every question the flooder sent reached the announcer's socket (a veth pair loses
    // nothing) and was either dropped there for want of room or handled.
    const double handled = static_cast<double>(sent - (drops(announce.Pid()) - drops0));
    stop = true;
    r1.join();
    r2.join();
    std::printf("%-40s %10.0f %10.0f %11.1f %11.1f %7.1f %11.2f\n", way.what, sent / elapsed, handled / elapsed,
                counts.toGroup / elapsed, counts.toUs / elapsed, 100.0 * cpu / elapsed, 1e6 * cpu / handled);
    std::this_thread::sleep_for(1500ms);  // rate limits of the last way have run out
  }
  announce.Signal(SIGINT);
  announce.Wait(5s);
  return 0;
}
