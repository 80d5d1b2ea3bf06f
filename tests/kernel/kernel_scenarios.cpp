// The shipped hidferry against real hidraw devices under the real libhidapi-hidraw, inside
// a guest of Debian's own kernel (tests/kernel/guest_run.py boots it; CTest runs one boot
// per suite and reports each case on its own). Panels are plugged through /dev/uhid.
//
// The cases of a suite share one supervisor and run in order, each building on the state
// the one before left (one boot, one relay child, one client where that saves the
// relay's fixed waits).
#include <bson/bson.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "hid/hid_device.hpp"
#include "common/proc.hpp"
#include "common/wait.hpp"
#include "relay_harness.hpp"
#include "uhid_panel.hpp"

namespace ferry::kernel {
namespace {

using test::Client;
using test::Frame;
using test::SuiteStandin;
using test::Subprocess;
using test::WaitListening;
using test::WaitUntil;
using Clock = std::chrono::steady_clock;

Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}
Bytes Cat(std::uint8_t first, const Bytes& rest) {
  Bytes b{first};
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

bool Alive(pid_t pid) {
  const char state = test::StateOf(pid);
  return state != 0 && state != 'Z';
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One device-information document, element by element, in order.
struct Element {
  std::string key;
  bson_type_t type;
  std::string text;
  std::int32_t number = 0;
};
std::vector<Element> Elements(const Bytes& doc) {
  std::vector<Element> out;
  bson_t b;
  if (!bson_init_static(&b, doc.data(), doc.size()) || !bson_validate(&b, BSON_VALIDATE_UTF8, nullptr)) return out;
  bson_iter_t it;
  bson_iter_init(&it, &b);
  while (bson_iter_next(&it)) {
    Element e{bson_iter_key(&it), bson_iter_type(&it), "", 0};
    if (e.type == BSON_TYPE_UTF8) e.text = bson_iter_utf8(&it, nullptr);
    if (e.type == BSON_TYPE_INT32) e.number = bson_iter_int32(&it);
    out.push_back(e);
  }
  return out;
}

// What the real hidapi enumerates for a path.
std::optional<hid::DeviceInfo> Enumerated(const std::string& path) {
  auto listed = hid::Enumerate();
  if (!listed) return std::nullopt;
  for (const auto& d : listed.value())
    if (d.path == path) return d;
  return std::nullopt;
}

// The relay's answer to a device-information request must be exactly what hidapi reports.
void ExpectDescribes(Client& c, const hid::DeviceInfo& d) {
  c.Send(Frame(3, {0}));
  auto answer = c.ReadPacket(5s);
  ASSERT_TRUE(answer) << "no device-information answer";
  ASSERT_EQ((*answer)[0], 3);
  auto e = Elements(Bytes(answer->begin() + 3, answer->end()));
  std::vector<std::string> keys;
  for (const auto& x : e) keys.push_back(x.key);
  ASSERT_EQ(keys, (std::vector<std::string>{"path", "vendorid", "productid", "serialnbr", "releasenbr", "mfrstr",
                                            "productstr", "usagepage", "usage", "interfacenbr", "bustype"}));
  EXPECT_EQ(e[0].text, d.path);
  EXPECT_EQ(e[1].number, d.vendorId);
  EXPECT_EQ(e[2].number, d.productId);
  EXPECT_EQ(e[3].text, d.serial);
  EXPECT_EQ(e[4].number, d.release);
  EXPECT_EQ(e[5].text, d.manufacturer);
  EXPECT_EQ(e[6].text, d.product);
  EXPECT_EQ(e[7].number, d.usagePage);
  EXPECT_EQ(e[8].number, d.usage);
  EXPECT_EQ(e[9].number, d.interfaceNumber);
  EXPECT_EQ(e[10].number, d.busType);
}

// A supervisor with its suite stand-in, started once per suite.
class Relay {
 public:
  Relay() {
    standin_ = std::make_unique<SuiteStandin>();
    Subprocess::Options o;
    o.argv = {FERRY_BIN_DIR "/hidferry"};
    o.env = {{"WATCHDOG_ADDRESS", standin_->WatchdogAddress()}, {"VXS", "true"}};
    // The real hidapi: nothing of the simulated tier may leak in.
    o.unsetEnv = {"LD_PRELOAD", "FAKEHID_DIR", "DEVICE_PATH", "PORT", "DEBUG_MODE"};
    proc_ = std::make_unique<Subprocess>(std::move(o));
  }
  // The children share the supervisor's output pipe, so they must go with it, or reading
  // the pipe to its end would wait for them. The guest powers off next: no need to be kind.
  ~Relay() {
    const std::vector<pid_t> children = test::ChildrenOf(proc_->Pid());
    proc_->Signal(SIGKILL);
    for (pid_t c : children) ::kill(c, SIGKILL);
    proc_.reset();
  }

  std::vector<std::string> Messages() {
    std::vector<std::string> m;
    std::istringstream in(proc_->Stdout());
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("msg") && j["msg"].is_string()) m.push_back(j["msg"]);
    }
    return m;
  }
  // Debug lines, which carry the process id in front: "[pid] text".
  int Count(const std::string& text) {
    int n = 0;
    for (const auto& m : Messages()) {
      auto close = m.find("] ");
      n += m.starts_with("[") && close != std::string::npos && m.substr(close + 2) == text;
    }
    return n;
  }
  bool Logged(const std::string& part) { return proc_->Stdout().find(part) != std::string::npos; }

  struct Child {
    pid_t pid = 0;
    int port = 0;
  };
  // The living child that relays the path and listens on its port, other than `not`.
  Child WaitChild(const std::string& path, pid_t notPid = 0, std::chrono::milliseconds timeout = 30s) {
    static const std::regex started(
        R"(^\[(\d+)\] usb-devicehandler:start\(\): Starting TCP server for device (.*) port (\d+)\n$)");
    Child found;
    WaitUntil(
        [&] {
          for (const auto& m : Messages()) {
            std::smatch match;
            if (!std::regex_match(m, match, started) || match[2] != path) continue;
            Child c{static_cast<pid_t>(std::stoi(match[1])), std::stoi(match[3])};
            if (c.pid != notPid && Alive(c.pid) && test::IsListening(c.port)) {
              found = c;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

  std::string Output() { return proc_->Stdout() + proc_->Stderr(); }
  void Save(const std::string& name) {
    const char* job = std::getenv("FERRY_GUEST_JOB");
    std::ofstream(std::string(job ? job : "/tmp") + "/" + name + "-hidferry.log") << Output();
  }

 private:
  std::unique_ptr<SuiteStandin> standin_;
  std::unique_ptr<Subprocess> proc_;
};

Client Connect(int port) {
  if (auto c = Client::ConnectWithin(port, 10s)) return std::move(*c);
  throw std::runtime_error("no connection to port " + std::to_string(port));
}

// ---------------------------------------------------------------------------------------
// One numbered panel through a client's whole life: plug, describe, both directions,
// leave, refused fetch, unplug, replug.

class KernelNumbered : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access("/dev/uhid", W_OK) != 0) return;  // every case skips
    relay_ = new Relay();
    panel_ = UhidPanel::Plug(NumberedPanel("KT-NUM-0001"), &plugError_).release();
  }
  static void TearDownTestSuite() {
    delete client_;
    delete panel_;
    if (relay_) relay_->Save("numbered");
    delete relay_;
    client_ = nullptr;
    panel_ = nullptr;
    relay_ = nullptr;
  }
  void SetUp() override {
    if (!relay_) GTEST_SKIP() << "needs /dev/uhid: run inside the kernel-tier guest (tests/kernel/guest_run.py)";
    ASSERT_TRUE(panel_) << plugError_;
  }

  static inline Relay* relay_ = nullptr;
  static inline UhidPanel* panel_ = nullptr;
  static inline Client* client_ = nullptr;
  static inline std::string plugError_;
  static inline std::string path_;
  static inline Relay::Child child_;
};

TEST_F(KernelNumbered, PlugStartsAChildThatDescribesTheDevice) {
  path_ = panel_->WaitHidraw();
  ASSERT_FALSE(path_.empty()) << "no hidraw node for the panel";
  auto info = Enumerated(path_);
  ASSERT_TRUE(info) << "hidapi does not list " << path_;
  EXPECT_EQ(info->vendorId, 0x0FD9);
  EXPECT_EQ(info->productId, 0x0080);
  EXPECT_EQ(info->serial, "KT-NUM-0001");
  EXPECT_EQ(info->product, "Kernel Tier Panel MK.2");

  child_ = relay_->WaitChild(path_);
  ASSERT_NE(child_.pid, 0) << relay_->Output();
  EXPECT_EQ(child_.port, 21001);
  EXPECT_EQ(relay_->Count("USB Device: " + info->manufacturer + " " + info->product + " (KT-NUM-0001) Assigned port 21001\n"), 1)
      << relay_->Output();

  // The relay child runs on the system's hidapi, not on the simulated one.
  std::ifstream maps("/proc/" + std::to_string(child_.pid) + "/maps");
  std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  EXPECT_NE(mapped.find("libhidapi-hidraw.so"), std::string::npos);
  EXPECT_EQ(mapped.find("fakehid"), std::string::npos);

  client_ = new Client(Connect(child_.port));
  ExpectDescribes(*client_, *info);
  std::printf("hidapi on uhid: path %s, bus type %d, interface %d, release %d, manufacturer \"%s\", usage %04x:%04x\n",
              info->path.c_str(), info->busType, info->interfaceNumber, info->release, info->manufacturer.c_str(),
              info->usagePage, info->usage);
}

TEST_F(KernelNumbered, InputReportsReachTheClientFramed) {
  ASSERT_TRUE(client_);
  ASSERT_TRUE(panel_->WaitOpen(true)) << "the relay did not open the device";
  for (std::uint8_t seed : {1, 2, 3}) {
    Bytes report = Cat(1, Pattern(511, seed));
    ASSERT_TRUE(panel_->Input(report));
    auto got = client_->ReadPacket(5s);
    ASSERT_TRUE(got) << "input report " << int(seed) << " did not arrive";
    EXPECT_EQ(Bytes(got->begin(), got->begin() + 3), (Bytes{1, 0, 2}));
    EXPECT_EQ(*got, Frame(1, report));
  }
}

TEST_F(KernelNumbered, OutputAndFeatureReportsReachThePanelByteForByte) {
  ASSERT_TRUE(client_);
  const std::size_t from = panel_->Count();
  // Ten image-sized output reports in one segment, then a feature report.
  Bytes burst;
  for (std::uint8_t i = 0; i < 10; ++i) {
    Bytes p = Frame(1, Cat(2, Pattern(1023, i)));
    burst.insert(burst.end(), p.begin(), p.end());
  }
  client_->Send(burst);
  client_->Send(Frame(0, Cat(3, Pattern(31, 0x40))));
  auto got = panel_->WaitReceived(11, from);
  ASSERT_EQ(got.size(), 11u);
  for (std::uint8_t i = 0; i < 10; ++i) {
    EXPECT_EQ(got[i].kind, Received::Output);
    EXPECT_EQ(got[i].data, Cat(2, Pattern(1023, i))) << "output report " << int(i);
  }
  EXPECT_EQ(got[10].kind, Received::SetFeature);
  EXPECT_EQ(got[10].reportId, 3);
  EXPECT_EQ(got[10].data, Cat(3, Pattern(31, 0x40)));

  // A fetch comes back as the panel answered it; a sent feature report is not answered.
  panel_->AnswerFeature(5, Pattern(31, 0x90));
  client_->Send(Frame(2, Cat(5, Bytes(31, 0))));
  auto answer = client_->ReadPacket(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, Frame(2, Cat(5, Pattern(31, 0x90))));
}

TEST_F(KernelNumbered, ClientLeavingResetsThePanelOnce) {
  ASSERT_TRUE(client_);
  const std::size_t from = panel_->Count();
  delete client_;
  client_ = nullptr;
  auto got = panel_->WaitReceived(1, from);
  ASSERT_EQ(got.size(), 1u);
  Bytes reset(32, 0);
  reset[0] = 0x03;
  reset[1] = 0x02;
  EXPECT_EQ(got[0].kind, Received::SetFeature);
  EXPECT_EQ(got[0].reportId, 3);
  EXPECT_EQ(got[0].data, reset);
  // Listening again means the service is over: no second reset came.
  ASSERT_TRUE(WaitListening(child_.port, 15s)) << relay_->Output();
  EXPECT_EQ(panel_->Count(), from + 1);
}

TEST_F(KernelNumbered, RefusedFeatureFetchIsAnsweredAndEndsTheService) {
  panel_->RefuseFeature(6);
  Client c = Connect(child_.port);
  ASSERT_TRUE(panel_->WaitOpen(true));
  const std::size_t from = panel_->Count();
  c.Send(Frame(2, Cat(6, Bytes(31, 0))));
  auto answer = c.ReadPacket(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, Frame(254, {}));
  // The failed fetch leaves hidapi's error text, which ends the service at the next read
  // pass; the client's departure still resets the panel.
  auto t0 = Clock::now();
  EXPECT_TRUE(c.ClosedWithin(6s));
  std::printf("refused fetch to connection closed: %.2f s\n", Seconds(Clock::now() - t0));
  // Log lines travel through the child's logging task, so the line may follow the close.
  EXPECT_TRUE(WaitUntil([] { return relay_->Logged("usb:Read(): USB device error: "); }, 5s)) << relay_->Output();
  auto got = panel_->WaitReceived(1, from);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].reportId, 3);
  panel_->AnswerFeature(6, Bytes(31, 0));
}

TEST_F(KernelNumbered, UnplugEndsTheChildAndAReplugGetsTheNextPort) {
  ASSERT_TRUE(WaitListening(child_.port, 15s));
  Client c = Connect(child_.port);
  ASSERT_TRUE(panel_->WaitOpen(true));

  auto t0 = Clock::now();
  panel_->Unplug();
  EXPECT_TRUE(c.ClosedWithin(6s)) << "the client still has a connection to an unplugged device";
  double closed = Seconds(Clock::now() - t0);
  ASSERT_TRUE(WaitUntil([&] { return !Alive(child_.pid); }, 10s)) << "the child outlived its device";
  double gone = Seconds(Clock::now() - t0);
  std::printf("unplug to client closed %.2f s, to child gone %.2f s\n", closed, gone);
  EXPECT_LT(gone, 3.0) << "the scanner runs every 500 ms and the child ends on its signal";
  EXPECT_TRUE(WaitUntil(
      [] { return relay_->Count("usb-scanner:scanDevices(): Removing disconnected device KT-NUM-0001 4057 128\n") == 1; },
      5s))
      << relay_->Output();

  delete panel_;
  panel_ = UhidPanel::Plug(NumberedPanel("KT-NUM-0001"), &plugError_).release();
  ASSERT_TRUE(panel_) << plugError_;
  std::string path = panel_->WaitHidraw();
  ASSERT_FALSE(path.empty());
  auto next = relay_->WaitChild(path, child_.pid);
  ASSERT_NE(next.pid, 0) << relay_->Output();
  EXPECT_EQ(next.port, 21002);
  Client again = Connect(next.port);
  auto info = Enumerated(path);
  ASSERT_TRUE(info);
  ExpectDescribes(again, *info);
}

// ---------------------------------------------------------------------------------------
// Two panels at once, one of them with unnumbered reports.

class KernelPair : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access("/dev/uhid", W_OK) != 0) return;
    relay_ = new Relay();
    pedal_ = UhidPanel::Plug(UnnumberedPanel("KT-PED-0001"), &plugError_).release();
    if (pedal_) panel_ = UhidPanel::Plug(NumberedPanel("KT-NUM-0002"), &plugError_).release();
    // A catalogue model that is not usable over USB: listed by hidapi, never relayed.
    PanelModel studio = NumberedPanel("KT-STUDIO-1");
    studio.productId = 0x00AA;
    if (panel_) studio_ = UhidPanel::Plug(studio, &plugError_).release();
  }
  static void TearDownTestSuite() {
    delete pedalClient_;
    delete panelClient_;
    delete pedal_;
    delete panel_;
    delete studio_;
    studio_ = nullptr;
    if (relay_) relay_->Save("pair");
    delete relay_;
    pedalClient_ = panelClient_ = nullptr;
    pedal_ = panel_ = nullptr;
    relay_ = nullptr;
  }
  void SetUp() override {
    if (!relay_) GTEST_SKIP() << "needs /dev/uhid: run inside the kernel-tier guest (tests/kernel/guest_run.py)";
    ASSERT_TRUE(pedal_ && panel_ && studio_) << plugError_;
  }

  static inline Relay* relay_ = nullptr;
  static inline UhidPanel* studio_ = nullptr;
  static inline UhidPanel* pedal_ = nullptr;
  static inline UhidPanel* panel_ = nullptr;
  static inline Client* pedalClient_ = nullptr;
  static inline Client* panelClient_ = nullptr;
  static inline Relay::Child pedalChild_, panelChild_;
  static inline std::string plugError_;
};

TEST_F(KernelPair, TwoPanelsGetAChildEachAndKeepTheirReportsApart) {
  std::string pedalPath = pedal_->WaitHidraw(), panelPath = panel_->WaitHidraw();
  ASSERT_FALSE(pedalPath.empty() || panelPath.empty());
  pedalChild_ = relay_->WaitChild(pedalPath);
  panelChild_ = relay_->WaitChild(panelPath);
  ASSERT_NE(pedalChild_.pid, 0) << relay_->Output();
  ASSERT_NE(panelChild_.pid, 0) << relay_->Output();
  EXPECT_EQ((std::set<int>{pedalChild_.port, panelChild_.port}), (std::set<int>{21001, 21002}));
  std::string studioPath = studio_->WaitHidraw();
  ASSERT_TRUE(Enumerated(studioPath)) << "hidapi does not list the unsupported model";
  EXPECT_FALSE(relay_->Logged("KT-STUDIO-1")) << "a model not usable over USB got a child";

  pedalClient_ = new Client(Connect(pedalChild_.port));
  panelClient_ = new Client(Connect(panelChild_.port));
  ExpectDescribes(*pedalClient_, *Enumerated(pedalPath));
  ExpectDescribes(*panelClient_, *Enumerated(panelPath));
  ASSERT_TRUE(pedal_->WaitOpen(true));
  ASSERT_TRUE(panel_->WaitOpen(true));

  Bytes fromPanel = Cat(1, Pattern(511, 9));
  ASSERT_TRUE(panel_->Input(fromPanel));
  auto got = panelClient_->ReadPacket(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Frame(1, fromPanel));
  EXPECT_TRUE(pedalClient_->QuietFor(300ms)) << "the pedal's client got the other panel's report";
}

TEST_F(KernelPair, UnnumberedReportsTravelAsOverUsb) {
  ASSERT_TRUE(pedalClient_);
  // Input: no report id in front.
  Bytes press = Pattern(64, 0x21);
  ASSERT_TRUE(pedal_->Input(press));
  auto got = pedalClient_->ReadPacket(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Frame(1, press));

  // Output and feature reports leave the client with hidapi's 0x00 in front and reach the
  // firmware without it.
  const std::size_t from = pedal_->Count();
  pedalClient_->Send(Frame(1, Cat(0, Pattern(64, 0x31))));
  pedalClient_->Send(Frame(0, Cat(0, Pattern(32, 0x41))));
  auto rec = pedal_->WaitReceived(2, from);
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[0].kind, Received::Output);
  EXPECT_EQ(rec[0].data, Pattern(64, 0x31));
  EXPECT_EQ(rec[1].kind, Received::SetFeature);
  EXPECT_EQ(rec[1].reportId, 0);
  EXPECT_EQ(rec[1].data, Pattern(32, 0x41));

  // A fetch comes back with the 0x00 first, as hidapi gives it over USB.
  pedal_->AnswerFeature(0, Pattern(32, 0x51));
  pedalClient_->Send(Frame(2, Bytes(33, 0)));
  auto answer = pedalClient_->ReadPacket(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, Frame(2, Cat(0, Pattern(32, 0x51))));
}

TEST_F(KernelPair, LeavingClientsResetOnlyTheModelThatHasAResetReport) {
  ASSERT_TRUE(pedalClient_ && panelClient_);
  const std::size_t pedalFrom = pedal_->Count(), panelFrom = panel_->Count();
  delete pedalClient_;
  delete panelClient_;
  pedalClient_ = panelClient_ = nullptr;
  auto reset = panel_->WaitReceived(1, panelFrom);
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0].reportId, 3);
  ASSERT_TRUE(WaitListening(pedalChild_.port, 15s));
  ASSERT_TRUE(WaitListening(panelChild_.port, 15s));
  EXPECT_EQ(pedal_->Count(), pedalFrom) << "the pedal has no reset report, yet got something";
}

}  // namespace
}  // namespace ferry::kernel
