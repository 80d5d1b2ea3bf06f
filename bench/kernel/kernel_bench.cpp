// The relay on the kernel path beside the simulated path, measured in the same run inside
// a guest of Debian's own kernel (the guest is emulated, so only the ratios mean much):
//   kernel     a relay child on a real hidraw device of a /dev/uhid panel, real hidapi;
//   simulated  a relay child on the simulated hidapi (LD_PRELOAD), as the fast tier uses.
// Figures: output reports per second (1024-byte reports through the relay into the
// device), input report latency p50/p99 (device to client, one report in flight), and a
// get-feature round trip. Rounds alternate the two paths so that a passing disturbance
// falls on both.
//
// Run it through the guest runner (bench/kernel/kernel_bench.sh does):
//   kernel_bench [--packets N] [--reports N] [--roundtrips N] [--rounds N]
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "bench_options.hpp"
#include "percentiles.hpp"
#include "relay_harness.hpp"
#include "uhid_panel.hpp"

using namespace ferry;
using namespace ferry::test;
using Clock = std::chrono::steady_clock;

namespace {

// One relay child and what it takes to drive its device.
struct Path {
  const char* name;
  int port = 0;
  std::function<bool(const Bytes&)> input;  // one input report at the device
  std::function<std::uint64_t()> writes;    // output reports that reached the device
};

// A feature fetch of report 5 (the firmware version), answered by both devices.
Bytes fetch() {
  Bytes r(32, 0);
  r[0] = 5;
  return Frame(2, r);
}

// The client is connected; the relay opens the device per client, so wait for it.
bool settle(Client& c) {
  c.Send(fetch());
  return c.ReadPacket(std::chrono::seconds(10)).has_value();
}

struct Rate {
  double packets = 0, seconds = 0, delivered = 0;
};

// N output reports back to back, then a device-information request: the relay handles a
// client's packets in order, so its answer marks the moment the last report was written.
// (Not a feature fetch: uhid queues at most 32 events towards the panel and drops what
// comes on top, a fetch among them, which would stall the relay for uhid's 5 s.)
Rate outputRate(Path& p, std::size_t packets) {
  auto c = Client::ConnectWithin(p.port, std::chrono::seconds(15));
  if (!c || !settle(*c)) return {};
  Bytes one = Frame(1, [] {
    Bytes r(1024, 0x5A);
    r[0] = 2;
    return r;
  }());
  Bytes stream;
  for (int i = 0; i < 50; ++i) stream.insert(stream.end(), one.begin(), one.end());
  const std::uint64_t base = p.writes();
  auto t0 = Clock::now();
  std::thread sender([&] {
    for (std::size_t sent = 0; sent < packets; sent += 50) {
      std::size_t n = std::min<std::size_t>(50, packets - sent);
      c->Send(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(n * one.size())));
    }
    c->Send(Frame(3, {0}));
  });
  auto answer = c->ReadPacket(std::chrono::seconds(300));
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  sender.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double delivered = static_cast<double>(p.writes() - base);
  c->Close();
  if (!answer) return {};
  return {static_cast<double>(packets), secs, delivered};
}

// Paced input: one report in flight, from the device's send to the client's receipt.
std::vector<double> inputLatency(Path& p, std::size_t reports) {
  auto c = Client::ConnectWithin(p.port, std::chrono::seconds(15));
  if (!c || !settle(*c)) return {};
  std::vector<double> us;
  Bytes report(512, 0);
  report[0] = 1;
  for (std::size_t i = 0; i < reports; ++i) {
    std::uint32_t seq = static_cast<std::uint32_t>(i);
    std::memcpy(report.data() + 1, &seq, 4);
    auto t0 = Clock::now();
    if (!p.input(report)) break;
    auto got = c->ReadPacket(std::chrono::seconds(10));
    if (!got || got->size() < 8 || std::memcmp(got->data() + 4, &seq, 4) != 0) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  c->Close();
  return us;
}

// A burst of reports injected back to back while the client reads: how many arrive.
// hidraw keeps at most 64 unread reports per open handle and drops what comes on top.
std::size_t inputBurst(Path& p, std::size_t reports) {
  auto c = Client::ConnectWithin(p.port, std::chrono::seconds(15));
  if (!c || !settle(*c)) return 0;
  std::atomic<std::size_t> got{0};
  std::thread reader([&] {
    while (got < reports && c->ReadPacket(std::chrono::seconds(3))) ++got;
  });
  Bytes report(512, 0);
  report[0] = 1;
  for (std::size_t i = 0; i < reports; ++i) {
    std::uint32_t seq = static_cast<std::uint32_t>(i);
    std::memcpy(report.data() + 1, &seq, 4);
    if (!p.input(report)) break;
  }
  reader.join();
  c->Close();
  return got;
}

std::vector<double> roundTrip(Path& p, std::size_t trips) {
  auto c = Client::ConnectWithin(p.port, std::chrono::seconds(15));
  if (!c || !settle(*c)) return {};
  Bytes packet = fetch();
  std::vector<double> us;
  for (std::size_t i = 0; i < trips; ++i) {
    auto t0 = Clock::now();
    c->Send(packet);
    if (!c->ReadPacket(std::chrono::seconds(10))) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  c->Close();
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  bench::RelayWorkload opt{3000, 1000, 500, 3};
  bench::ParseNumberOptions(argc, argv, bench::RelayWorkloadOptions(opt));
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string error;
  auto panel = kernel::UhidPanel::Plug(kernel::NumberedPanel("KT-BENCH-01"), &error);
  if (!panel) {
    std::fprintf(stderr, "kernel_bench: %s (run it inside the guest: bench/kernel/kernel_bench.sh)\n", error.c_str());
    return 1;
  }
  panel->SetRecording(false);
  std::string hidraw = panel->WaitHidraw();
  if (hidraw.empty()) {
    std::fprintf(stderr, "kernel_bench: no hidraw node for the panel\n");
    return 1;
  }

  SuiteStandin standin;
  fakehid::FakeHid hid;
  hid.SetLogPayloads(false);
  const std::string simPath = "/dev/hidraw-sim-BENCHSIM";
  hid.Plug(fakehid::PanelSpec("BENCHSIM"));

  // The kernel path's child: no simulated library anywhere in its environment.
  Path kernelPath{"kernel", FreePort(), [&](const Bytes& r) { return panel->Input(r); },
                  [&] { return panel->Outputs(); }};
  Subprocess::Options o = RelayChildOptions(standin.WatchdogAddress(), hidraw, kernelPath.port, "table");
  o.env["VXS"] = "true";
  o.unsetEnv = {"LD_PRELOAD", "FAKEHID_DIR"};
  Subprocess kernelChild(std::move(o));

  Path simPathRelay{"simulated", FreePort(), [&](const Bytes& r) { return hid.PushInput(simPath, r) > 0; },
                    [&] { return hid.CountersOf(simPath).writes; }};
  RelayChild simChild(hid, standin, simPath, simPathRelay.port, "table");

  Path* paths[2] = {&kernelPath, &simPathRelay};
  for (Path* p : paths) {
    if (!WaitListening(p->port, std::chrono::seconds(30))) {
      std::fprintf(stderr, "kernel_bench: the %s relay does not listen\n%s\n", p->name,
                   p == &kernelPath ? kernelChild.Stdout().c_str() : simChild.Log().c_str());
      return 1;
    }
  }
  std::printf("guest: %u CPUs; %zu rounds, the two paths alternating\n\n", std::thread::hardware_concurrency(),
              opt.rounds);
  auto eachTurn = [&](const std::function<void(int)>& measure) {
    for (std::size_t r = 0; r < opt.rounds; ++r)
      for (int k = 0; k < 2; ++k) measure(static_cast<int>((r + static_cast<std::size_t>(k)) % 2));
  };

  Rate rate[2];
  eachTurn([&](int i) {
    Rate x = outputRate(*paths[i], opt.packets / opt.rounds);
    rate[i].packets += x.packets;
    rate[i].seconds += x.seconds;
    rate[i].delivered += x.delivered;
  });
  std::printf("output reports, 1024 bytes, %zu per path:\n", opt.packets);
  for (int i = 0; i < 2; ++i)
    std::printf("  %-9s %9.0f reports/s   (%.0f of %.0f reached the device)\n", paths[i]->name,
                rate[i].seconds > 0 ? rate[i].packets / rate[i].seconds : 0, rate[i].delivered, rate[i].packets);
  double r0 = rate[0].seconds > 0 ? rate[0].packets / rate[0].seconds : 0;
  double r1 = rate[1].seconds > 0 ? rate[1].packets / rate[1].seconds : 0;
  std::printf("  kernel/simulated %.2f\n\n", r1 > 0 ? r0 / r1 : 0);

  std::vector<double> lat[2];
  eachTurn([&](int i) {
    auto v = inputLatency(*paths[i], opt.reports / opt.rounds);
    lat[i].insert(lat[i].end(), v.begin(), v.end());
  });
  std::printf("input latency, 512-byte reports, one in flight, %zu per path (microseconds):\n", opt.reports);
  bench::Percentiles p[2];
  for (int i = 0; i < 2; ++i) {
    p[i] = bench::PercentilesOf(lat[i]);
    std::printf("  %-9s p50 %8.0f  p99 %8.0f  (%zu samples)\n", paths[i]->name, p[i].p50, p[i].p99, lat[i].size());
  }
  std::printf("  kernel/simulated p50 %.2f p99 %.2f\n\n", p[1].p50 > 0 ? p[0].p50 / p[1].p50 : 0,
              p[1].p99 > 0 ? p[0].p99 / p[1].p99 : 0);

  std::size_t burstGot[2] = {0, 0};
  eachTurn([&](int i) { burstGot[i] += inputBurst(*paths[i], 200); });
  std::printf("input bursts, 200 reports back to back, %zu bursts per path:\n", opt.rounds);
  for (int i = 0; i < 2; ++i)
    std::printf("  %-9s %zu of %zu reached the client\n", paths[i]->name, burstGot[i], 200 * opt.rounds);
  std::printf("\n");

  std::vector<double> rt[2];
  eachTurn([&](int i) {
    auto v = roundTrip(*paths[i], opt.roundtrips / opt.rounds);
    rt[i].insert(rt[i].end(), v.begin(), v.end());
  });
  std::printf("get-feature-report round trip, %zu per path (microseconds):\n", opt.roundtrips);
  bench::Percentiles q[2];
  for (int i = 0; i < 2; ++i) {
    q[i] = bench::PercentilesOf(rt[i]);
    std::printf("  %-9s p50 %8.0f  p99 %8.0f\n", paths[i]->name, q[i].p50, q[i].p99);
  }
  std::printf("  kernel/simulated p50 %.2f p99 %.2f\n", q[1].p50 > 0 ? q[0].p50 / q[1].p50 : 0,
              q[1].p99 > 0 ? q[0].p99 / q[1].p99 : 0);
  return 0;
}
