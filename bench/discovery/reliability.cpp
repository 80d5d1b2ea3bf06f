// Reliability of the discovery client through repeated restarts of the service.
//
// A client sends one entry every 100 ms while the stand-in's discovery service is
// restarted every 3 s. Each entry ends in one of three ways: it arrives, it is dropped in
// the interval after a loss ("No connection to send data"), or a write finds the
// connection closed ("Connection closed, reconnecting"). Anything else is a loss outside
// the documented cases and is reported as such. Descriptors and memory are sampled to
// show that they stay flat; a first phase without restarts is the baseline.
//
//   discovery_reliability_bench [--seconds 120] [--restart-ms 3000] [--send-ms 100] [--down-ms 100]
#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_options.hpp"
#include "common/files.hpp"
#include "common/proc.hpp"
#include "discovery/client.hpp"
#include "frame/log.hpp"
#include "standin/standin.hpp"

using namespace std::chrono;
using ferry::discovery::DiscoveryClient;
using ferry::discovery::DiscoveryEntry;

namespace {

int openDescriptors() { return ferry::test::OwnDescriptors(); }

long rssKiB() { return ferry::test::StatusKb(::getpid(), "VmRSS").value_or(-1); }

std::string readAll(int fd) {
  ferry::log::Flush(std::chrono::seconds(10));  // lines still on their way to the file
  return ferry::test::ReadFile("/proc/self/fd/" + std::to_string(fd));
}

struct Outcome {
  int sent = 0, arrived = 0, inWindow = 0, closedOnWrite = 0, unaccounted = 0, restarts = 0;
  int fdStart = 0, fdEnd = 0, fdMax = 0;
  long rssStart = 0, rssEnd = 0, rssMax = 0;
};

Outcome run(int seconds, int restartMs, int sendMs, int downMs, const char* tag) {
  int logFd = ::memfd_create("log", 0);
  ferry::log::SetOutputFdForTest(logFd);
  ferry::test::SuiteStandin standin;
  auto client = DiscoveryClient::Start("127.0.0.1", standin.DiscoveryPort());
  client->WaitForConnection();

  Outcome o;
  o.fdStart = o.fdMax = openDescriptors();
  o.rssStart = o.rssMax = rssKiB();
  auto start = steady_clock::now();
  auto end = start + std::chrono::seconds(seconds);
  auto nextRestart = restartMs > 0 ? start + milliseconds(restartMs) : end + hours(1);
  auto nextSample = start + std::chrono::seconds(10);
  std::thread restarter([&] {
    while (nextRestart < end) {
      std::this_thread::sleep_until(nextRestart);
      standin.Control("restart " + std::to_string(downMs));
      ++o.restarts;
      nextRestart += milliseconds(restartMs);
    }
  });
  for (auto next = start; next < end; next += milliseconds(sendMs)) {
    std::this_thread::sleep_until(next);
    DiscoveryEntry e;
    e.Instance = std::to_string(o.sent);
    e.Port = 21001;
    e.Service = "_pnud._tcp";
    e.Domain = "local";
    // The marker ties the log lines of this send to the entry.
    ferry::log::Info("bench-send " + e.Instance);
    (void)client->SendDiscoveryEntry(e);
    ++o.sent;
    if (steady_clock::now() >= nextSample) {
      o.fdMax = std::max(o.fdMax, openDescriptors());
      o.rssMax = std::max(o.rssMax, rssKiB());
      nextSample += std::chrono::seconds(10);
    }
  }
  restarter.join();
  // Entries queued during the last dial attempts go out with the next connection.
  std::this_thread::sleep_for(milliseconds(4500));
  o.fdEnd = openDescriptors();
  o.rssEnd = rssKiB();

  std::set<int> arrived;
  for (auto& f : standin.Frames())
    if (f["doc"].is_object()) arrived.insert(std::stoi(f["doc"]["instance"].get<std::string>()));
  o.arrived = static_cast<int>(arrived.size());

  std::string logText = readAll(logFd);
  std::map<int, std::string> fate;
  int current = -1;
  std::size_t start0 = 0, nl;
  while ((nl = logText.find('\n', start0)) != std::string::npos) {
    auto j = nlohmann::json::parse(logText.substr(start0, nl - start0), nullptr, false);
    start0 = nl + 1;
    if (j.is_discarded()) continue;
    std::string msg = j.value("msg", "");
    if (msg.rfind("bench-send ", 0) == 0) current = std::stoi(msg.substr(11));
    else if (msg == "No connection to send data" || msg == "Connection closed, reconnecting")
      if (current >= 0 && !fate.count(current)) fate[current] = msg;
  }
  for (int i = 0; i < o.sent; ++i) {
    if (arrived.count(i)) continue;
    auto f = fate.find(i);
    if (f == fate.end()) ++o.unaccounted;
    else if (f->second == "No connection to send data") ++o.inWindow;
    else ++o.closedOnWrite;
  }
  client->Close();
  ferry::log::SetOutputFdForTest(STDERR_FILENO);
  ::close(logFd);
  std::printf("%-9s %4ds sent %5d arrived %5d lost-in-window %4d lost-closed-on-write %3d lost-otherwise %3d "
              "restarts %3d | fds %d -> %d (max %d) | rss KiB %ld -> %ld (max %ld)\n",
              tag, seconds, o.sent, o.arrived, o.inWindow, o.closedOnWrite, o.unaccounted, o.restarts, o.fdStart,
              o.fdEnd, o.fdMax, o.rssStart, o.rssEnd, o.rssMax);
  std::fflush(stdout);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 120, restartMs = 3000, sendMs = 100, downMs = 100;
  ferry::bench::ParseNumberOptions(argc, argv,
                                  {{"--seconds", [&](long v) { seconds = static_cast<int>(v); }},
                                   {"--restart-ms", [&](long v) { restartMs = static_cast<int>(v); }},
                                   {"--send-ms", [&](long v) { sendMs = static_cast<int>(v); }},
                                   {"--down-ms", [&](long v) { downMs = static_cast<int>(v); }}});
  ferry::log::Setup("bench", true);
  std::printf("cores %u\n", std::thread::hardware_concurrency());
  Outcome base = run(std::max(10, seconds / 6), 0, sendMs, downMs, "baseline");
  Outcome r = run(seconds, restartMs, sendMs, downMs, "restarts");
  double windowShare = r.sent ? 100.0 * r.inWindow / r.sent : 0;
  std::printf("delivered %.1f%% (baseline %.1f%%); %.1f%% dropped in the documented windows, %.1f per restart; "
              "lost outside them: %d\n",
              r.sent ? 100.0 * r.arrived / r.sent : 0, base.sent ? 100.0 * base.arrived / base.sent : 0, windowShare,
              r.restarts ? double(r.inWindow) / r.restarts : 0, r.unaccounted);
  return r.unaccounted == 0 && base.unaccounted == 0 ? 0 : 1;
}
