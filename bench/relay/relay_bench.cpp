// Relay figures beside two baselines measured in the same run:
//   plain  a single-threaded copy loop in this process: framed stream from a TCP socket to
//          the simulated device's write, and device reads framed onto the socket;
//   socat  the same loop behind socat, bridging a TCP port to a Unix socket: the naive
//          relay a user could assemble instead.
// The simulated device completes every call at once. Figures are printed with ratios;
// absolute times depend on the machine.
//
// Each figure is gathered over several rounds that take the three turns in rotating
// order, so a passing disturbance on a shared machine falls on every variant alike:
// rates are totals over the rounds, percentiles are over every sample of every round.
//
//   relay_bench [--packets N] [--reports N] [--roundtrips N] [--rounds N] [--idle-seconds S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "hid/hid_device.hpp"
#include "bench_options.hpp"
#include "percentiles.hpp"
#include "common/proc.hpp"
#include "hidferry/relay/packet.hpp"
#include "relay_harness.hpp"

using namespace ferry;
using namespace ferry::test;
using Clock = std::chrono::steady_clock;

namespace {

struct Options : bench::RelayWorkload {
  Options() : RelayWorkload{100000, 100000, 20000, 5} {}
  int idleSeconds = 20;
};

const std::string kRelayPath = "/dev/hidraw-sim-BENCHRELAY";
const std::string kPlainPath = "/dev/hidraw-sim-BENCHPLAIN";
const std::string kSocatPath = "/dev/hidraw-sim-BENCHSOCAT";

bool readFull(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, MSG_WAITALL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}
bool writeFull(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

enum class Mode { Output, Input, RoundTrip };

// The plain copy loop, one thread, on an accepted connection (TCP or Unix). It frames and
// cuts packets with the relay's own codec, so only the relay's tasks and queues differ.
void copyLoop(int fd, Mode mode, const std::string& path, std::atomic<bool>& stop) {
  auto dev = hid::HidDevice::Open(path);
  if (!dev) {
    std::fprintf(stderr, "baseline: %s\n", dev.error().c_str());
    return;
  }
  hid::HidDevice& d = *dev.value();
  if (mode == Mode::Input) {
    std::uint8_t report[hidferry::kInputReportSize];
    hidferry::Packet packet;
    while (!stop) {
      int n = d.ReadTimeout(report, 100);
      if (n <= 0) continue;
      hidferry::FramePacketInto(packet, hidferry::SDNetUSBCommandReport,
                                std::span<const std::uint8_t>(report, static_cast<std::size_t>(n)));
      if (!writeFull(fd, packet.data(), packet.size())) return;
    }
    return;
  }
  std::vector<std::uint8_t> buf(hidferry::kHeaderSize + 0xFFFF);
  std::uint8_t header[hidferry::kHeaderSize];
  for (;;) {
    if (!readFull(fd, header, hidferry::kHeaderSize)) return;
    std::size_t len = hidferry::HeaderLength(header);
    std::memcpy(buf.data(), header, hidferry::kHeaderSize);
    if (!readFull(fd, buf.data() + hidferry::kHeaderSize, len)) return;
    auto payload = std::span<std::uint8_t>(buf.data() + hidferry::kHeaderSize, len);
    if (mode == Mode::Output) {
      d.Write(payload);
    } else {
      d.GetFeatureReport(payload);
      if (!writeFull(fd, buf.data(), hidferry::kHeaderSize + len)) return;
    }
  }
}

// One serving endpoint for one measurement: the relay child, the plain loop, or socat in
// front of the plain loop.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual int Port() = 0;
  virtual void Prepare(Mode) {}
  virtual void Finish() {}
};

class RelayEndpoint : public Endpoint {
 public:
  explicit RelayEndpoint(int port) : port_(port) {}
  int Port() override { return port_; }
  void Prepare(Mode) override {
    if (!WaitListening(port_, std::chrono::seconds(15))) std::fprintf(stderr, "relay not listening\n");
  }

 private:
  int port_;
};

class LoopEndpoint : public Endpoint {
 public:
  LoopEndpoint(std::string path, bool viaSocat) : path_(std::move(path)), socat_(viaSocat) {}
  ~LoopEndpoint() override { Finish(); }
  int Port() override { return port_; }
  void Prepare(Mode mode) override {
    stop_ = false;
    if (socat_) {
      sock_ = "/tmp/ferry-relay-bench-" + std::to_string(::getpid()) + ".sock";
      ::unlink(sock_.c_str());
      listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock_.c_str());
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      ::listen(listenFd_, 1);
      port_ = FreePort();
      Subprocess::Options o;
      o.argv = {"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,nodelay",
                "UNIX-CONNECT:" + sock_};
      o.unsetEnv = {"LD_PRELOAD"};
      socatProc_ = std::make_unique<Subprocess>(std::move(o));
      WaitListening(port_, std::chrono::seconds(5));
    } else {
      listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      ::listen(listenFd_, 1);
      socklen_t len = sizeof sa;
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
      port_ = ntohs(sa.sin_port);
    }
    server_ = std::thread([this, mode] {
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int one = 1;
      if (!socat_) ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connFd_ = c;
      copyLoop(c, mode, path_, stop_);
    });
  }
  void Finish() override {
    stop_ = true;
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    if (connFd_ >= 0) ::shutdown(connFd_, SHUT_RDWR);
    if (server_.joinable()) server_.join();
    if (connFd_ >= 0) ::close(connFd_);
    if (listenFd_ >= 0) ::close(listenFd_);
    connFd_ = listenFd_ = -1;
    socatProc_.reset();
    if (!sock_.empty()) ::unlink(sock_.c_str());
  }

 private:
  std::string path_;
  bool socat_;
  int port_ = 0;
  int listenFd_ = -1;
  std::atomic<int> connFd_{-1};
  std::atomic<bool> stop_{false};
  std::thread server_;
  std::string sock_;
  std::unique_ptr<Subprocess> socatProc_;
};

struct Variant {
  const char* name;
  std::string path;
  Endpoint* endpoint;
};

struct Throughput {
  double packets = 0, seconds = 0;
  void Add(const Throughput& o) {
    packets += o.packets;
    seconds += o.seconds;
  }
  double rate() const { return seconds > 0 ? packets / seconds : 0; }
};

Throughput outputRate(fakehid::FakeHid& hid, Variant& v, std::size_t packets) {
  v.endpoint->Prepare(Mode::Output);
  auto c = Client::ConnectWithin(v.endpoint->Port(), std::chrono::seconds(5));
  if (!c) return {};
  Bytes one = Frame(1, Bytes(1024, 0x5A));
  one[3] = 0;  // report id
  Bytes stream;
  stream.reserve(one.size() * 64);
  for (int i = 0; i < 64; ++i) stream.insert(stream.end(), one.begin(), one.end());
  hid.WaitForOpenHandles(v.path, 2, std::chrono::seconds(5));
  const std::uint64_t base = hid.CountersOf(v.path).writes;
  auto t0 = Clock::now();
  std::thread sender([&] {
    for (std::size_t sent = 0; sent < packets; sent += 64) {
      std::size_t n = std::min<std::size_t>(64, packets - sent);
      writeFull(c->fd(), stream.data(), n * one.size());
    }
  });
  auto deadline = t0 + std::chrono::seconds(120);
  while (hid.CountersOf(v.path).writes - base < packets && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::uint64_t done = hid.CountersOf(v.path).writes - base;
  sender.join();
  c->Close();
  v.endpoint->Finish();
  return {static_cast<double>(done), secs};
}

// Input latency: from handing the report to the device until the client holds the
// packet. burst 1 is paced (one report in flight), otherwise bursts of that many.
std::vector<double> inputLatency(fakehid::FakeHid& hid, Variant& v, std::size_t reports, std::size_t burst) {
  v.endpoint->Prepare(Mode::Input);
  auto c = Client::ConnectWithin(v.endpoint->Port(), std::chrono::seconds(5));
  if (!c) return {};
  hid.WaitForOpenHandles(v.path, 2, std::chrono::seconds(5));
  std::vector<Clock::time_point> pushed(reports), received(reports);
  std::atomic<std::size_t> got{0};
  // The client reads whatever has arrived in one call and stamps every packet completed
  // by it, so that its own per-packet calls do not become the figure being measured.
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(1 << 16);
    std::size_t have = 0;
    while (got < reports) {
      pollfd pfd{c->fd(), POLLIN, 0};
      if (::poll(&pfd, 1, 10000) <= 0) break;
      ssize_t r = ::recv(c->fd(), buf.data() + have, buf.size() - have, 0);
      if (r <= 0) break;
      auto now = Clock::now();
      have += static_cast<std::size_t>(r);
      std::size_t at = 0;
      while (have - at >= 3) {
        std::size_t len = buf[at + 1] | buf[at + 2] << 8;
        if (have - at < 3 + len) break;
        if (len >= 4) {
          std::uint32_t seq;
          std::memcpy(&seq, buf.data() + at + 3, 4);
          if (seq < reports) received[seq] = now;
        }
        at += 3 + len;
        got.fetch_add(1, std::memory_order_release);
      }
      std::memmove(buf.data(), buf.data() + at, have - at);
      have -= at;
    }
  });
  Bytes report(64, 0);
  for (std::size_t i = 0; i < reports;) {
    std::size_t end = std::min(reports, i + burst);
    for (; i < end; ++i) {
      std::uint32_t seq = static_cast<std::uint32_t>(i);
      std::memcpy(report.data(), &seq, 4);
      pushed[i] = Clock::now();
      hid.PushInput(v.path, report, std::chrono::milliseconds(2000));
    }
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (got.load(std::memory_order_acquire) < end && Clock::now() < deadline) {
      if (burst == 1) std::this_thread::yield();
      else std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (got.load() < end) break;
  }
  c->Close();
  reader.join();
  v.endpoint->Finish();
  std::vector<double> us;
  std::size_t n = got.load();
  for (std::size_t i = 0; i < n && i < reports; ++i)
    us.push_back(std::chrono::duration<double, std::micro>(received[i] - pushed[i]).count());
  return us;
}

std::vector<double> roundTrip(Variant& v, std::size_t trips) {
  v.endpoint->Prepare(Mode::RoundTrip);
  auto c = Client::ConnectWithin(v.endpoint->Port(), std::chrono::seconds(5));
  if (!c) return {};
  Bytes request(17, 0);
  request[0] = 0x05;
  Bytes packet = Frame(2, request);
  std::vector<double> us;
  us.reserve(trips);
  for (std::size_t i = 0; i < trips; ++i) {
    auto t0 = Clock::now();
    c->Send(packet);
    auto answer = c->ReadPacket(std::chrono::seconds(5));
    if (!answer) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  c->Close();
  v.endpoint->Finish();
  return us;
}

int inner(const Options& opt) {
  auto hid = fakehid::FakeHid::Attach(std::getenv("FAKEHID_DIR"));
  SuiteStandin standin;
  int relayPort = FreePort();
  RelayChild relay(*hid, standin, kRelayPath, relayPort, "");
  RelayEndpoint relayEp(relayPort);
  LoopEndpoint plainEp(kPlainPath, false), socatEp(kSocatPath, true);
  std::vector<Variant> variants = {{"relay", kRelayPath, &relayEp},
                                   {"plain", kPlainPath, &plainEp},
                                   {"socat", kSocatPath, &socatEp}};
  if (!WaitListening(relayPort, std::chrono::seconds(15))) {
    std::fprintf(stderr, "relay child did not listen:\n%s\n", relay.Log().c_str());
    return 1;
  }
  std::printf("machine: %u cores\n\n", std::thread::hardware_concurrency());

  const std::size_t rounds = std::max<std::size_t>(1, opt.rounds);
  // Round r starts with variant r: each variant goes first, second and third in turn.
  auto eachTurn = [&](const std::function<void(int)>& measure) {
    for (std::size_t r = 0; r < rounds; ++r)
      for (std::size_t k = 0; k < variants.size(); ++k) measure(static_cast<int>((r + k) % variants.size()));
  };
  auto append = [](std::vector<double>& to, const std::vector<double>& more) {
    to.insert(to.end(), more.begin(), more.end());
  };
  std::printf("%zu rounds, variants in rotating order\n\n", rounds);

  std::printf("output reports, 1024-byte command-1 packets, %zu per variant:\n", opt.packets);
  Throughput sent[3];
  eachTurn([&](int i) { sent[i].Add(outputRate(*hid, variants[i], opt.packets / rounds)); });
  double rate[3];
  for (int i = 0; i < 3; ++i) {
    rate[i] = sent[i].rate();
    std::printf("  %-6s %10.0f packets/s\n", variants[i].name, rate[i]);
  }
  std::printf("  relay/plain %.2f (target >= 0.5), relay/socat %.2f (target >= 1), relay %s 50000/s\n\n",
              rate[0] / rate[1], rate[0] / rate[2], rate[0] >= 50000 ? ">=" : "<");

  for (std::size_t burst : {std::size_t{1}, std::size_t{100}}) {
    std::printf("input latency, 64-byte reports, %zu %s (microseconds):\n", opt.reports,
                burst == 1 ? "paced" : "in bursts of 100");
    std::vector<double> samples[3];
    eachTurn([&](int i) { append(samples[i], inputLatency(*hid, variants[i], opt.reports / rounds, burst)); });
    bench::Percentiles p[3];
    for (int i = 0; i < 3; ++i) {
      p[i] = bench::PercentilesOf(samples[i]);
      std::printf("  %-6s p50 %8.1f  p99 %8.1f\n", variants[i].name, p[i].p50, p[i].p99);
    }
    std::printf("  relay/plain p50 %.2f (target <= 2), relay/socat p50 %.2f p99 %.2f (target <= 1)\n\n",
                p[0].p50 / p[1].p50, p[0].p50 / p[2].p50, p[0].p99 / p[2].p99);
  }

  std::printf("get-feature-report round trip, %zu requests (microseconds):\n", opt.roundtrips);
  std::vector<double> trips[3];
  eachTurn([&](int i) { append(trips[i], roundTrip(variants[i], opt.roundtrips / rounds)); });
  bench::Percentiles rt[3];
  for (int i = 0; i < 3; ++i) {
    rt[i] = bench::PercentilesOf(trips[i]);
    std::printf("  %-6s p50 %8.1f  p99 %8.1f\n", variants[i].name, rt[i].p50, rt[i].p99);
  }
  std::printf("  relay/plain p50 %.2f, relay/socat p50 %.2f (target <= 1)\n\n", rt[0].p50 / rt[1].p50,
              rt[0].p50 / rt[2].p50);

  // A fresh child, no client, silent device.
  const std::string idlePath = "/dev/hidraw-sim-BENCHIDLE";
  hid->Plug(fakehid::PanelSpec("BENCHIDLE"));
  int idlePort = FreePort();
  RelayChild idle(*hid, standin, idlePath, idlePort, "");
  if (!WaitListening(idlePort, std::chrono::seconds(15))) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  pid_t pid = idle.process().Pid();
  double c0 = ferry::test::CpuSeconds(pid);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(opt.idleSeconds));
  double busy = ferry::test::CpuSeconds(pid) - c0;
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("idle child over %d s: CPU %.3f %% of a core (target <= 0.1), RSS %ld KiB (target <= 8192), peak %ld KiB\n",
              opt.idleSeconds, 100.0 * busy / wall, ferry::test::StatusKb(pid, "VmRSS").value_or(-1), ferry::test::StatusKb(pid, "VmHWM").value_or(-1));
  std::printf("relay child peak RSS after the runs: %ld KiB\n", ferry::test::StatusKb(relay.process().Pid(), "VmHWM").value_or(-1));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  auto options = bench::RelayWorkloadOptions(opt);
  options.push_back({"--idle-seconds", [&](long v) { opt.idleSeconds = static_cast<int>(v); }});
  bench::ParseNumberOptions(argc, argv, options);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (std::getenv("FERRY_RELAY_BENCH_INNER")) return inner(opt);

  // Outer: a namespace for the relay child's multicast, the simulated devices, then this
  // program again with the simulated library loaded, so the baselines use it too.
  NetnsScope ns;
  if (!ns.ok()) {
    std::fprintf(stderr, "relay_bench: %s\n", ns.error().c_str());
    return 1;
  }
  fakehid::FakeHid hid;
  hid.SetLogPayloads(false);
  for (const char* serial : {"BENCHRELAY", "BENCHPLAIN", "BENCHSOCAT"}) hid.Plug(fakehid::PanelSpec(serial));
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const std::string& kv : hid.Env()) ::putenv(::strdup(kv.c_str()));
    ::setenv("FERRY_RELAY_BENCH_INNER", "1", 1);
    ::execv("/proc/self/exe", argv);
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
