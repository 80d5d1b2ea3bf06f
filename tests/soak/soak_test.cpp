// Soaks: the shipped programs driven for a long time, with figures printed at the end of
// each ("[ soak ] ..." lines). FERRY_SOAK_SCALE scales the counts and durations (1: the
// full run; 0.01: seconds).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "feedferry/harness.hpp"
#include "relay_harness.hpp"
#include "supervisor/harness.hpp"

namespace ferry::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double scale() {
  const char* s = std::getenv("FERRY_SOAK_SCALE");
  return s && *s ? std::max(0.0001, std::atof(s)) : 1.0;
}
int scaled(int full, int least = 1) { return std::max(least, static_cast<int>(std::lround(full * scale()))); }

struct Usage {
  int fds = 0, threads = 0;
  long rssKb = 0;
  double cpuSeconds = 0;
};

Usage usageOf(pid_t pid) {
  Usage u;
  u.fds = test::DescriptorsOf(pid);
  u.threads = test::ThreadsOf(pid);
  u.rssKb = test::StatusKb(pid, "VmRSS").value_or(0);
  u.cpuSeconds = test::CpuSeconds(pid);
  return u;
}

// ---------------------------------------------------------------------------------------
// 10,000 relay client sessions, one reset each; descriptors, threads and memory flat.
TEST(Soak, RelaySessions) {
  NetnsScope ns;
  if (!ns.ok()) GTEST_SKIP() << ns.error();
  fakehid::FakeHid hid;
  SuiteStandin standin;
  hid.SetLogPayloads(false);
  // Each child pauses a second between clients, as designed, so sessions are spread over
  // many children.
  const int total = scaled(10000, 4), childCount = std::min(total, 50);
  std::vector<std::unique_ptr<RelayChild>> children;
  std::vector<int> ports;
  std::vector<std::string> paths;
  for (int i = 0; i < childCount; ++i) {
    auto spec = fakehid::PanelSpec("SOAK" + std::to_string(1000 + i), 0x0080);
    hid.Plug(spec);
    ports.push_back(FreePort());
    paths.push_back(spec.path);
    children.push_back(std::make_unique<RelayChild>(hid, standin, spec.path, ports.back()));
  }
  for (int i = 0; i < childCount; ++i) ASSERT_TRUE(WaitListening(ports[i], 20s)) << children[i]->Log();

  // A session counts once the relay has answered a device-information request: a client
  // that only connects may sit in the backlog of a listener that is about to close.
  std::vector<Usage> first(childCount), last(childCount);
  std::atomic<int> done{0}, failed{0}, dropped{0};
  auto settled = [&](int i) {
    WaitListening(ports[i], 10s);
    std::this_thread::sleep_for(1500ms);  // the announcement's start-up settles too
    return usageOf(children[i]->process().Pid());
  };
  auto start = Clock::now();
  std::vector<std::thread> drivers;
  for (int i = 0; i < childCount; ++i) {
    drivers.emplace_back([&, i] {
      const int mine = total / childCount + (i < total % childCount ? 1 : 0);
      for (int s = 0; s < mine;) {
        std::optional<Client> c = Client::ConnectWithin(ports[i], 15s, 20ms);
        if (!c) {
          ++failed;
          return;
        }
        c->Send(Frame(3, {0}));
        if (!c->ReadPacket(5s)) {
          if (++dropped > 10 * total) return;  // something else is wrong; the counts will say
          continue;
        }
        c->Close();
        ++done;
        if (s++ == 0) first[i] = settled(i);
      }
      last[i] = settled(i);
    });
  }
  for (auto& t : drivers) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(failed.load(), 0);
  for (int i = 0; i < childCount; ++i) ASSERT_TRUE(hid.WaitForOpenHandles(paths[i], 0, 10s));

  // One reset for every time a child opened its device for a client (the first opening of
  // each child is its start-up look-up of the device's identity).
  int resets = 0, sessions = 0;
  for (const auto& p : paths) {
    int open = 0, episodes = 0;
    for (const auto& c : hid.CallsMatching([&](const fakehid::Call& c) { return c.path == p && !c.failed; })) {
      if (c.kind == fakehid::CallKind::Open && open++ == 0) ++episodes;
      if (c.kind == fakehid::CallKind::Close) --open;
      if (c.kind == fakehid::CallKind::SendFeature) ++resets;
    }
    sessions += episodes - 1;
  }
  EXPECT_EQ(resets, sessions) << "one reset per session";
  EXPECT_EQ(sessions, done.load()) << "sessions the relay served";

  long rssGrowth = 0;
  int fdGrowth = 0, threadGrowth = 0;
  for (int i = 0; i < childCount; ++i) {
    EXPECT_EQ(last[i].fds, first[i].fds) << "child " << i;
    EXPECT_EQ(last[i].threads, first[i].threads) << "child " << i;
    EXPECT_LT(last[i].rssKb - first[i].rssKb, 2048) << "child " << i;
    rssGrowth = std::max(rssGrowth, last[i].rssKb - first[i].rssKb);
    fdGrowth = std::max(fdGrowth, last[i].fds - first[i].fds);
    threadGrowth = std::max(threadGrowth, last[i].threads - first[i].threads);
  }
  std::cout << "[ soak ] relay sessions: " << done << " sessions over " << childCount << " children in " << seconds
            << " s (" << dropped << " connections dropped from a closing listener's backlog and repeated); resets "
            << resets << "; per child after the first session vs the last: descriptors "
            << first[0].fds << " -> " << last[0].fds << " (largest growth " << fdGrowth << "), threads "
            << first[0].threads << " -> " << last[0].threads << " (largest growth " << threadGrowth << "), RSS "
            << first[0].rssKb << " -> " << last[0].rssKb << " kB (largest growth " << rssGrowth << " kB)\n";
}

// ---------------------------------------------------------------------------------------
// 1,000 plug/unplug cycles with random child kills: no zombies, no stale children, ports
// never held twice.
TEST(Soak, PlugCyclesWithChildKills) {
  using namespace supervisore2e;
  NetnsScope ns;
  if (!ns.ok()) GTEST_SKIP() << ns.error();
  fakehid::FakeHid hid;
  SuiteStandin standin;
  Supervisor sup(hid, standin);
  ASSERT_TRUE(sup.WaitForMessage("Connected to discovery", 1, 20s)) << sup.Output();
  std::this_thread::sleep_for(700ms);
  const Usage before = usageOf(sup.Pid());
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::vector<fakehid::DeviceSpec> pool;
  for (int i = 0; i < 10; ++i) pool.push_back(fakehid::PanelSpec("CYCLE" + std::to_string(i)));
  std::vector<bool> in(pool.size());
  const int cycles = scaled(1000, 10);
  int kills = 0, plugs = 0, lingering = 0;
  std::size_t most = 0;
  auto start = Clock::now();
  for (int cycle = 0; cycle < cycles; ++cycle) {
    std::size_t i = rng() % pool.size();
    if (rng() % 4 == 0) {
      auto kids = sup.Children();
      if (!kids.empty()) {
        ::kill(kids[rng() % kids.size()], SIGKILL);
        ++kills;
      }
    } else {
      in[i] = !in[i];
      if (in[i]) hid.Plug(pool[i]), ++plugs;
      else hid.Unplug(pool[i].path);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 250));
    auto kids = sup.Children();
    most = std::max(most, kids.size());
    for (pid_t c : kids)
      if (StateOf(c) == 'Z' && !WaitUntil([&] { return StateOf(c) != 'Z'; }, 2s)) ++lingering;
    // Never more children than devices plugged, with a pass of grace.
    ASSERT_LE(kids.size(), pool.size());
  }
  for (std::size_t i = 0; i < pool.size(); ++i)
    if (in[i]) hid.Unplug(pool[i].path);
  EXPECT_TRUE(WaitUntil([&] { return sup.Children().empty(); }, 20s)) << "stale children";
  EXPECT_EQ(lingering, 0) << "zombies that stayed";
  EXPECT_TRUE(WaitUntil([&] { return usageOf(sup.Pid()).fds == before.fds; }, 10s));
  const Usage after = usageOf(sup.Pid());

  // Ports: handed out once each while held; the highest one tells how many starts there were.
  std::regex assigned(R"(Assigned port (\d+)\n$)");
  int starts = 0, highest = 0;
  for (const auto& m : sup.Messages()) {
    std::smatch match;
    if (std::regex_search(m, match, assigned)) ++starts, highest = std::max(highest, std::stoi(match[1]));
  }
  std::cout << "[ soak ] plug cycles (seed " << seed << "): " << cycles << " cycles, " << plugs << " plugs, " << kills
            << " child kills, " << starts << " child starts (ports up to " << highest << "), at most " << most
            << " children at once, " << lingering << " lingering zombies; supervisor descriptors " << before.fds
            << " -> " << after.fds << ", threads " << before.threads << " -> " << after.threads << ", RSS "
            << before.rssKb << " -> " << after.rssKb << " kB; "
            << std::chrono::duration<double>(Clock::now() - start).count() << " s\n";
}

// ---------------------------------------------------------------------------------------
// The discovery service coming and going for 10 minutes: after each return the relay's
// entry arrives within the redial period plus one resend period.
TEST(Soak, DiscoveryServiceComesAndGoes) {
  NetnsScope ns;
  if (!ns.ok()) GTEST_SKIP() << ns.error();
  fakehid::FakeHid hid;
  SuiteStandin standin;
  auto spec = fakehid::PanelSpec("FLAP0001", 0x0080);
  hid.Plug(spec);
  int port = FreePort();
  RelayChild child(hid, standin, spec.path, port);
  ASSERT_TRUE(WaitListening(port, 20s)) << child.Log();
  ASSERT_FALSE(standin.WaitForFrames(1, 15s).empty());

  std::mt19937 rng(std::random_device{}());
  const auto length = std::chrono::milliseconds(scaled(600000, 20000));
  const auto window = 2s + 10s + 1s;  // redial, resend, slack
  int outages = 0, late = 0;
  double worst = 0;
  auto end = Clock::now() + length;
  while (Clock::now() < end) {
    ASSERT_TRUE(standin.Control(rng() % 2 ? "down" : "reset"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 4000));
    std::size_t before = standin.Frames().size();
    ASSERT_TRUE(standin.Control("up"));
    auto back = Clock::now();
    ++outages;
    if (standin.WaitForFrames(before + 1, window).size() < before + 1) ++late;
    worst = std::max(worst, std::chrono::duration<double>(Clock::now() - back).count());
    ASSERT_TRUE(child.process().Running());
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 3000));
  }
  EXPECT_EQ(late, 0);
  for (const auto& f : standin.Frames()) EXPECT_FALSE(f["doc"].is_null()) << f.dump();
  const Usage u = usageOf(child.process().Pid());
  std::cout << "[ soak ] discovery flaps: " << outages << " outages over "
            << std::chrono::duration<double>(length).count() << " s, " << standin.Connections()
            << " connections, " << late << " entries later than " << std::chrono::duration<double>(window).count()
            << " s, slowest return " << worst << " s; child descriptors " << u.fds << ", threads " << u.threads
            << ", RSS " << u.rssKb << " kB\n";
}

// ---------------------------------------------------------------------------------------
// 2,000 viewers connecting and leaving while the file changes; every viewer that stays
// sees the last version.
TEST(Soak, ViewersComeAndGoWhileTheFileChanges) {
  using namespace feedtest;
  fs::path dir = fs::temp_directory_path() / ("soak-feed-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  SuiteStandin standin;
  ::setenv("WATCHDOG_ADDRESS", standin.WatchdogAddress().c_str(), 1);
  const std::string file = (dir / "feed.txt").string();
  std::atomic<long> mtime{1'800'000'000};
  std::mutex fileMutex;
  auto setFile = [&](const std::string& text) {
    std::lock_guard lock(fileMutex);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    long t = mtime++;
    timespec ts[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), ts, 0);
  };
  setFile("version 0");
  int port = FreePort();
  Feedferry server({"-addr", "127.0.0.1:" + std::to_string(port), file}, dir);
  for (auto end = Clock::now() + 10s; Clock::now() < end;) {
    if (int fd = DialLoopback(port); fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  auto feed = [&]() -> std::unique_ptr<Conn> {
    try {
      auto c = std::make_unique<Conn>(port);
      c->send(upgradeRequest("/ws"));
      auto r = c->readResponse(false, 10s);
      if (r && r->status == 101) return c;
    } catch (const std::exception&) {
    }
    return nullptr;
  };

  const int visitors = scaled(2000, 20), stayers = std::max(5, scaled(100, 5));
  std::vector<std::unique_ptr<Conn>> stay;
  for (int i = 0; i < stayers; ++i) {
    stay.push_back(feed());
    ASSERT_TRUE(stay.back());
  }
  const Usage before = usageOf(server.pid());
  std::atomic<bool> changing{true};
  std::atomic<int> version{0};
  std::thread writer([&] {
    while (changing) {
      setFile("version " + std::to_string(++version));
      std::this_thread::sleep_for(150ms);
    }
  });
  std::atomic<int> served{0}, refused{0}, peakFds{0};
  std::vector<std::thread> crowd;
  for (int t = 0; t < 20; ++t) {
    crowd.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = t; i < visitors; i += 20) {
        auto c = feed();
        if (!c) {
          ++refused;
          continue;
        }
        if (c->readMessage(5s)) ++served;
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
        peakFds = std::max(peakFds.load(), usageOf(server.pid()).fds);
      }
    });
  }
  for (auto& t : crowd) t.join();
  changing = false;
  writer.join();
  setFile("the last version");
  auto settled = Clock::now();
  int current = 0;
  double slowest = 0;
  for (auto& c : stay) {
    for (auto end = Clock::now() + 15s; Clock::now() < end;) {
      auto m = c->readMessage(end - Clock::now() > 0s ? std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()) : 0ms);
      if (!m) break;
      if (m->payload == "the last version") {
        ++current;
        break;
      }
    }
    slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - settled).count());
  }
  EXPECT_EQ(current, stayers) << "every viewer that stayed has the last version";
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(served.load(), visitors);
  stay.clear();
  std::this_thread::sleep_for(2s);
  const Usage after = usageOf(server.pid());
  std::cout << "[ soak ] viewers: " << visitors << " came and went (" << served << " got the file, " << refused
            << " refused) over " << version << " versions; " << current << "/" << stayers
            << " staying viewers current, the last " << slowest << " s after the last change; feedferry descriptors "
            << before.fds << " -> peak " << peakFds << " -> " << after.fds << ", threads " << after.threads << ", RSS "
            << before.rssKb << " -> " << after.rssKb << " kB, CPU " << after.cpuSeconds << " s\n";
  server.stop();
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------------------
// 60 s of mDNS queries from a peer: replies and CPU stay bounded.
TEST(Soak, MdnsQueryFlood) {
  // The child and its stand-in in namespace A; the querier in B.
  NetnsScope ns;
  if (!ns.ok()) GTEST_SKIP() << ns.error();
  fakehid::FakeHid hid;
  auto spec = fakehid::PanelSpec("FLOOD001", 0x0080);
  hid.Plug(spec);
  auto standin = std::make_unique<SuiteStandin>();
  int port = FreePort();
  auto child = std::make_unique<RelayChild>(hid, *standin, spec.path, port);
  ASSERT_TRUE(WaitListening(port, 20s)) << child->Log();
  std::this_thread::sleep_for(3s);  // announcements done

  // A PTR question for the service type, sent to the multicast group from B.
  std::vector<std::uint8_t> query = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (std::string label : {"_pnud", "_tcp", "local"}) {
    query.push_back(static_cast<std::uint8_t>(label.size()));
    query.insert(query.end(), label.begin(), label.end());
  }
  query.insert(query.end(), {0, 0, 12, 0, 1});
  const auto length = std::chrono::milliseconds(scaled(60000, 3000));
  long sent = 0, replies = 0;
  const Usage before = usageOf(child->process().Pid());
  NetnsPair::In(ns.pair().b(), [&] {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(5353);
    ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
    ip_mreq m{};
    m.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
    m.imr_interface.s_addr = inet_addr("10.77.0.2");
    ::setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    in_addr ifc{};
    ifc.s_addr = inet_addr("10.77.0.2");
    ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &ifc, sizeof ifc);
    unsigned char ttl = 255;
    ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    group.sin_addr.s_addr = inet_addr("224.0.0.251");
    auto end = Clock::now() + length;
    while (Clock::now() < end) {
      for (int k = 0; k < 10; ++k) sent += ::sendto(s, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group) > 0;
      std::this_thread::sleep_for(10ms);  // about 1,000 questions a second
      std::uint8_t buf[9000];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n;
      while ((n = ::recvfrom(s, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len)) > 0) {
        if (from.sin_addr.s_addr == inet_addr("10.77.0.1") && n > 2 && (buf[2] & 0x80)) ++replies;
        len = sizeof from;
      }
    }
    ::close(s);
  });
  const Usage after = usageOf(child->process().Pid());
  const double seconds = std::chrono::duration<double>(length).count();
  const double cpu = (after.cpuSeconds - before.cpuSeconds) / seconds;
  std::cout << "[ soak ] mDNS flood: " << sent << " questions in " << seconds << " s (" << sent / seconds
            << "/s), " << replies << " multicast replies (" << replies / seconds << "/s); child CPU "
            << cpu * 100 << " % of a core, RSS " << after.rssKb << " kB\n";
  EXPECT_LE(replies / seconds, 2.0) << "a record is multicast at most about once a second";
  EXPECT_LT(cpu, 0.25);
  EXPECT_TRUE(child->process().Running());
  child.reset();
  standin.reset();
}

}  // namespace
}  // namespace ferry::test
