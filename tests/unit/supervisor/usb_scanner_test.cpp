#include "hidferry/supervisor/usb_scanner.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/catalogue.hpp"
#include "hidferry/debug/board.hpp"
#include "hidferry/supervisor/spawner.hpp"
#include "support.hpp"

using namespace ferry;
using namespace ferry::hidferry;
using namespace ferry::supervisortest;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t kVendor = 4057;
constexpr std::uint16_t kMini = 99, kXL = 108, kStudio = 170;  // Studio: not over USB

hid::DeviceInfo entry(std::string path, std::uint16_t vid, std::uint16_t pid, std::string serial) {
  hid::DeviceInfo d;
  d.path = std::move(path);
  d.vendorId = vid;
  d.productId = pid;
  d.serial = std::move(serial);
  d.manufacturer = "Maker";
  d.product = "Panel";
  d.release = 0x0200;
  d.usagePage = 0xff00;
  d.usage = 1;
  return d;
}

std::int64_t currentNextPort() {
  std::lock_guard lock(scanMutex);
  return nextPort;
}

// A scanner whose bus is a list the test sets; passes are run by the test.
class Scanner : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(catalogue::Load().ok()); }
  void SetUp() override {
    SetChildProgram(STUB_PATH);
    debug::SetDebugMode("log");
    base = currentNextPort();
    scanner = NewUSBScanner(root, [this]() -> Result<std::vector<hid::DeviceInfo>> {
      std::lock_guard lock(busMutex);
      return bus;
    });
  }
  void TearDown() override {
    plug({});
    pass();
    for (auto& h : handles) EXPECT_TRUE(h->WaitWatcherEnded(10s));
    root.Cancel();
    SetChildProgram(STUB_PATH);
  }
  void plug(std::vector<hid::DeviceInfo> devices) {
    std::lock_guard lock(busMutex);
    bus = std::move(devices);
  }
  // One pass; remembers every handle it created so the test can wait for them.
  void pass() {
    scanner->scanDevices();
    std::shared_lock lock(scanner->existingDevicesMutex);
    for (auto& [serial, d] : scanner->existingDevices) handles.insert(d.usbConnection);
  }
  const Device* find(const std::string& serial) {
    std::shared_lock lock(scanner->existingDevicesMutex);
    auto it = scanner->existingDevices.find(serial);
    return it == scanner->existingDevices.end() ? nullptr : &it->second;
  }
  long childOf(const std::string& serial) {
    const Device* d = find(serial);
    return d ? d->usbConnection->pid.load() : 0;
  }

  CancelToken root = CancelToken::Root();
  std::mutex busMutex;
  std::vector<hid::DeviceInfo> bus;
  std::shared_ptr<USBScanner> scanner;
  std::set<std::shared_ptr<UsbDeviceHandlerProcess>> handles;
  std::int64_t base = 0;
  StubLog stub;
};

TEST_F(Scanner, OneChildPerSupportedSerialInEnumerationOrder) {
  LogCapture logs;
  plug({
      entry("studio", kVendor, kStudio, "S0"),  // row not usable over USB
      entry("mini-a", kVendor, kMini, "A"),
      entry("unknown", 1234, 5678, "U"),        // no row
      entry("xl-b", kVendor, kXL, "B"),
      entry("mini-a-2", kVendor, kMini, "A"),   // second HID entry of unit A
      entry("mini-empty", kVendor, kMini, ""),
      entry("xl-empty", kVendor, kXL, ""),      // same (empty) serial as the one before
      entry("zero", 0, 0, "Z"),                 // first 0/0 row is not usable over USB
  });
  pass();
  struct Want {
    const char* serial;
    const char* path;
    std::int64_t port;
    const char* model;
  } wants[] = {{"A", "mini-a", base, "StreamDeckMini"},
               {"B", "xl-b", base + 1, "StreamDeckXL"},
               {"", "mini-empty", base + 2, "StreamDeckMini"}};
  {
    std::shared_lock lock(scanner->existingDevicesMutex);
    EXPECT_EQ(scanner->existingDevices.size(), 3u);
  }
  for (const Want& w : wants) {
    SCOPED_TRACE(w.serial);
    const Device* d = find(w.serial);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->path, w.path);
    EXPECT_EQ(d->port, w.port);
    EXPECT_EQ(d->model.Id, w.model);
    EXPECT_EQ(d->manufacturer, "Maker");
    EXPECT_EQ(d->release, 0x0200);
    ASSERT_TRUE(d->usbConnection);
    EXPECT_EQ(d->usbConnection->port, w.port);
    const long pid = d->usbConnection->pid.load();
    ASSERT_TRUE(waitUntil([&] { return stub.started(pid); }));
    EXPECT_EQ(countOf(stub.text(), "START " + std::to_string(pid) + " " + w.path + " " + std::to_string(w.port) +
                                       " log\n"),
              1);
    EXPECT_EQ(logs.count(std::string("usb-scanner:scanDevices(): Found new device ") + w.serial + " 4057 " +
                         std::to_string(d->productId) + "\n"),
              1);
    EXPECT_EQ(logs.count(std::string("USB Device: Maker Panel (") + w.serial + ") Assigned port " +
                         std::to_string(w.port) + "\n"),
              1);
  }
  EXPECT_EQ(currentNextPort(), base + 3);
  for (const char* ignored : {"device S0 ", "device U ", "device Z ", "(S0)", "(U)", "(Z)"})
    EXPECT_EQ(logs.count(ignored), 0) << ignored;
  for (const char* ignored : {" studio ", " unknown ", " zero ", " mini-a-2 ", " xl-empty "})
    EXPECT_EQ(countOf(stub.text(), ignored), 0) << ignored;

  pass();  // the same bus again: nothing new
  EXPECT_EQ(countOf(stub.text(), "START "), 3);
  EXPECT_EQ(currentNextPort(), base + 3);
}

TEST_F(Scanner, UnplugStopsTheChildAndReplugGetsANewPort) {
  LogCapture logs;
  plug({entry("a", kVendor, kMini, "A"), entry("b", kVendor, kXL, "B")});
  pass();
  const long a1 = childOf("A"), b = childOf("B");
  ASSERT_TRUE(waitUntil([&] { return stub.started(a1) && stub.started(b); }));
  auto aHandle = find("A")->usbConnection;

  plug({entry("b", kVendor, kXL, "B")});
  pass();
  EXPECT_EQ(find("A"), nullptr);
  EXPECT_EQ(logs.count("usb-scanner:scanDevices(): Removing disconnected device A 4057 99\n"), 1);
  ASSERT_TRUE(aHandle->WaitWatcherEnded(10s));
  EXPECT_EQ(stub.interrupts(a1), 1);
  EXPECT_EQ(stub.interrupts(b), 0);

  plug({entry("a", kVendor, kMini, "A"), entry("b", kVendor, kXL, "B")});
  pass();
  ASSERT_NE(find("A"), nullptr);
  EXPECT_NE(childOf("A"), a1);
  EXPECT_EQ(find("A")->port, base + 2) << "never the old port";
  EXPECT_EQ(childOf("B"), b);

  // An enumeration that lists nothing stops every child; listed again, each gets a new
  // child on a new port.
  const long a2 = childOf("A");
  ASSERT_TRUE(waitUntil([&] { return stub.started(a2); }));
  plug({});
  pass();
  for (auto& h : handles) ASSERT_TRUE(h->WaitWatcherEnded(10s));
  EXPECT_EQ(stub.interrupts(a2), 1);
  EXPECT_EQ(stub.interrupts(b), 1);
  plug({entry("a", kVendor, kMini, "A"), entry("b", kVendor, kXL, "B")});
  pass();
  EXPECT_EQ(find("A")->port, base + 3);
  EXPECT_EQ(find("B")->port, base + 4);
}

// A child that cannot be started keeps the device known, does not use up its port
// number, and is started again by a later pass once that is possible, without a line for
// every attempt.
TEST_F(Scanner, FailedStartKeepsItsPortNumberAndIsRetriedQuietly) {
  LogCapture logs;
  SetChildProgram("/nonexistent/hidferry");
  plug({entry("x", kVendor, kMini, "X")});
  pass();
  const Device* x = find("X");
  ASSERT_NE(x, nullptr) << "a failed device stays known";
  EXPECT_EQ(x->port, 0);
  EXPECT_EQ(x->usbConnection->pid.load(), 0);
  EXPECT_EQ(logs.count("usb-scanner:scanDevices(): Failed to create USB connection\n"), 1);
  EXPECT_EQ(logs.count("Error starting child process: /nonexistent/hidferry: No such file or directory"), 1);
  EXPECT_EQ(logs.count("Assigned port " + std::to_string(base) + "\n"), 1);
  EXPECT_EQ(currentNextPort(), base);
  pass();
  pass();
  EXPECT_EQ(find("X")->port, 0);
  EXPECT_EQ(logs.count("Failed to create USB connection"), 1) << "retries are quiet";
  EXPECT_EQ(logs.count("Error starting child process"), 1);
  EXPECT_EQ(logs.count("Spawning child process"), 1);

  SetChildProgram(STUB_PATH);
  plug({entry("y", kVendor, kXL, "Y"), entry("x", kVendor, kMini, "X")});
  pass();
  EXPECT_EQ(find("Y")->port, base) << "the failed device's number goes to the next one";
  EXPECT_EQ(find("X")->port, base + 1);
  const long xChild = childOf("X");
  ASSERT_GT(xChild, 0);
  ASSERT_TRUE(waitUntil([&] { return stub.started(xChild); }));
  EXPECT_EQ(countOf(stub.text(), " x " + std::to_string(base + 1) + " "), 1);
  EXPECT_EQ(logs.count("USB Device: Maker Panel (X) Assigned port " + std::to_string(base + 1) + "\n"), 1);
  EXPECT_EQ(currentNextPort(), base + 2);

  plug({entry("y", kVendor, kXL, "Y")});
  pass();
  EXPECT_EQ(find("X"), nullptr);
  EXPECT_EQ(logs.count("Removing disconnected device X 4057 99\n"), 1);
  EXPECT_TRUE(waitUntil([&] { return stub.interrupts(xChild) == 1; }));
}

// Cheap panels share serials: one child per serial, but when the unit it serves goes, the
// child goes with it, and the next pass serves the unit that stayed.
TEST_F(Scanner, SharedSerialFollowsTheUnitThatStays) {
  LogCapture logs;
  plug({entry("twin-a", kVendor, kMini, "T"), entry("twin-b", kVendor, kMini, "T")});
  pass();
  const long first = childOf("T");
  EXPECT_EQ(find("T")->path, "twin-a");
  ASSERT_TRUE(waitUntil([&] { return stub.started(first); }));
  pass();
  EXPECT_EQ(childOf("T"), first) << "both still there: nothing changes";

  plug({entry("twin-b", kVendor, kMini, "T")});
  pass();
  EXPECT_EQ(logs.count("usb-scanner:scanDevices(): Removing disconnected device T 4057 99\n"), 1);
  EXPECT_TRUE(waitUntil([&] { return stub.interrupts(first) == 1; }));
  pass();
  ASSERT_NE(find("T"), nullptr);
  EXPECT_EQ(find("T")->path, "twin-b");
  EXPECT_EQ(find("T")->port, base + 1);
  const long second = childOf("T");
  ASSERT_TRUE(waitUntil([&] { return stub.started(second); }));
  EXPECT_EQ(countOf(stub.text(), " twin-b " + std::to_string(base + 1) + " "), 1);
}

// A listing that fails is not an empty bus: the children stay, one line says so for the
// whole run of failures, and the next good listing carries on where it was.
TEST_F(Scanner, FailedListingLeavesTheChildrenAlone) {
  LogCapture logs;
  auto failing = std::make_shared<std::atomic<bool>>(false);
  scanner = NewUSBScanner(root, [this, failing]() -> Result<std::vector<hid::DeviceInfo>> {
    if (*failing) return Error{"Too many open files"};
    std::lock_guard lock(busMutex);
    return bus;
  });
  plug({entry("a", kVendor, kMini, "A")});
  pass();
  const long child = childOf("A");
  ASSERT_TRUE(waitUntil([&] { return stub.started(child); }));
  *failing = true;
  for (int i = 0; i < 5; ++i) pass();
  EXPECT_EQ(childOf("A"), child);
  EXPECT_EQ(stub.interrupts(child), 0);
  EXPECT_EQ(logs.count("usb-scanner:scanDevices(): Error enumerating devices: Too many open files\n"), 1);
  *failing = false;
  pass();
  EXPECT_EQ(logs.count("usb-scanner:scanDevices(): Enumerating devices again after 5 failed passes\n"), 1);
  EXPECT_EQ(childOf("A"), child);
  EXPECT_EQ(logs.count("Removing disconnected device"), 0);
  *failing = true;
  pass();
  EXPECT_EQ(logs.count("Error enumerating devices"), 2) << "a new run of failures";
  *failing = false;
}

// After the top of the range the numbers start again at the bottom, passing over every
// port a child may still hold: a running one, and a stopped one that has not ended yet.
TEST_F(Scanner, PortsWrapAfterTheTopPassingOverHeldOnes) {
  ::setenv("STUB_LINGER_MS", "1500", 1);
  auto setNextPort = [](std::int64_t p) {
    std::lock_guard lock(scanMutex);
    nextPort = p;
  };
  setNextPort(kFirstPort);
  plug({entry("a", kVendor, kMini, "A"), entry("b", kVendor, kMini, "B")});
  pass();
  ASSERT_EQ(find("A")->port, kFirstPort);
  ASSERT_EQ(find("B")->port, kFirstPort + 1);
  auto aHandle = find("A")->usbConnection;
  const long aChild = childOf("A");
  ASSERT_TRUE(waitUntil([&] { return stub.started(aChild); }));  // so it lingers when interrupted
  plug({entry("b", kVendor, kMini, "B")});
  pass();  // A's child is interrupted and lingers a while on its port

  setNextPort(kLastPort);
  plug({entry("b", kVendor, kMini, "B"), entry("c", kVendor, kMini, "C"), entry("d", kVendor, kMini, "D"),
        entry("e", kVendor, kMini, "E")});
  pass();
  EXPECT_EQ(find("C")->port, kLastPort);
  EXPECT_EQ(find("D")->port, kFirstPort + 2) << "past A's ending child and B's";
  EXPECT_EQ(find("E")->port, kFirstPort + 3);

  ASSERT_TRUE(aHandle->WaitWatcherEnded(10s));
  setNextPort(kFirstPort);
  plug({entry("b", kVendor, kMini, "B"), entry("c", kVendor, kMini, "C"), entry("d", kVendor, kMini, "D"),
        entry("e", kVendor, kMini, "E"), entry("f", kVendor, kMini, "F"), entry("g", kVendor, kMini, "G")});
  pass();
  EXPECT_EQ(find("F")->port, kFirstPort) << "free again once A's child has ended";
  EXPECT_EQ(find("G")->port, kFirstPort + 4);
  ::setenv("STUB_LINGER_MS", "0", 1);
  plug({});
  pass();
  ::unsetenv("STUB_LINGER_MS");
}

TEST_F(Scanner, FailureInsideAPassIsCaughtAndTheNextPassRuns) {
  LogCapture logs;
  auto calls = std::make_shared<std::atomic<int>>(0);  // the scanner outlives this body
  scanner = NewUSBScanner(root, [this, calls]() -> Result<std::vector<hid::DeviceInfo>> {
    if ((*calls)++ == 0) throw std::runtime_error("enumeration broke");
    std::lock_guard lock(busMutex);
    return bus;
  });
  plug({entry("a", kVendor, kMini, "A")});
  pass();
  EXPECT_EQ(logs.count("usb-scanner:scanDevices(): Recovered from panic: std::runtime_error: enumeration broke - "),
            1);
  const std::string text = logs.text();
  const std::string trace = text.substr(text.find("enumeration broke - ") + 20);
  EXPECT_GE(countOf(trace.substr(0, trace.find("\n\n")), "\n"), 3) << "a stack trace follows:\n" << trace;
  pass();  // every lock was released
  EXPECT_NE(find("A"), nullptr);
}

// A child that ends on its own (here: killed from outside) is not restarted while its
// device stays attached, is not signalled at the unplug, and comes back only with a
// replug - on a new port.
TEST_F(Scanner, EndedChildIsNotRestartedUntilReplug) {
  LogCapture logs;
  plug({entry("a", kVendor, kMini, "A")});
  pass();
  const long first = childOf("A");
  ASSERT_TRUE(waitUntil([&] { return stub.started(first); }));
  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return test::StateOf(first) == 0; })) << "reaped, no zombie";
  pass();
  pass();
  EXPECT_EQ(childOf("A"), first);
  EXPECT_EQ(countOf(stub.text(), "START "), 1);

  auto h = find("A")->usbConnection;
  plug({});
  pass();
  ASSERT_TRUE(h->WaitWatcherEnded(10s));
  EXPECT_EQ(logs.count("Error sending signal to process: process already finished"), 1);
  EXPECT_EQ(stub.interrupts(first), 0);

  plug({entry("a", kVendor, kMini, "A")});
  pass();
  EXPECT_NE(childOf("A"), first);
  EXPECT_EQ(find("A")->port, base + 1);
}

TEST_F(Scanner, StartRunsPassesUntilCancelled) {
  LogCapture logs;
  auto calls = std::make_shared<std::atomic<int>>(0);
  scanner = NewUSBScanner(root, [calls]() -> Result<std::vector<hid::DeviceInfo>> {
    ++*calls;
    return std::vector<hid::DeviceInfo>{};
  });
  std::thread loop([&] { EXPECT_TRUE(scanner->Start().ok()); });
  EXPECT_TRUE(waitUntil([&] { return *calls >= 2; }));
  root.Cancel();
  loop.join();
  const int after = *calls;
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(*calls, after);
  EXPECT_EQ(logs.count("usb-scanner:Start(): Starting USB scanner\n"), 1);
  EXPECT_EQ(logs.count("usb-scanner:Start(): Stopping USB scanner\n"), 1);
}

// Many random plugs and unplugs: ports only ever go up, and in the end no child, no
// zombie and no descriptor is left behind.
TEST_F(Scanner, RandomPlugCyclesLeaveNothingBehind) {
  ::setenv("STUB_LINGER_MS", "0", 1);
  const int fdsBefore = test::OwnDescriptors();
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::uint16_t models[] = {96, 99, 108, 109, 128, 143, 144, 154, 165, 184};
  std::vector<hid::DeviceInfo> pool;
  for (int i = 0; i < 12; ++i)
    pool.push_back(entry("dev" + std::to_string(i), kVendor, models[rng() % 10], "SN" + std::to_string(rng() % 100000)));
  std::vector<bool> attached(pool.size(), false);
  std::int64_t lastPort = base - 1;
  std::set<UsbDeviceHandlerProcess*> seenHandles;
  {
    LogCapture quiet;
    for (int cycle = 0; cycle < 1000; ++cycle) {
      attached[rng() % pool.size()].flip();
      if (rng() % 4 == 0) attached[rng() % pool.size()].flip();
      std::vector<hid::DeviceInfo> now;
      for (std::size_t i = 0; i < pool.size(); ++i)
        if (attached[i]) now.push_back(pool[i]);
      plug(now);
      pass();
      // Records created by this pass, in port order, must all lie above every earlier one.
      std::vector<std::int64_t> fresh;
      std::shared_lock lock(scanner->existingDevicesMutex);
      for (auto& [serial, d] : scanner->existingDevices)
        if (seenHandles.insert(d.usbConnection.get()).second) fresh.push_back(d.port);
      std::sort(fresh.begin(), fresh.end());
      for (std::int64_t port : fresh) {
        ASSERT_GT(port, lastPort) << "cycle " << cycle;
        lastPort = port;
      }
    }
    plug({});
    pass();
    for (auto& h : handles) ASSERT_TRUE(h->WaitWatcherEnded(10s));
  }
  EXPECT_GT(seenHandles.size(), 300u);
  EXPECT_EQ(test::ChildrenOf(::getpid()), std::vector<pid_t>{}) << "no zombie, no stray child";
  handles.clear();
  EXPECT_EQ(test::OwnDescriptors(), fdsBefore);
  ::unsetenv("STUB_LINGER_MS");
}

}  // namespace
