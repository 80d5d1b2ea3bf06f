// The real supervisor with real relay children and simulated devices: ports, the child
// contract, unplug and replug, children that end on their own, failed starts, shutdown.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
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

class SupervisorE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns.ok()) GTEST_SKIP() << netns.error();
    standin = std::make_unique<test::SuiteStandin>();
  }
  // Debug lines carry the supervisor's pid: "[PID] text".
  std::string line(const Supervisor& s, const std::string& text) {
    return "[" + std::to_string(s.pid()) + "] " + text;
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
  ASSERT_TRUE(sup.waitForMessage("Connected to discovery"));
  const auto a = PanelSpec("SUPA0001"), b = PanelSpec("SUPB0002", 0x0060);
  auto aAgain = PanelSpec("SUPA0001", 0x0080, "/dev/hidraw-sim-second-entry");  // same unit, 2nd HID entry
  auto studio = PanelSpec("SUPSTUDIO", 0x00AA);                                  // not relayed over USB
  hid.Plug(studio);
  hid.Plug(a);
  hid.Plug(aAgain);
  hid.Plug(b);

  const auto childA = sup.waitForChild(a.path), childB = sup.waitForChild(b.path);
  ASSERT_GT(childA.pid, 0) << sup.output();
  ASSERT_GT(childB.pid, 0) << sup.output();
  EXPECT_EQ(sup.children().size(), 2u) << "one child per serial, for the unit's first HID entry; no studio";
  EXPECT_EQ(childA.port, kFirstPort);
  EXPECT_EQ(childB.port, kFirstPort + 1);
  EXPECT_EQ(sup.count(line(sup, "USB Device: Simulated Devices Simulated 15-key panel (SUPA0001) Assigned port 21001\n")), 1);
  EXPECT_EQ(sup.count(line(sup, "usb-scanner:scanDevices(): Found new device SUPB0002 4057 96\n")), 1);
  EXPECT_EQ(sup.count(line(sup, "usb-scanner:scanDevices(): Found new device SUPSTUDIO 4057 170\n")), 0);
  for (pid_t c : {childA.pid, childB.pid}) {
    SCOPED_TRACE(c);
    const std::string proc = "/proc/" + std::to_string(c);
    EXPECT_EQ(fs::read_symlink(proc + "/exe"), fs::canonical(FERRY_BIN_DIR "/hidferry"));
    EXPECT_EQ(groupOf(c), c) << "leads a group of its own";
    EXPECT_EQ(fs::read_symlink(proc + "/fd/0"), "/dev/null");
    EXPECT_EQ(fs::read_symlink(proc + "/fd/1"), fs::read_symlink("/proc/" + std::to_string(sup.pid()) + "/fd/1"));
    // Its debug lines show that it was given DEBUG_MODE "log" (the supervisor's own
    // environment held "x").
    EXPECT_GE(sup.count("[" + std::to_string(c) + "] usb-devicehandler:NewUsbConnection(): Opening USB connection to " +
                        (c == childA.pid ? a.path : b.path) + "\n"),
              1);
  }

  hid.Unplug(a.path);
  hid.Unplug(aAgain.path);
  ASSERT_TRUE(sup.waitForMessage(line(sup, "usb-scanner:scanDevices(): Removing disconnected device SUPA0001 4057 128\n")));
  ASSERT_TRUE(sup.waitForMessage("Killing child process (PID " + std::to_string(childA.pid) + ")\n"));
  EXPECT_TRUE(waitUntil([&] { return stateOf(childA.pid) == 0; })) << "ended and reaped";

  hid.Plug(a);
  const auto childA2 = sup.waitForChild(a.path);
  ASSERT_GT(childA2.pid, 0);
  EXPECT_EQ(childA2.port, kFirstPort + 2) << "a port is never reused";

  // An enumeration that lists nothing stops every child.
  hid.Unplug(a.path);
  hid.Unplug(b.path);
  hid.Unplug(studio.path);
  EXPECT_TRUE(waitUntil([&] { return sup.children().empty(); })) << sup.output();
  EXPECT_EQ(sup.count("Killing child process (PID " + std::to_string(childB.pid) + ")\n"), 1);
  EXPECT_EQ(sup.count("Killing child process (PID " + std::to_string(childA2.pid) + ")\n"), 1);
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
    std::vector<pid_t> kids = {sup.waitForChild(a.path).pid, sup.waitForChild(b.path).pid};
    ASSERT_GT(kids[0], 0) << sup.output();
    ASSERT_GT(kids[1], 0) << sup.output();

    const auto sent = std::chrono::steady_clock::now();
    sup.signal(sig);
    auto status = sup.wait(30s);
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(status.has_value()) << "state " << stateOf(sup.pid()) << "\n" << sup.output();
    EXPECT_EQ(*status, 0);
    EXPECT_GE(took, 1900ms) << "the fixed wait";
    for (pid_t c : kids) {
      EXPECT_EQ(sup.count("Killing child process (PID " + std::to_string(c) + ")\n"), 1);
      EXPECT_TRUE(waitUntil([&] { return stateOf(c) == 0 || parentOf(c) != sup.pid(); }, 10s));
    }
    EXPECT_EQ(sup.count("Error sending signal to process: process already finished"), 0);
    hid.Unplug(a.path);
    hid.Unplug(b.path);
  }
}

// A signal sent to the supervisor's process group - a terminal's interrupt - does not
// reach the children: each leads a group of its own. A SIGKILL to the group shows it
// without the supervisor's own handling in the way: the children outlive it.
TEST_F(SupervisorE2E, GroupSignalDoesNotReachChildren) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the orphans come to this process
  Supervisor sup(hid, *standin);
  const auto a = PanelSpec("GROUP001");
  hid.Plug(a);
  const pid_t child = sup.waitForChild(a.path).pid;
  ASSERT_GT(child, 0) << sup.output();
  ASSERT_EQ(::kill(-sup.pid(), SIGKILL), 0);
  ASSERT_TRUE(sup.wait(10s).has_value());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(stateOf(child) != 0 && stateOf(child) != 'Z') << "the child lives on";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// The children are started the way the supervisor was: by a bare name through PATH, or by
// a path relative to the working directory.
TEST_F(SupervisorE2E, ChildrenStartFromTheSupervisorsOwnProgramPath) {
  const fs::path bin = fs::canonical(FERRY_BIN_DIR);
  const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  // Each name resolves only the intended way: the bare name is not found relative to
  // the working directory, the relative path is not found through PATH.
  Launch byName, byRelativePath;
  byName.program = "hidferry";
  byName.cwd = "/";
  byName.env = {{"PATH", path}};
  byRelativePath.program = "bin/hidferry";
  byRelativePath.cwd = bin.parent_path().string();
  int n = 0;
  for (const Launch& launch : {byName, byRelativePath}) {
    SCOPED_TRACE(launch.program);
    std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", path.c_str(), 1);  // so the test itself can start a bare name
    Supervisor sup(hid, *standin, launch);
    ::setenv("PATH", savedPath.c_str(), 1);
    const auto d = PanelSpec("PATHS" + std::to_string(n++));
    hid.Plug(d);
    const pid_t child = sup.waitForChild(d.path).pid;
    ASSERT_GT(child, 0) << sup.output();
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child) + "/exe"), bin / "hidferry");
    hid.Unplug(d.path);
  }
}

// A child that ends on its own is reaped at once (no zombie), is not restarted while its
// device stays, and is not signalled at the unplug; only a replug brings a new child.
TEST_F(SupervisorE2E, KilledChildIsReapedAndNotRestartedUntilReplug) {
  Supervisor sup(hid, *standin);
  const auto a = PanelSpec("KILLED01");
  hid.Plug(a);
  const pid_t first = sup.waitForChild(a.path).pid;
  ASSERT_GT(first, 0) << sup.output();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_TRUE(waitUntil([&] { return stateOf(first) == 0; }, 5s)) << "state " << stateOf(first);
  std::this_thread::sleep_for(1200ms);  // two passes or more
  EXPECT_TRUE(sup.children().empty());
  EXPECT_EQ(sup.count(line(sup, "usb-scanner:scanDevices(): Found new device KILLED01 4057 128\n")), 1);

  hid.Unplug(a.path);
  ASSERT_TRUE(sup.waitForMessage("Error sending signal to process: process already finished"));
  EXPECT_EQ(sup.count("Killing child process (PID " + std::to_string(first) + ")\n"), 1);
  hid.Plug(a);
  const auto second = sup.waitForChild(a.path);
  ASSERT_GT(second.pid, 0);
  EXPECT_EQ(second.port, kFirstPort + 1);
}

// A child that cannot be started (here: the program file is gone) is reported, not
// retried while attached, and does not use up its port number.
TEST_F(SupervisorE2E, FailedStartDoesNotConsumeItsPort) {
  char tmpl[] = "/tmp/supervisor-prog-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};
  const fs::path program = dir / "hidferry";
  fs::create_symlink(fs::canonical(FERRY_BIN_DIR "/hidferry"), program);
  Launch launch;
  launch.program = program.string();
  Supervisor sup(hid, *standin, launch);
  ASSERT_TRUE(sup.waitForMessage("Connected to discovery")) << sup.output();
  fs::remove(program);
  const auto x = PanelSpec("FAILX001"), y = PanelSpec("FAILY002");
  hid.Plug(x);
  ASSERT_TRUE(sup.waitForMessage(line(sup, "usb-scanner:scanDevices(): Failed to create USB connection\n")))
      << sup.output();
  EXPECT_EQ(sup.count(line(sup, "USB Device: Simulated Devices Simulated 15-key panel (FAILX001) Assigned port 21001\n")), 1);

  fs::create_symlink(fs::canonical(FERRY_BIN_DIR "/hidferry"), program);
  hid.Plug(y);
  const auto child = sup.waitForChild(y.path);
  ASSERT_GT(child.pid, 0) << sup.output();
  EXPECT_EQ(child.port, kFirstPort);
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(sup.children().size(), 1u) << "the failed device is not retried while attached";
  EXPECT_EQ(sup.count(line(sup, "usb-scanner:scanDevices(): Failed to create USB connection\n")), 1);
}

// Random plugs and unplugs, faster than the passes: in the end no zombie, no child, no
// descriptor more than before, and ports handed out in strictly increasing order.
TEST_F(SupervisorE2E, RandomPlugsLeaveNothingBehind) {
  Supervisor sup(hid, *standin);
  ASSERT_TRUE(sup.waitForMessage("Connected to discovery"));
  std::this_thread::sleep_for(700ms);  // the first pass has run
  const int fdsBefore = descriptorsOf(sup.pid());
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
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
    for (pid_t c : sup.children())
      EXPECT_TRUE(waitUntil([&] { return stateOf(c) != 'Z'; }, 2s)) << "zombie " << c << ", cycle " << cycle;
  }
  for (std::size_t i = 0; i < pool.size(); ++i)
    if (in[i]) hid.Unplug(pool[i].path);
  EXPECT_TRUE(waitUntil([&] { return sup.children().empty(); }, 15s)) << "no zombie, no stray child";
  EXPECT_TRUE(waitUntil([&] { return descriptorsOf(sup.pid()) == fdsBefore; }, 5s))
      << descriptorsOf(sup.pid()) << " descriptors, " << fdsBefore << " before";

  std::regex assigned(R"(Assigned port (\d+)\n$)");
  int last = kFirstPort - 1, n = 0;
  for (const auto& m : sup.messages()) {
    std::smatch match;
    if (!std::regex_search(m, match, assigned)) continue;
    EXPECT_EQ(std::stoi(match[1]), last + 1);
    last = std::stoi(match[1]);
    ++n;
  }
  EXPECT_GT(n, 0);
  EXPECT_EQ(sup.count(line(sup, "usb-scanner:scanDevices(): Failed to create USB connection\n")), 0);
}

}  // namespace
