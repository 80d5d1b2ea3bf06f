// Supervisor figures: plug to listening, unplug to child signalled, idle CPU with no
// devices and with 32, memory with 32. Runs the real supervisor and its children on
// simulated devices inside a network namespace (needs root). Baseline from the same run:
// a relay child started directly (no supervisor, no scan), so that the supervisor's own
// share of plug-to-listening shows.
//
//   supervisor_bench [plugs=50] [idle_seconds=60] [devices=32]
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

extern char** environ;

using namespace ferry;
using namespace ferry::supervisore2e;
using Clock = std::chrono::steady_clock;

namespace {

bool accepts(int port) {
  const int fd = test::DialLoopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

double waitAccepting(int port, Clock::time_point from, std::chrono::seconds limit = std::chrono::seconds(30)) {
  while (!accepts(port)) {
    if (Clock::now() - from > limit) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::chrono::duration<double>(Clock::now() - from).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

void printTimes(const char* what, const std::vector<double>& v) {
  std::printf("%-42s n=%zu  p50 %.3f s  p95 %.3f s  max %.3f s\n", what, v.size(), percentile(v, 0.5),
              percentile(v, 0.95), v.empty() ? -1 : *std::max_element(v.begin(), v.end()));
}

long statusKb(pid_t pid, const char* field, const char* file = "status") {
  return test::StatusKb(pid, field, file).value_or(0);
}

// Grows with the output file; finds text written after the last call.
class Tail {
 public:
  explicit Tail(const Supervisor& s) : s_(s) {}
  bool waitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      std::string all = s_.Output();
      auto at = all.find(text, seen_);
      if (at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

 private:
  const Supervisor& s_;
  std::size_t seen_ = 0;
};

// A relay child started directly, as the supervisor would, to its listening port.
double directChildStart(const fakehid::FakeHid& hid, const test::SuiteStandin& standin, const std::string& path,
                        int port) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& kv : hid.Env()) env.push_back(kv);
  env.push_back("WATCHDOG_ADDRESS=" + standin.WatchdogAddress());
  env.push_back("DEVICE_PATH=" + path);
  env.push_back("PORT=" + std::to_string(port));
  env.push_back("DEBUG_MODE=log");
  env.push_back("VXS=true");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = FERRY_BIN_DIR "/hidferry", arg = "child";
  char* argv[] = {program.data(), arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  auto t0 = Clock::now();
  if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) return -1;
  ::posix_spawn_file_actions_destroy(&actions);
  double t = waitAccepting(port, t0);
  ::kill(pid, SIGINT);
  ::waitpid(pid, nullptr, 0);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int plugs = argc > 1 ? std::atoi(argv[1]) : 50;
  const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 60;
  const int devices = argc > 3 ? std::atoi(argv[3]) : 32;
  NetnsScope netns;
  if (!netns.ok()) {
    std::fprintf(stderr, "supervisor_bench: %s\n", netns.error().c_str());
    return 77;
  }
  std::printf("machine: %ld cores online, load %s", ::sysconf(_SC_NPROCESSORS_ONLN),
              ReadFile("/proc/loadavg").c_str());
  fakehid::FakeHid hid;
  test::SuiteStandin standin;

  // Baseline: the relay child's own start-up, without the supervisor.
  std::vector<double> direct;
  for (int i = 0; i < std::max(5, plugs / 5); ++i) {
    auto d = fakehid::PanelSpec("DIRECT" + std::to_string(i));
    hid.Plug(d);
    direct.push_back(directChildStart(hid, standin, d.path, 22001 + i));
    hid.Unplug(d.path);
  }

  Supervisor sup(hid, standin);
  Tail tail(sup);
  if (!tail.waitFor("Connected to discovery")) return std::fprintf(stderr, "supervisor did not start\n%s", sup.Output().c_str()), 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(700));

  // Idle, no devices.
  double s0 = test::CpuSeconds(sup.Pid());
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  double idleSup = test::CpuSeconds(sup.Pid()) - s0;

  std::vector<double> plugToListen, unplugToSignal;
  for (int i = 0; i < plugs; ++i) {
    auto d = fakehid::PanelSpec("BENCH" + std::to_string(i));
    auto t0 = Clock::now();
    hid.Plug(d);
    double t = waitAccepting(21001 + i, t0);
    if (t < 0) return std::fprintf(stderr, "plug %d: never listened\n", i), 1;
    plugToListen.push_back(t);
    if (!tail.waitFor("Spawned child process (PID ")) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + (i * 37) % 200));  // spread over the scan phase
    t0 = Clock::now();
    hid.Unplug(d.path);
    if (!tail.waitFor("Killing child process (PID ")) return std::fprintf(stderr, "unplug %d: no signal\n", i), 1;
    unplugToSignal.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  WaitUntil([&] { return sup.Children().empty(); }, std::chrono::seconds(30));

  // Many devices attached, idle.
  std::vector<fakehid::DeviceSpec> many;
  for (int i = 0; i < devices; ++i) {
    many.push_back(fakehid::PanelSpec("MANY" + std::to_string(i)));
    hid.Plug(many.back());
  }
  const int firstPort = 21001 + plugs;
  for (int i = 0; i < devices; ++i)
    if (waitAccepting(firstPort + i, Clock::now(), std::chrono::seconds(60)) < 0)
      return std::fprintf(stderr, "device %d never listened\n", i), 1;
  std::this_thread::sleep_for(std::chrono::seconds(3));  // past the accept-and-reset of the probes
  std::vector<pid_t> kids = sup.Children();
  std::vector<pid_t> all = kids;
  all.push_back(sup.Pid());
  auto total = [&] {
    double s = 0;
    for (pid_t p : all) s += test::CpuSeconds(p);
    return s;
  };
  double m0 = total();
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  double manyCpu = total() - m0;
  long rss = 0, pss = 0, childRss = 0;
  for (pid_t p : all) {
    rss += statusKb(p, "VmRSS");
    pss += statusKb(p, "Pss", "smaps_rollup");
  }
  if (!kids.empty()) childRss = statusKb(kids.front(), "VmRSS");
  long supRss = statusKb(sup.Pid(), "VmRSS");

  printTimes("baseline: relay child started directly", direct);
  printTimes("plug to listening (supervisor)", plugToListen);
  std::printf("%-42s %.3f s (p50 minus the direct start's p50)\n", "  of which scan and spawn", percentile(plugToListen, 0.5) - percentile(direct, 0.5));
  printTimes("unplug to child signalled", unplugToSignal);
  std::printf("idle, no devices: supervisor %.3f %% of a core over %d s\n", 100 * idleSup / idleSeconds, idleSeconds);
  std::printf("idle, %zu devices: supervisor + children %.3f %% of a core over %d s (%.3f %% per process)\n",
              kids.size(), 100 * manyCpu / idleSeconds, idleSeconds, 100 * manyCpu / idleSeconds / all.size());
  std::printf("memory, %zu devices: RSS sum %.1f MB, PSS sum %.1f MB (supervisor %.1f MB, one child %.1f MB)\n",
              kids.size(), rss / 1024.0, pss / 1024.0, supRss / 1024.0, childRss / 1024.0);
  for (auto& d : many) hid.Unplug(d.path);
  WaitUntil([&] { return sup.Children().empty(); }, std::chrono::seconds(30));
  sup.Signal(SIGTERM);
  sup.Wait(std::chrono::seconds(10));
  return 0;
}
