#include "mdns/responder.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "core/failure.hpp"
#include "core/fd.hpp"
#include "mdns/datagram.hpp"
#include "mdns/dns.hpp"
#include "mdns/instance_name.hpp"
#include "mdns/interfaces.hpp"
#include "mdns/send_log.hpp"

namespace ferry::mdns {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kMdnsPort = 5353;
constexpr std::size_t kMaxPacket = 9000;  // the largest mDNS message a peer must accept
using std::chrono::milliseconds;
// Probing: three probes a quarter second apart after a random start within a quarter
// second (so that hosts powered on together do not probe in step), then the name is ours.
constexpr int kProbes = 3;
constexpr milliseconds kProbeInterval(250);
constexpr int kFirstProbeDelayMax = 250;  // ms
// Losing a simultaneous probe: wait this long, then probe again.
constexpr milliseconds kProbeDeferral(1000);
// 15 conflicts within 10 s: wait 5 s before each further probe.
constexpr std::size_t kConflictsBeforeBackOff = 15;
constexpr milliseconds kConflictWindow(10000), kConflictBackOff(5000);
// Announcements: once the name is ours, then 1 s and 3 s later.
constexpr milliseconds kAnnounceAt[] = {milliseconds(0), milliseconds(1000), milliseconds(3000)};
// A record goes to the group on one link at most once a second, however fast the
// questions come; answers that defend the name against a probe may go every quarter
// second. The same record to the same asker by unicast, at most once a second.
constexpr milliseconds kMulticastGap(1000), kDefenceGap(250), kUnicastGap(1000);
// Our records per link are few; the cap only matters if they were not.
constexpr std::size_t kMulticastLogCapacity = 4096;
// Askers remembered at once: a flood from more addresses than this within a second gets
// no unicast replies until entries expire.
constexpr std::size_t kUnicastLogCapacity = 1024;

// "what: the system's words for errno".
std::string withErrno(const char* what) { return std::string(what) + ": " + ErrnoText(errno); }

Result<std::string> machineHostLabel() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return Error{withErrno("gethostname")};
  std::string name(buf);
  name = name.substr(0, name.find('.'));
  if (name.empty()) return Error{"the machine has no host name"};
  return name;
}

Result<Fd> openSocket(int family) {
  Fd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Error{withErrno("socket")};
  const int one = 1, hops = 255;
  auto set = [&](int level, int opt, const void* v, socklen_t n, const char* what) -> Status {
    if (setsockopt(fd.Get(), level, opt, v, n) != 0) return Error{withErrno(what)};
    return Ok{};
  };
  // Every process that announces a device runs a responder: share the port.
  if (auto s = set(SOL_SOCKET, SO_REUSEADDR, &one, sizeof one, "SO_REUSEADDR"); !s) return Error{s.error()};
  if (auto s = set(SOL_SOCKET, SO_REUSEPORT, &one, sizeof one, "SO_REUSEPORT"); !s) return Error{s.error()};
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kMdnsPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Error{withErrno("bind 0.0.0.0:5353")};
    for (auto [opt, v, what] : {std::tuple{IP_PKTINFO, &one, "IP_PKTINFO"}, std::tuple{IP_MULTICAST_TTL, &hops, "IP_MULTICAST_TTL"},
                                std::tuple{IP_TTL, &hops, "IP_TTL"}, std::tuple{IP_MULTICAST_LOOP, &one, "IP_MULTICAST_LOOP"}}) {
      if (auto s = set(IPPROTO_IP, opt, v, sizeof(int), what); !s) return Error{s.error()};
    }
  } else {
    if (auto s = set(IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one, "IPV6_V6ONLY"); !s) return Error{s.error()};
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(kMdnsPort);
    a.sin6_addr = in6addr_any;
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Error{withErrno("bind [::]:5353")};
    for (auto [opt, v, what] :
         {std::tuple{IPV6_RECVPKTINFO, &one, "IPV6_RECVPKTINFO"}, std::tuple{IPV6_MULTICAST_HOPS, &hops, "IPV6_MULTICAST_HOPS"},
          std::tuple{IPV6_UNICAST_HOPS, &hops, "IPV6_UNICAST_HOPS"}, std::tuple{IPV6_MULTICAST_LOOP, &one, "IPV6_MULTICAST_LOOP"}}) {
      if (auto s = set(IPPROTO_IPV6, opt, v, sizeof(int), what); !s) return Error{s.error()};
    }
  }
  return fd;
}

sockaddr_in groupV4() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kMdnsPort);
  inet_pton(AF_INET, "224.0.0.251", &a.sin_addr);
  return a;
}

sockaddr_in6 groupV6(unsigned index) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(kMdnsPort);
  inet_pton(AF_INET6, "ff02::fb", &a.sin6_addr);
  a.sin6_scope_id = index;
  return a;
}

// Registrations alive in this process. A process that ends through exit() says goodbye
// for each, so peers drop it at once instead of keeping it for the records' lifetime.
struct Live {
  std::mutex mutex;
  std::set<Registration*> registrations;
  pid_t pid = 0;
};

Live& liveRegistrations() {
  static Live* live = new Live;  // never destroyed: still needed while exit() runs
  return *live;
}

void goodbyeAtExit() {
  Live& live = liveRegistrations();
  std::lock_guard lock(live.mutex);
  if (live.pid != ::getpid()) return;  // a forked copy owns none of these threads
  for (Registration* r : live.registrations) r->Shutdown();
}

}  // namespace

struct Registration::Impl {
  struct Link {
    Interface in;
    bool v4 = false, v6 = false;  // group joined on this family
  };
  enum class Phase {
    Probing,     // asking whether the name is free; nothing of the instance is answered
    Announcing,  // the name is ours: announcements due, queries answered
    Settled,     // announcements done, queries answered
    Silent,      // no usable name is left; nothing more is sent
  };

  Service service;  // as registered: service.instance is the first choice of name
  std::string hostLabel;
  std::uint32_t ttl;
  std::function<void(const std::string&, const std::string&)> onRename;
  ServiceRecords records;
  std::vector<Link> links;
  Fd v4, v6, wake;
  std::thread thread;
  std::mutex shutdownMutex;
  bool shutDown = false;
  mutable std::mutex nameMutex;
  std::string instanceText;  // NameText of the current instance name, under nameMutex
  const std::string hostText;  // NameText of the host name, which never changes

  // Responder thread only (and Shutdown, after the thread has ended).
  Phase phase = Phase::Probing;
  unsigned nameNumber = 1;
  int probesSent = 0;
  std::size_t announcementsSent = 0;
  Clock::time_point announceStart, nextAt;
  bool announced = false;  // records under the current name went out: a goodbye is owed
  std::deque<Clock::time_point> conflicts;
  SendLog multicastLog{kMulticastGap, kMulticastLogCapacity};
  SendLog unicastLog{kUnicastGap, kUnicastLogCapacity};
  std::minstd_rand random{std::random_device{}()};

  Impl(const Service& s, std::string host, std::uint32_t t, ServiceRecords r)
      : service(s), hostLabel(std::move(host)), ttl(t), records(std::move(r)),
        instanceText(NameText(records.InstanceName())), hostText(NameText(records.HostName())) {}

  void sendGroup(const Link& link, int family, const std::vector<std::uint8_t>& bytes) {
    if (family == AF_INET && link.v4) {
      ip_mreqn m{};
      m.imr_ifindex = static_cast<int>(link.in.index);
      setsockopt(v4.Get(), IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
      auto to = groupV4();
      ::sendto(v4.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else if (family == AF_INET6 && link.v6) {
      const int index = static_cast<int>(link.in.index);
      setsockopt(v6.Get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
      auto to = groupV6(link.in.index);
      ::sendto(v6.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }

  void sendAll(const std::vector<std::uint8_t>& bytes) {
    for (const auto& link : links) {
      sendGroup(link, AF_INET, bytes);
      sendGroup(link, AF_INET6, bytes);
    }
  }

  static std::string groupKey(const Link& link, int family) {
    return std::to_string(link.in.index) + (family == AF_INET ? "/4" : "/6") + '\0';
  }

  void announce(Clock::time_point now) {
    for (const auto& link : links) {
      const Message m = records.Announcement(link.in.addresses);
      const auto bytes = SerializeMessage(m);
      for (int family : {AF_INET, AF_INET6}) {
        if (!(family == AF_INET ? link.v4 : link.v6)) continue;
        sendGroup(link, family, bytes);
        for (const auto& r : m.answers) multicastLog.Note(groupKey(link, family) + RecordKey(r), now);
      }
    }
    announced = true;
  }

  void startProbing(Clock::time_point at) {
    phase = Phase::Probing;
    probesSent = 0;
    nextAt = at;
  }

  // The name is taken: move on to the next one and probe for it.
  void rename(Clock::time_point now) {
    conflicts.push_back(now);
    while (now - conflicts.front() > kConflictWindow) conflicts.pop_front();
    const std::string taken = records.InstanceName().front();
    Service next = service;
    next.instance = NumberedInstanceName(service.instance, ++nameNumber);
    auto made = NewServiceRecords(next, hostLabel, ttl);
    if (!made) {
      phase = Phase::Silent;  // the numbered name does not fit where the first one did
      return;
    }
    records = std::move(made).value();
    {
      std::lock_guard lock(nameMutex);
      instanceText = NameText(records.InstanceName());
    }
    announced = false;
    if (onRename) onRename(taken, next.instance);
    // A name fought over this often means something on the link claims every name:
    // slow down instead of flooding it with probes.
    startProbing(conflicts.size() >= kConflictsBeforeBackOff ? now + kConflictBackOff : now);
  }

  // Timers: probes, then announcements.
  void step(Clock::time_point now) {
    if (phase == Phase::Probing) {
      if (probesSent < kProbes) {
        sendAll(SerializeMessage(records.Probe()));
        ++probesSent;
        nextAt = now + kProbeInterval;
      } else {
        phase = Phase::Announcing;
        announcementsSent = 0;
        announceStart = nextAt = now;
      }
    } else if (phase == Phase::Announcing) {
      announce(now);
      if (++announcementsSent < std::size(kAnnounceAt)) {
        nextAt = announceStart + kAnnounceAt[announcementsSent];
      } else {
        phase = Phase::Settled;
      }
    }
  }

  void handleResponse(const Message& response, Clock::time_point now) {
    if (phase == Phase::Silent || !records.Conflicts(response)) return;
    if (phase == Phase::Probing) {
      rename(now);
    } else {
      // Someone else answers for a name we announced: probe again; if they hold it,
      // they defend it and we move on. Until then the name is still ours to withdraw.
      startProbing(now);
    }
  }

  // Sends what a query asks of us, within the rate limits.
  // asker: the querier's address and port, as a key.
  void handleQuery(const Message& query, const Link& link, int family, int fd, const sockaddr_storage& from,
                   socklen_t fromLength, const std::string& asker, std::uint16_t fromPort, bool toGroup,
                   Clock::time_point now) {
    const auto claims = records.ProbeClaims(query);
    if (phase == Phase::Probing) {
      // Simultaneous probes for the same name: the lesser claim waits a second and tries
      // again, by which time the winner defends the name.
      if (!claims.empty() && records.CompareClaims(claims) < 0) startProbing(now + kProbeDeferral);
      return;
    }
    if (phase == Phase::Silent) return;
    const bool defence = !claims.empty() && records.CompareClaims(claims) != 0;
    const bool legacy = fromPort != kMdnsPort;
    auto reply = records.Answer(query, link.in.addresses, legacy);
    if (!reply) return;
    Message& m = reply->message;

    if (!defence && (legacy || !toGroup || reply->unicast)) {
      // To the asker alone; the same record to the same asker once a second at most.
      std::erase_if(m.answers, [&](const Record& r) { return unicastLog.Recent(asker + RecordKey(r), now, kUnicastGap); });
      if (m.answers.empty() || !unicastLog.HasRoom(now)) return;
      for (const auto& r : m.answers) unicastLog.Note(asker + RecordKey(r), now);
      const auto bytes = SerializeMessage(m);
      ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from), fromLength);
      return;
    }
    const std::string group = groupKey(link, family);
    const auto gap = defence ? kDefenceGap : kMulticastGap;
    std::erase_if(m.answers, [&](const Record& r) { return multicastLog.Recent(group + RecordKey(r), now, gap); });
    if (m.answers.empty()) return;
    std::erase_if(m.additionals,
                  [&](const Record& r) { return multicastLog.Recent(group + RecordKey(r), now, kMulticastGap); });
    for (const auto* section : {&m.answers, &m.additionals}) {
      for (const auto& r : *section) multicastLog.Note(group + RecordKey(r), now);
    }
    sendGroup(link, family, SerializeMessage(m));
  }

  void receive(int family) {
    const int fd = family == AF_INET ? v4.Get() : v6.Get();
    std::vector<std::uint8_t> buf(kMaxPacket);
    for (;;) {
      const auto got = ReceiveDatagram(fd, buf, MSG_TRUNC);
      if (!got) return;  // EAGAIN: drained
      const Datagram& d = *got;
      if (d.truncated) continue;
      auto link = std::find_if(links.begin(), links.end(), [&](const Link& l) { return l.in.index == d.interfaceIndex; });
      if (link == links.end()) continue;

      // Only the link's own hosts may ask or claim anything: a packet from elsewhere
      // was routed here, which multicast DNS never is.
      bool onLink = false;
      if (d.sender.family == AF_INET) {
        std::array<std::uint8_t, 4> ip;
        std::copy_n(d.sender.bytes.begin(), 4, ip.begin());
        onLink = OnLink(link->in, ip);
      } else if (d.sender.family == AF_INET6) {
        onLink = OnLink(link->in, d.sender.bytes);
      }
      if (!onLink) continue;
      std::string asker(reinterpret_cast<const char*>(d.sender.bytes.data()), d.sender.Size());
      asker += static_cast<char>(d.senderPort >> 8);
      asker += static_cast<char>(d.senderPort);
      asker += '\0';

      auto parsed = ParseMessage(std::span<const std::uint8_t>(buf.data(), d.length));
      if (!parsed) continue;
      const auto now = Clock::now();
      if ((parsed->flags & kFlagResponse) != 0) {
        // Responses come from port 5353 only; anything else is not a responder speaking.
        if (d.senderPort == kMdnsPort) handleResponse(parsed.value(), now);
      } else if ((parsed->flags & kOpcodeMask) == 0) {
        handleQuery(parsed.value(), *link, family, fd, d.from, d.fromLength, asker, d.senderPort, d.toGroup, now);
      }
    }
  }

  void run() {
    const auto firstProbeDelay = std::uniform_int_distribution<int>(0, kFirstProbeDelayMax)(random);
    startProbing(Clock::now() + std::chrono::milliseconds(firstProbeDelay));
    for (;;) {
      int timeout = -1;
      if (phase == Phase::Probing || phase == Phase::Announcing) {
        const auto now = Clock::now();
        if (nextAt <= now) {
          step(now);
          continue;
        }
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(nextAt - now).count());
      }
      pollfd fds[3] = {{wake.Get(), POLLIN, 0}, {v4.Get(), POLLIN, 0}, {v6.Get(), POLLIN, 0}};
      if (::poll(fds, 3, timeout) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      if (fds[1].revents & POLLIN) receive(AF_INET);
      if (fds[2].revents & POLLIN) receive(AF_INET6);
    }
  }
};

Registration::Registration(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(goodbyeAtExit); });
  Live& live = liveRegistrations();
  std::lock_guard lock(live.mutex);
  live.pid = ::getpid();
  live.registrations.insert(this);
}

Registration::~Registration() {
  {
    // Taken first, so an exit in progress finishes with this registration before it goes.
    Live& live = liveRegistrations();
    std::lock_guard lock(live.mutex);
    live.registrations.erase(this);
  }
  Shutdown();
}

void Registration::Shutdown() {
  std::lock_guard lock(impl_->shutdownMutex);
  if (impl_->shutDown) return;
  impl_->shutDown = true;
  const std::uint64_t one = 1;
  if (::write(impl_->wake.Get(), &one, sizeof one) < 0) {
    // An eventfd write fails only on counter overflow; the thread is awake either way.
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  // Only records that went out need withdrawing; a name still being probed, or lost,
  // was never ours to withdraw.
  if (impl_->announced) impl_->sendAll(SerializeMessage(impl_->records.Goodbye()));
  impl_->v4.Reset();
  impl_->v6.Reset();
  impl_->wake.Reset();
}

std::string Registration::InstanceName() const {
  std::lock_guard lock(impl_->nameMutex);
  return impl_->instanceText;
}
std::string Registration::HostName() const { return impl_->hostText; }

Result<std::unique_ptr<Registration>> Register(const Service& service, const Options& options) {
  if (service.instance.empty()) return Error{"empty instance name"};
  if (service.port <= 0 || service.port > 65535) {
    return Error{"port " + std::to_string(service.port) + " outside 1..65535"};
  }
  std::string host = options.hostLabel;
  if (host.empty()) {
    auto found = machineHostLabel();
    if (!found) return Error{"cannot find the host name: " + found.error()};
    host = found.value();
  }
  auto records = NewServiceRecords(service, host, options.ttl);
  if (!records) return Error{records.error()};

  auto found = MulticastInterfaces();
  if (!found) return Error{found.error()};
  if (found->empty()) return Error{"no multicast-capable network interface is up"};
  std::vector<Interface> candidates;
  for (auto& in : found.value()) {
    if (!in.addresses.v4.empty() || !in.addresses.v6.empty()) candidates.push_back(std::move(in));
  }
  if (candidates.empty()) return Error{"no multicast-capable network interface has an address"};

  auto impl = std::make_unique<Registration::Impl>(service, host, options.ttl, std::move(records).value());
  impl->onRename = options.onRename;
  for (const auto& in : candidates) {
    auto bytes = SerializeMessage(impl->records.Announcement(in.addresses));
    if (bytes.size() > kMaxPacket) {
      return Error{"the service's records take " + std::to_string(bytes.size()) + " bytes, over one packet's 9000"};
    }
  }

  std::string lastError;
  bool needV4 = false, needV6 = false;
  for (const auto& in : candidates) {
    needV4 |= !in.addresses.v4.empty();
    needV6 |= !in.addresses.v6.empty();
  }
  if (needV4) {
    if (auto fd = openSocket(AF_INET)) impl->v4 = std::move(fd).value();
    else lastError = fd.error();
  }
  if (needV6) {
    if (auto fd = openSocket(AF_INET6)) impl->v6 = std::move(fd).value();
    else lastError = fd.error();
  }
  for (auto& in : candidates) {
    Registration::Impl::Link link{std::move(in)};
    if (impl->v4 && !link.in.addresses.v4.empty()) {
      ip_mreqn m{};
      inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
      m.imr_ifindex = static_cast<int>(link.in.index);
      link.v4 = setsockopt(impl->v4.Get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
      if (!link.v4) lastError = withErrno(("joining 224.0.0.251 on " + link.in.name).c_str());
    }
    if (impl->v6) {
      ipv6_mreq m{};
      inet_pton(AF_INET6, "ff02::fb", &m.ipv6mr_multiaddr);
      m.ipv6mr_interface = link.in.index;
      link.v6 = setsockopt(impl->v6.Get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) == 0;
      if (!link.v6) lastError = withErrno(("joining ff02::fb on " + link.in.name).c_str());
    }
    if (link.v4 || link.v6) impl->links.push_back(std::move(link));
  }
  if (impl->links.empty()) return Error{"no multicast-capable network interface can be used: " + lastError};

  impl->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->wake) return Error{withErrno("eventfd")};
  Registration::Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::make_unique<Registration>(std::move(impl));
}

}  // namespace ferry::mdns
