// The real supervisor with real relay children and simulated devices: ports, the child
// contract, unplug and replug, children that end on their own, failed starts, shutdown.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <regex>
#include <set>
#include <thread>

#include "harness.hpp"

using namespace ferry;
using namespace ferry::supervisore2e;
using fakehid::FakeHid;
using fakehid::PanelSpec;
namespace fs = std::filesystem;

namespace {

constexpr int kFirstPort = 21001;

// Messages that hold the text anywhere.
int containing(const Supervisor& sup, const std::string& text) {
  const auto m = sup.Messages();
  return static_cast<int>(
      std::count_if(m.begin(), m.end(), [&](const std::string& msg) { return msg.find(text) != std::string::npos; }));
}

// SUPERVISOR_E2E_SEED replays a run of the randomised test; without it every run is new.
unsigned seedFromEnvironment() {
  const char* forced = std::getenv("SUPERVISOR_E2E_SEED");
  if (forced != nullptr && *forced != '\0') return static_cast<unsigned>(std::strtoul(forced, nullptr, 10));
  return std::random_device{}();
}

// One "N -> what" line per descriptor, so a count that differs shows which one it is.
std::string listing(const std::map<int, std::string>& fds) {
  std::string out;
  for (const auto& [fd, target] : fds) out += "  " + std::to_string(fd) + " -> " + target + "\n";
  return out;
}

// The supervisor's descriptors at rest, once it has listed the bus: hidapi is initialised
// at the first listing (the simulated library opens its call log there and keeps it for
// the life of the process), and a pass holds a few more for a moment (the list it reads,
// the spare ones it checks for). Of the listings taken over more than one pass interval,
// the shortest is one between passes. Empty when the bus was never listed.
std::map<int, std::string> restingDescriptors(const Supervisor& sup, const FakeHid& hid) {
  const std::string callLog = (fs::canonical(hid.Dir()) / "log").string();
  const bool listed = WaitUntil([&] {
    for (const auto& [fd, target] : DescriptorTargets(sup.Pid()))
      if (target == callLog) return true;
    return false;
  });
  if (!listed) return {};
  std::map<int, std::string> fewest = DescriptorTargets(sup.Pid());
  for (const auto until = std::chrono::steady_clock::now() + 700ms; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
    const auto now = DescriptorTargets(sup.Pid());
    if (!now.empty() && now.size() < fewest.size()) fewest = now;
  }
  return fewest;
}

class SupervisorE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns.ok()) GTEST_SKIP() << netns.error();
    standin = std::make_unique<test::SuiteStandin>();
  }
  // Debug lines carry the supervisor's pid: "[PID] text".
  std::string line(const Supervisor& s, const std::string& text) {
    return "[" + std::to_string(s.Pid()) + "] " + text;
  }
  NetnsScope netns;
  FakeHid hid;
  std::unique_ptr<test::SuiteStandin> standin;
};

TEST_F(SupervisorE2E, ChildrenPerDeviceWithTheirContractUnplugAndReplug) {
  // Inherited values of the contract's variables must not reach the children.
  Launch launch;
  launch.env = {{"PORT", "1"}, {"DEVICE_PATH", "/bogus"}, {"DEBUG_MODE", "x"}};
  Supervisor sup(hid, *standin, launch);
  ASSERT_TRUE(sup.WaitForMessage("Connected to discovery"));
  const auto a = PanelSpec("SUPA0001"), b = PanelSpec("SUPB0002", 0x0060);
  auto aAgain = PanelSpec("SUPA0001", 0x0080, "/dev/hidraw-sim-second-entry");  // same unit, 2nd HID entry
  auto studio = PanelSpec("SUPSTUDIO", 0x00AA);                                  // not relayed over USB
  hid.Plug(studio);
  hid.Plug(a);
  hid.Plug(aAgain);
  hid.Plug(b);

  const auto childA = sup.WaitForChild(a.path), childB = sup.WaitForChild(b.path);
  ASSERT_GT(childA.pid, 0) << sup.Output();
  ASSERT_GT(childB.pid, 0) << sup.Output();
  EXPECT_EQ(sup.Children().size(), 2u) << "one child per serial, for the unit's first HID entry; no studio";
  EXPECT_EQ(childA.port, kFirstPort);
  EXPECT_EQ(childB.port, kFirstPort + 1);
  EXPECT_EQ(sup.Count(line(sup, "USB Device: Simulated Devices Simulated 15-key panel (SUPA0001) Assigned port 21001\n")), 1);
  EXPECT_EQ(sup.Count(line(sup, "usb-scanner:scanDevices(): Found new device SUPB0002 4057 96\n")), 1);
  EXPECT_EQ(sup.Count(line(sup, "usb-scanner:scanDevices(): Found new device SUPSTUDIO 4057 170\n")), 0);
  for (pid_t c : {childA.pid, childB.pid}) {
    SCOPED_TRACE(c);
    const std::string proc = "/proc/" + std::to_string(c);
    EXPECT_EQ(fs::read_symlink(proc + "/exe"), fs::canonical(FERRY_BIN_DIR "/hidferry"));
    EXPECT_EQ(GroupOf(c), c) << "leads a group of its own";
    EXPECT_EQ(fs::read_symlink(proc + "/fd/0"), "/dev/null");
    EXPECT_EQ(fs::read_symlink(proc + "/fd/1"), fs::read_symlink("/proc/" + std::to_string(sup.Pid()) + "/fd/1"));
    // Its debug lines show that it was given DEBUG_MODE "log" (the supervisor's own
    // environment held "x").
    EXPECT_GE(sup.Count("[" + std::to_string(c) + "] usb-devicehandler:NewUsbConnection(): Opening USB connection to " +
                        (c == childA.pid ? a.path : b.path) + "\n"),
              1);
  }

  hid.Unplug(a.path);
  hid.Unplug(aAgain.path);
  ASSERT_TRUE(sup.WaitForMessage(line(sup, "usb-scanner:scanDevices(): Removing disconnected device SUPA0001 4057 128\n")));
  ASSERT_TRUE(sup.WaitForMessage("Killing child process (PID " + std::to_string(childA.pid) + ")\n"));
  EXPECT_TRUE(WaitUntil([&] { return StateOf(childA.pid) == 0; })) << "ended and reaped";

  hid.Plug(a);
  const auto childA2 = sup.WaitForChild(a.path);
  ASSERT_GT(childA2.pid, 0);
  EXPECT_EQ(childA2.port, kFirstPort + 2) << "a port is never reused";

  // An enumeration that lists nothing stops every child.
  hid.Unplug(a.path);
  hid.Unplug(b.path);
  hid.Unplug(studio.path);
  EXPECT_TRUE(WaitUntil([&] { return sup.Children().empty(); })) << sup.Output();
  EXPECT_EQ(sup.Count("Killing child process (PID " + std::to_string(childB.pid) + ")\n"), 1);
  EXPECT_EQ(sup.Count("Killing child process (PID " + std::to_string(childA2.pid) + ")\n"), 1);
}

// Shutdown by either signal: every child gets its one SIGINT from the supervisor, the
// fixed wait runs, the exit status is 0.
TEST_F(SupervisorE2E, ShutdownStopsEveryChildOnce) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Supervisor sup(hid, *standin);
    const auto a = PanelSpec("SHUTA" + std::to_string(sig)), b = PanelSpec("SHUTB" + std::to_string(sig));
    hid.Plug(a);
    hid.Plug(b);
    std::vector<pid_t> kids = {sup.WaitForChild(a.path).pid, sup.WaitForChild(b.path).pid};
    ASSERT_GT(kids[0], 0) << sup.Output();
    ASSERT_GT(kids[1], 0) << sup.Output();

    const auto sent = std::chrono::steady_clock::now();
    sup.Signal(sig);
    auto status = sup.Wait(30s);
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(status.has_value()) << "state " << StateOf(sup.Pid()) << "\n" << sup.Output();
    EXPECT_EQ(*status, 0);
    EXPECT_GE(took, 1900ms) << "the fixed wait";
    for (pid_t c : kids) {
      EXPECT_EQ(sup.Count("Killing child process (PID " + std::to_string(c) + ")\n"), 1);
      EXPECT_TRUE(WaitUntil([&] { return StateOf(c) == 0 || ParentOf(c) != sup.Pid(); }, 10s));
    }
    EXPECT_EQ(sup.Count("Error sending signal to process: process already finished"), 0);
    hid.Unplug(a.path);
    hid.Unplug(b.path);
  }
}

// A supervisor that dies without its shutdown (SIGKILL, a crash) takes its children with
// it: each runs its usual shutdown, so its port is free for the next supervisor's child.
// The SIGKILL goes to the supervisor's whole process group, as a terminal's would: the
// children, leading groups of their own, are not hit by it, and end by their own shutdown.
TEST_F(SupervisorE2E, ChildrenEndWithTheirSupervisor) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the orphans come to this process
  const auto a = PanelSpec("ORPHAN01");
  hid.Plug(a);
  pid_t child = 0;
  {
    Supervisor sup(hid, *standin);
    const auto seen = sup.WaitForChild(a.path);
    child = seen.pid;
    ASSERT_GT(child, 0) << sup.Output();
    ASSERT_EQ(seen.port, kFirstPort);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(-sup.Pid(), SIGKILL), 0);
    ASSERT_TRUE(sup.Wait(10s).has_value());
    EXPECT_TRUE(WaitUntil([&] { return StateOf(child) == 'Z' || StateOf(child) == 0; }, 10s))
        << "the child outlived its supervisor";
    std::printf("[ figure ] child ended %.2f s after its supervisor was killed\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
    EXPECT_EQ(sup.Count("Child process terminated"), 1) << "its usual shutdown, not the group's SIGKILL";
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // The next supervisor serves the device on the same port again.
  Supervisor next(hid, *standin);
  const auto again = next.WaitForChild(a.path);
  ASSERT_GT(again.pid, 0) << next.Output();
  EXPECT_EQ(again.port, kFirstPort);
}

// Children are started from the running executable, whatever the supervisor was started
// by (a bare name through PATH, a relative path) and even when that file is gone since;
// each keeps the supervisor's argv[0].
TEST_F(SupervisorE2E, ChildrenStartFromTheRunningExecutable) {
  const fs::path bin = fs::canonical(FERRY_BIN_DIR);
  const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  char tmpl[] = "/tmp/supervisor-prog-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};
  fs::copy_file(bin / "hidferry", dir / "hidferry");

  struct Case {
    const char* name;
    Launch launch;
    std::function<void()> afterStart;
    std::string exe;  // where the child's executable is found
  };
  Launch byName, byRelativePath, removedCopy;
  byName.program = "hidferry";
  byName.cwd = "/";
  byName.env = {{"PATH", path}};
  byRelativePath.program = "bin/hidferry";
  byRelativePath.cwd = bin.parent_path().string();
  removedCopy.program = "./hidferry";
  removedCopy.cwd = dir.string();
  const Case cases[] = {
      {"bare name", byName, [] {}, (bin / "hidferry").string()},
      {"relative path", byRelativePath, [] {}, (bin / "hidferry").string()},
      {"removed after start", removedCopy, [&] { fs::remove(dir / "hidferry"); },
       (dir / "hidferry").string() + " (deleted)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", path.c_str(), 1);  // so the test itself can start a bare name
    Supervisor sup(hid, *standin, c.launch);
    ::setenv("PATH", savedPath.c_str(), 1);
    ASSERT_TRUE(sup.WaitForMessage("Connected to discovery")) << sup.Output();
    c.afterStart();
    const auto d = PanelSpec("PATHS" + std::to_string(n++));
    hid.Plug(d);
    const pid_t child = sup.WaitForChild(d.path).pid;
    ASSERT_GT(child, 0) << sup.Output();
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child) + "/exe"), c.exe);
    EXPECT_EQ(SplitNul(ReadFile("/proc/" + std::to_string(child) + "/cmdline")),
              (std::vector<std::string>{"panelry-hidferry"}))
        << "the title it sets over its arguments";
    EXPECT_EQ(ReadFile("/proc/" + std::to_string(child) + "/comm"), "hidferry\n") << "its name in process lists";
    EXPECT_EQ(sup.Count("Error starting child process"), 0);
    hid.Unplug(d.path);
  }
}

// A child that ends on its own (killed from outside, or stopped by someone else) is
// reaped at once (no zombie) and reported in one line naming its device and how it
// ended; it is not restarted while its device stays, and not signalled at the unplug;
// only a replug brings a new child.
TEST_F(SupervisorE2E, ChildEndingOnItsOwnIsReportedReapedAndNotRestarted) {
  struct Case {
    int sig;
    const char* end;
  } cases[] = {{SIGKILL, "signal 9 (Killed)"}, {SIGTERM, "exit status 0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    Supervisor sup(hid, *standin);
    const auto a = PanelSpec("ENDED" + std::to_string(c.sig));
    hid.Plug(a);
    const pid_t first = sup.WaitForChild(a.path).pid;
    ASSERT_GT(first, 0) << sup.Output();
    ASSERT_EQ(::kill(first, c.sig), 0);
    EXPECT_TRUE(WaitUntil([&] { return StateOf(first) == 0; }, 5s)) << "state " << StateOf(first);
    const std::string ended = "usb-processhandler:watch(): Child process (PID " + std::to_string(first) +
                              ") for device " + a.path + " (" + "ENDED" + std::to_string(c.sig) +
                              ") ended on its own: " + c.end + "\n";
    EXPECT_TRUE(sup.WaitForMessage(ended)) << sup.Output();
    std::this_thread::sleep_for(1200ms);  // two passes or more
    EXPECT_TRUE(sup.Children().empty());
    EXPECT_EQ(sup.Count(ended), 1);
    EXPECT_EQ(sup.Count(line(sup, "usb-scanner:scanDevices(): Found new device ENDED" + std::to_string(c.sig) +
                                      " 4057 128\n")),
              1);

    hid.Unplug(a.path);
    ASSERT_TRUE(sup.WaitForMessage("Error sending signal to process: process already finished"));
    EXPECT_EQ(sup.Count("Killing child process (PID " + std::to_string(first) + ")\n"), 1);
    hid.Plug(a);
    const auto second = sup.WaitForChild(a.path);
    ASSERT_GT(second.pid, 0);
    EXPECT_EQ(second.port, kFirstPort + 1);
    hid.Unplug(a.path);
  }
}

// A start that fails for lack of resources - here no room in the address space for the
// thread that would watch the child - leaves no child behind (and so no zombie), does not
// use up its port number, and is tried again by later passes until it works.
TEST_F(SupervisorE2E, StartWithoutResourcesLeavesNoZombieAndIsRetried) {
  Supervisor sup(hid, *standin);
  ASSERT_TRUE(sup.WaitForMessage("Connected to discovery")) << sup.Output();
  std::this_thread::sleep_for(800ms);  // the scanner runs
  long vmKb = 0;
  {
    std::istringstream status(ReadFile("/proc/" + std::to_string(sup.Pid()) + "/status"));
    std::string key;
    while (status >> key)
      if (key == "VmSize:") status >> vmKb;
  }
  ASSERT_GT(vmKb, 0);
  // Room for small allocations, none for a thread's stack.
  const rlimit tight{static_cast<rlim_t>(vmKb + 1024) * 1024, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(sup.Pid(), RLIMIT_AS, &tight, nullptr), 0);
  const auto x = PanelSpec("NOROOM01");
  hid.Plug(x);
  ASSERT_TRUE(sup.WaitForMessage(line(sup, "usb-scanner:scanDevices(): Failed to create USB connection\n")))
      << sup.Output();
  std::this_thread::sleep_for(1500ms);  // later passes try again, and fail again
  for (pid_t c : sup.Children()) EXPECT_NE(StateOf(c), 'Z') << "zombie " << c;
  EXPECT_TRUE(sup.Children().empty());
  EXPECT_EQ(sup.Count(line(sup, "usb-scanner:scanDevices(): Failed to create USB connection\n")), 1)
      << "retries are quiet";

  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(sup.Pid(), RLIMIT_AS, &unlimited, nullptr), 0);
  const auto child = sup.WaitForChild(x.path);
  ASSERT_GT(child.pid, 0) << sup.Output();
  EXPECT_EQ(child.port, kFirstPort);
  EXPECT_EQ(sup.Count(line(sup, "USB Device: Simulated Devices Simulated 15-key panel (NOROOM01) Assigned port 21001\n")),
            2)
      << "once when found, once when started";
}

// Device strings in any script: the same UTF-8 text in the supervisor's lines, the
// child's device-information document and its discovery entry. Two serials that differ
// only in a non-ASCII letter are two devices; "[N/A]" only for a string that is missing.
TEST_F(SupervisorE2E, NonAsciiDeviceStringsAreTheSameTextEverywhere) {
  Supervisor sup(hid, *standin);
  auto a = PanelSpec("\xC3\x84-PANEL"), b = PanelSpec("\xC3\x96-PANEL"), none = PanelSpec("NOSERIAL");
  for (auto* d : {&a, &b}) {
    d->manufacturer = "Ger\xC3\xA4tewerk \xE6\x9D\xB1\xE4\xBA\xAC";
    d->product = "Tastenfeld \xCE\xA9 \xF0\x9F\x8E\xB9";
  }
  none.noSerial = true;
  hid.Plug(a);
  hid.Plug(b);
  hid.Plug(none);
  const auto childA = sup.WaitForChild(a.path), childB = sup.WaitForChild(b.path),
             childNone = sup.WaitForChild(none.path);
  ASSERT_GT(childA.pid, 0) << sup.Output();
  ASSERT_GT(childB.pid, 0) << sup.Output();
  ASSERT_GT(childNone.pid, 0) << sup.Output();
  const std::string label = a.manufacturer + " " + a.product + " (" + a.serial + ")";
  EXPECT_EQ(sup.Count(line(sup, "USB Device: " + label + " Assigned port " + std::to_string(childA.port) + "\n")), 1)
      << sup.Output();
  EXPECT_EQ(sup.Count(line(sup, "usb-scanner:scanDevices(): Found new device [N/A] 4057 128\n")), 1);

  const std::string doc = DeviceInfoDocument(childA.port);
  ASSERT_FALSE(doc.empty());
  for (const std::string& text : {a.serial, a.manufacturer, a.product})
    EXPECT_NE(doc.find(text + '\0'), std::string::npos) << text;

  auto entryOf = [&](const std::string& serial) {
    nlohmann::json found;
    WaitUntil([&] {
      for (const auto& f : standin->Frames())
        if (f["doc"].is_object() && f["doc"].value("type", "") == "entry" &&
            f["doc"]["text"].is_array() && f["doc"]["text"][0] == "sn=" + serial)
          found = f["doc"];
      return !found.is_null();
    });
    return found;
  };
  const nlohmann::json entry = entryOf(a.serial);
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(entry["instance"], label);
  EXPECT_FALSE(entryOf(b.serial).is_null());
  EXPECT_FALSE(entryOf("[N/A]").is_null());
}

// Cheap panels share one serial. One child serves them, for the unit listed first; when
// that unit goes while the other stays, its child is stopped and the next pass serves the
// unit that stayed.
TEST_F(SupervisorE2E, SharedSerialFollowsTheUnitThatStays) {
  Supervisor sup(hid, *standin);
  const auto first = PanelSpec("TWIN0001", 0x0080, "/dev/hidraw-sim-twin-1");
  const auto second = PanelSpec("TWIN0001", 0x0080, "/dev/hidraw-sim-twin-2");
  hid.Plug(first);
  hid.Plug(second);
  const auto served = sup.WaitForChild(first.path);
  ASSERT_GT(served.pid, 0) << sup.Output();
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(sup.Children().size(), 1u);

  hid.Unplug(first.path);
  ASSERT_TRUE(sup.WaitForMessage(line(sup, "usb-scanner:scanDevices(): Removing disconnected device TWIN0001 4057 128\n")))
      << sup.Output();
  EXPECT_TRUE(WaitUntil([&] { return StateOf(served.pid) == 0; })) << "the stale child ends";
  const auto next = sup.WaitForChild(second.path);
  ASSERT_GT(next.pid, 0) << sup.Output();
  EXPECT_EQ(next.port, kFirstPort + 1);
}

// A low open-file limit. The supervisor raises its soft limit to the hard one, so a low
// soft limit costs nothing; a low hard limit leaves the listing of the bus failing, which
// is logged once and leaves the children alone (before: every child stopped and started
// again on new ports, several times a second) until descriptors are there again.
TEST_F(SupervisorE2E, LowOpenFileLimitNeverChurnsTheChildren) {
  constexpr int kDevices = 20;
  struct Case {
    const char* nofile;
    bool raisedAway;
  } cases[] = {{"32:4096", true}, {"32:32", false}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nofile);
    Launch launch;
    launch.nofile = c.nofile;
    Supervisor sup(hid, *standin, launch);
    ASSERT_TRUE(sup.WaitForMessage("Connected to discovery")) << sup.Output();
    std::vector<fakehid::DeviceSpec> devices;
    for (int i = 0; i < kDevices; ++i) {
      devices.push_back(PanelSpec("FD" + std::to_string(round) + "-" + std::to_string(i)));
      hid.Plug(devices.back());
    }
    ++round;
    const std::string limits = ReadFile("/proc/" + std::to_string(sup.Pid()) + "/limits");
    EXPECT_NE(limits.find(c.raisedAway ? "Max open files            4096                 4096"
                                       : "Max open files            32                   32"),
              std::string::npos)
        << limits;
    std::this_thread::sleep_for(3s);  // six passes: every device has its child
    // One more device while the supervisor is as full as it gets: the list changes and
    // must be read again.
    devices.push_back(PanelSpec("FD" + std::to_string(round) + "-extra"));
    hid.Plug(devices.back());
    std::this_thread::sleep_for(3s);
    {
      std::regex assigned(R"(Assigned port (\d+)\n$)");
      int highest = 0;
      for (const auto& m : sup.Messages()) {
        std::smatch match;
        if (std::regex_search(m, match, assigned)) highest = std::max(highest, std::stoi(match[1]));
      }
      std::printf("[ figure ] nofile %s, %d+1 devices: %d child starts and %d removals in 6 s, highest port %d\n",
                  c.nofile, kDevices, containing(sup, "Spawned child process"),
                  containing(sup, "Removing disconnected device"), highest);
    }
    EXPECT_EQ(containing(sup, "Removing disconnected device"), 0);
    // Starved, the supervisor cannot list the bus, so the extra device waits.
    const int served = c.raisedAway ? kDevices + 1 : kDevices;
    EXPECT_EQ(containing(sup, "Spawned child process"), served) << "each device started once";
    EXPECT_EQ(static_cast<int>(sup.Children().size()), served);
    if (c.raisedAway) {
      for (const auto& d : devices) EXPECT_GT(sup.WaitForChild(d.path, 5s).pid, 0) << d.path;
      EXPECT_EQ(sup.Count(line(sup, "usb-scanner:scanDevices(): Error enumerating devices: Too many open files\n")), 0);
    } else {
      EXPECT_EQ(sup.Count(line(sup, "usb-scanner:scanDevices(): Error enumerating devices: Too many open files\n")), 1)
          << "once for the whole run of failures";
      // Descriptors come back when children end (their watches close): the bus is
      // listed again, and unplugs are seen.
      std::vector<pid_t> kids = sup.Children();
      for (std::size_t i = 0; i < kids.size() / 2; ++i) ::kill(kids[i], SIGKILL);
      EXPECT_TRUE(WaitUntil([&] { return containing(sup, "Enumerating devices again after ") == 1; })) << sup.Output();
      EXPECT_GT(sup.WaitForChild(devices.back().path).pid, 0) << "the extra device is served at last";
      hid.Unplug(devices.front().path);
      hid.Unplug(devices.back().path);
      EXPECT_TRUE(WaitUntil([&] { return containing(sup, "Removing disconnected device") == 2; })) << sup.Output();
    }
    for (const auto& d : devices) hid.Unplug(d.path);
    EXPECT_TRUE(WaitUntil([&] { return sup.Children().empty(); }, 15s));
  }
}

// Random plugs and unplugs, faster than the passes: in the end no zombie, no child, no
// descriptor more than before, and ports handed out in strictly increasing order.
TEST_F(SupervisorE2E, RandomPlugsLeaveNothingBehind) {
  Supervisor sup(hid, *standin);
  ASSERT_TRUE(sup.WaitForMessage("Connected to discovery"));
  // Not a fixed wait: on a loaded machine the first pass may come well after it.
  const auto fdsBefore = restingDescriptors(sup, hid);
  ASSERT_FALSE(fdsBefore.empty()) << "the supervisor never listed the bus\n" << sup.Output();
  const unsigned seed = seedFromEnvironment();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (SUPERVISOR_E2E_SEED=" + std::to_string(seed) + " replays it)");
  std::mt19937 rng(seed);
  std::vector<fakehid::DeviceSpec> pool;
  for (int i = 0; i < 6; ++i) pool.push_back(PanelSpec("RAND" + std::to_string(i)));
  std::vector<bool> in(pool.size());
  for (int cycle = 0; cycle < 24; ++cycle) {
    std::size_t i = rng() % pool.size();
    in[i] = !in[i];
    if (in[i]) hid.Plug(pool[i]);
    else hid.Unplug(pool[i].path);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    // A child that has just ended may be seen for a moment before it is collected.
    for (pid_t c : sup.Children())
      EXPECT_TRUE(WaitUntil([&] { return StateOf(c) != 'Z'; }, 2s)) << "zombie " << c << ", cycle " << cycle;
  }
  for (std::size_t i = 0; i < pool.size(); ++i)
    if (in[i]) hid.Unplug(pool[i].path);
  EXPECT_TRUE(WaitUntil([&] { return sup.Children().empty(); }, 15s)) << "no zombie, no stray child";
  EXPECT_TRUE(WaitUntil([&] { return DescriptorsOf(sup.Pid()) == static_cast<int>(fdsBefore.size()); }, 5s))
      << DescriptorsOf(sup.Pid()) << " descriptors, " << fdsBefore.size() << " before\nbefore:\n"
      << listing(fdsBefore) << "after:\n" << listing(DescriptorTargets(sup.Pid()));

  std::regex assigned(R"(Assigned port (\d+)\n$)");
  int last = kFirstPort - 1, n = 0;
  for (const auto& m : sup.Messages()) {
    std::smatch match;
    if (!std::regex_search(m, match, assigned)) continue;
    EXPECT_EQ(std::stoi(match[1]), last + 1);
    last = std::stoi(match[1]);
    ++n;
  }
  EXPECT_GT(n, 0);
  EXPECT_EQ(sup.Count(line(sup, "usb-scanner:scanDevices(): Failed to create USB connection\n")), 0);
}

}  // namespace
