// The supervisor as an unprivileged user (as the service unit runs it) relaying a
// simulated device, and the example client talking to it; the client's packets are
// checked against the worked examples of docs/PROTOCOL.md.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "subprocess.hpp"

using namespace ferry;
using namespace ferry::supervisore2e;
using fakehid::FakeHid;
namespace fs = std::filesystem;

namespace {

// No account needs to exist for it: nothing but the uid and gid matter to the kernel.
constexpr unsigned kUid = 64123, kGid = 64123;

// The device of the protocol document's examples.
fakehid::DeviceSpec documentedDevice() {
  // A 15-key model whose reset is a 32-byte feature report.
  fakehid::DeviceSpec d = fakehid::PanelSpec("A1B2C3", 0x0080, "/dev/hidraw3");
  d.release = 0x0100;
  d.manufacturer = "Vendor";
  d.product = "Panel";
  return d;
}

struct Exchange {
  std::string sent, received;  // hex, single-spaced; empty when none
};

// The worked examples: "<!-- example: NAME -->" then a fenced block of
// "client → relay   HEX" / "relay → client   HEX" lines (continued on indented lines).
std::map<std::string, Exchange> documentedExamples() {
  std::istringstream in(ReadFile(FERRY_SOURCE_DIR "/docs/PROTOCOL.md"));
  std::map<std::string, Exchange> out;
  static const std::regex marker(R"(^<!-- example: ([a-z-]+) -->$)");
  std::string line, name;
  std::string* into = nullptr;
  bool inBlock = false;
  auto appendHex = [&](const std::string& text) {
    if (!into || text.find('(') != std::string::npos) return;  // "(nothing)"
    std::istringstream words(text);
    for (std::string w; words >> w;) *into += (into->empty() ? "" : " ") + w;
  };
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, marker)) {
      name = m[1];
      out[name];
      continue;
    }
    if (name.empty()) continue;
    if (line.rfind("```", 0) == 0) {
      if (inBlock) name.clear();
      inBlock = !inBlock;
      into = nullptr;
      continue;
    }
    if (!inBlock) continue;
    if (line.rfind("client → relay", 0) == 0) {
      into = &out[name].sent;
      appendHex(line.substr(std::string("client → relay").size()));
    } else if (line.rfind("relay → client", 0) == 0) {
      into = &out[name].received;
      appendHex(line.substr(std::string("relay → client").size()));
    } else {
      appendHex(line);
    }
  }
  return out;
}

class ServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the relay as another user";
    if (!netns.ok()) GTEST_SKIP() << netns.error();
    standin = std::make_unique<test::SuiteStandin>();
    // The simulated devices' shared state belongs to the relay's user, as a hidraw node
    // belongs to its group once the udev rules have run.
    for (const auto& e : fs::recursive_directory_iterator(hid.Dir()))
      ASSERT_EQ(::lchown(e.path().c_str(), kUid, kGid), 0) << e.path();
    ASSERT_EQ(::chown(hid.Dir().c_str(), kUid, kGid), 0);
  }

  Launch unprivileged() const {
    Launch l;
    l.program = "/usr/bin/setpriv";
    l.args = {"--reuid=" + std::to_string(kUid), "--regid=" + std::to_string(kGid), "--clear-groups",
              "--no-new-privs", FERRY_BIN_DIR "/hidferry"};
    return l;
  }

  // Waits for the child relaying the device and checks it runs unprivileged.
  Supervisor::ChildSeen unprivilegedChild(const Supervisor& sup, const std::string& path) {
    auto child = sup.WaitForChild(path);
    EXPECT_GT(child.pid, 0) << sup.Output();
    if (child.pid <= 0) return child;
    const std::string ids = std::to_string(kUid) + "\t" + std::to_string(kUid) + "\t" + std::to_string(kUid) +
                            "\t" + std::to_string(kUid);
    for (pid_t p : {sup.Pid(), child.pid}) {
      EXPECT_EQ(test::StatusField(p, "Uid"), "\t" + ids) << p;
      EXPECT_EQ(test::StatusField(p, "CapEff"), "\t0000000000000000") << p;
    }
    return child;
  }

  test::RunResult runClient(int port, std::vector<std::string> args) {
    test::Subprocess::Options o;
    // Debian's interpreter: the example needs only the standard library.
    o.argv = {"/usr/bin/python3", FERRY_SOURCE_DIR "/examples/hidferry_client.py", "127.0.0.1",
              std::to_string(port), "--trace"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    return test::RunProcess(o, 30s);
  }

  NetnsScope netns;
  FakeHid hid;
  std::unique_ptr<test::SuiteStandin> standin;
};

TEST_F(ServiceE2E, ExampleClientAgainstAnUnprivilegedRelayMatchesTheProtocolDocument) {
  const auto examples = documentedExamples();
  for (const char* name : {"device-info", "output-report", "send-feature", "get-feature", "input-report"})
    ASSERT_EQ(examples.count(name), 1u) << "docs/PROTOCOL.md lacks the example " << name;

  Supervisor sup(hid, *standin, unprivileged());
  const auto device = documentedDevice();
  hid.Plug(device);
  const auto child = unprivilegedChild(sup, device.path);
  ASSERT_GT(child.pid, 0);

  // The client's input-report phase starts once it has printed the fetched feature report.
  test::Subprocess::Options o;
  o.argv = {"/usr/bin/python3", FERRY_SOURCE_DIR "/examples/hidferry_client.py", "127.0.0.1",
            std::to_string(child.port), "--trace", "--output", "00 07", "--feature", "03 08 00 00 00",
            "--get-feature", "5:17", "--count", "1", "--listen", "20"};
  test::Subprocess client(o);
  ASSERT_TRUE(client.WaitForStdout("feature-report 5:", 15s)) << client.Stdout() << client.Stderr() << sup.Output();
  // On hidapi 0.13 the relay reads on a handle of its own; every open handle gets the report.
  ASSERT_GE(hid.PushInput(device.path, fakehid::KeyStateReport({false, false, true, false})), 1);
  ASSERT_EQ(client.Wait(15s), 0) << client.Stdout() << client.Stderr();
  const std::string out = client.Stdout();

  // Every documented exchange, byte for byte, in the client's trace.
  for (const auto& [name, ex] : examples) {
    if (!ex.sent.empty()) EXPECT_NE(out.find("> " + ex.sent + "\n"), std::string::npos) << name << "\n" << out;
    if (!ex.received.empty())
      EXPECT_NE(out.find("< " + ex.received + "\n"), std::string::npos) << name << "\n" << out;
  }
  EXPECT_NE(out.find("output-report sent 00 07\n"), std::string::npos) << out;
  EXPECT_NE(out.find("feature-report sent 03 08 00 00 00\n"), std::string::npos) << out;
  EXPECT_NE(out.find("input-report 01 00 04 00 00 00 01 00\n"), std::string::npos) << out;

  // The decoded device information.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("device-info (\\{.*\\})\n"))) << out;
  auto info = nlohmann::json::parse(m[1].str());
  EXPECT_EQ(info, nlohmann::json::parse(R"({"path":"/dev/hidraw3","vendorid":4057,"productid":128,
      "serialnbr":"A1B2C3","releasenbr":256,"mfrstr":"Vendor","productstr":"Panel","usagepage":12,"usage":1,
      "interfacenbr":0,"bustype":1})"));

  // What reached the device, and the reset once the client had left.
  auto write = hid.WaitForCall(fakehid::IsWrite(device.path));
  ASSERT_TRUE(write);
  EXPECT_EQ(write->data, (std::vector<std::uint8_t>{0x00, 0x07}));
  auto reset = hid.WaitForCall(
      [&](const fakehid::Call& c) {
        return c.kind == fakehid::CallKind::SendFeature && c.path == device.path && c.data.size() == 32;
      },
      10s);
  ASSERT_TRUE(reset) << sup.Output();
  EXPECT_EQ(reset->data[0], 0x03);
  EXPECT_EQ(reset->data[1], 0x02);
}

TEST_F(ServiceE2E, ExampleClientReportsRefusalsAndTheRelayListensAgain) {
  Supervisor sup(hid, *standin, unprivileged());
  const auto device = documentedDevice();
  hid.Plug(device);
  const auto child = unprivilegedChild(sup, device.path);
  ASSERT_GT(child.pid, 0);

  hid.RefuseSendFeature(device.path, 1);
  hid.RefuseGetFeature(device.path, 1);
  auto r = runClient(child.port, {"--feature", "03 08 00 00 00", "--get-feature", "5:17", "--listen", "0"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("feature-report refused\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("feature-report 5 refused\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("< fe 00 00\n"), std::string::npos) << r.out;

  // One client at a time, and the next one once the first has gone.
  ASSERT_TRUE(WaitUntil([&] { return Listening(child.pid, child.port); }, 10s));
  r = runClient(child.port, {"--listen", "0"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("device-info {"), std::string::npos) << r.out;
}

TEST_F(ServiceE2E, ExampleClientBrowsesTheAnnouncementFromAnotherHost) {
  if (test::RunProcess({{"/usr/bin/python3", "-c", "import zeroconf"}}).status != 0)
    GTEST_SKIP() << "needs python3-zeroconf";
  Supervisor sup(hid, *standin, unprivileged());
  const auto device = documentedDevice();
  hid.Plug(device);
  const auto child = unprivilegedChild(sup, device.path);
  ASSERT_GT(child.port, 0);

  // From the peer namespace, across the veth pair, as another machine on the LAN.
  test::Subprocess::Options o;
  o.argv = {"/usr/bin/python3", FERRY_SOURCE_DIR "/examples/hidferry_client.py", "--browse", "--listen", "6"};
  o.netns = test::NetnsExec(netns.pair().b());
  auto r = test::RunProcess(o, 30s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("relay (\\{.*\\})\n"))) << r.out << r.err;
  auto seen = nlohmann::json::parse(m[1].str());
  EXPECT_EQ(seen["instance"], "A1B2C3._pnud._tcp.local.");
  EXPECT_EQ(seen["port"], child.port);
  EXPECT_EQ(seen["txt"], nlohmann::json::parse(R"({"pid":"128","vid":"4057","sn":"A1B2C3","proto":"2"})"));
  EXPECT_NE(seen["addresses"].dump().find("10.77.0.1"), std::string::npos) << seen.dump();
}

#ifndef FERRY_SANITIZED
// The unit's system-call filter and address families cannot be tried here (no systemd
// as PID 1), so the relay's own system calls over a whole client session and a stop are
// traced and held against what the installed unit allows. (Sanitizer runtimes make calls
// of their own, so only the plain build is checked.)
std::set<std::string> expandSyscallGroup(const std::string& group) {
  std::set<std::string> out;
  FILE* p = ::popen(("systemd-analyze syscall-filter --no-pager " + group + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[256];
  bool first = true;
  std::vector<std::string> nested;
  while (std::fgets(buf, sizeof buf, p)) {
    std::string line(buf);
    if (first) {  // the group's own name
      first = false;
      continue;
    }
    auto b = line.find_first_not_of(" \t"), e = line.find_last_not_of(" \t\n");
    if (b == std::string::npos || b == 0 || line[b] == '#') continue;
    std::string name = line.substr(b, e - b + 1);
    if (name[0] == '@') nested.push_back(name);
    else out.insert(name);
  }
  ::pclose(p);
  for (const auto& g : nested) out.merge(expandSyscallGroup(g));
  return out;
}

std::set<std::string> expandSyscalls(const std::string& list) {
  std::set<std::string> out;
  std::istringstream words(list);
  for (std::string w; words >> w;) {
    if (w[0] == '@') out.merge(expandSyscallGroup(w));
    else out.insert(w);
  }
  return out;
}

struct UnitLimits {
  std::set<std::string> allowed, denied, families;
};
UnitLimits unitLimits(const std::string& unitPath) {
  UnitLimits u;
  std::istringstream unit(ReadFile(unitPath));
  for (std::string line; std::getline(unit, line);) {
    if (line.rfind("SystemCallFilter=~", 0) == 0) u.denied.merge(expandSyscalls(line.substr(18)));
    else if (line.rfind("SystemCallFilter=", 0) == 0) u.allowed.merge(expandSyscalls(line.substr(17)));
    else if (line.rfind("RestrictAddressFamilies=", 0) == 0) {
      std::istringstream words(line.substr(24));
      for (std::string w; words >> w;) u.families.insert(w);
    }
  }
  return u;
}

// Every call in the trace from the program's exec on (what runs before it, setpriv's
// part, is systemd's in a unit) against the unit's limits.
void expectWithinUnit(const std::string& trace, const std::string& program, const UnitLimits& u) {
  ASSERT_FALSE(u.allowed.empty());
  ASSERT_FALSE(u.families.empty());
  std::set<std::string> calls, used;
  std::ifstream in(trace);
  static const std::regex call(R"(^\d+ +(?:<\.\.\. )?([a-z_0-9]+)[( ])"),
      socket(R"(socket(?:pair)?\((AF_[A-Z0-9]+))");
  const std::regex exec("execve\\(\"[^\"]*/bin/" + program + "\"");
  bool execd = false;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, call)) continue;
    execd = execd || std::regex_search(line, exec);
    if (!execd) continue;
    calls.insert(m[1]);
    if (std::regex_search(line, m, socket)) used.insert(m[1]);
  }
  ASSERT_TRUE(execd) << program << " never started";
  ASSERT_GT(calls.size(), 20u);
  for (const auto& c : calls) {
    EXPECT_TRUE(u.allowed.count(c)) << program << ": " << c << " is outside the unit's SystemCallFilter";
    EXPECT_FALSE(u.denied.count(c)) << program << ": " << c << " is denied by the unit's SystemCallFilter";
  }
  for (const auto& f : used)
    EXPECT_TRUE(u.families.count(f)) << program << ": " << f << " is outside the unit's RestrictAddressFamilies";
}

TEST_F(ServiceE2E, TheRelayStaysWithinTheUnitsSystemCallFilterAndAddressFamilies) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
  if (expandSyscallGroup("@system-service").empty()) GTEST_SKIP() << "needs systemd-analyze";

  const UnitLimits limits = unitLimits(FERRY_BUILD_DIR "/packaging/systemd/hidferry.service");

  const std::string trace = "/tmp/service-e2e-strace-" + std::to_string(::getpid());
  Launch l = unprivileged();
  l.args.insert(l.args.begin(), l.program);
  l.args.insert(l.args.begin(), {"-f", "-qq", "-o", trace});
  l.program = "/usr/bin/strace";
  Supervisor sup(hid, *standin, l);
  const auto device = documentedDevice();
  hid.Plug(device);

  // strace stands between the test and the supervisor: the relay's port from its log.
  static const std::regex started(R"(^\[\d+\] usb-devicehandler:start\(\): Starting TCP server for device (.*) port (\d+)\n$)");
  int port = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& m : sup.Messages()) {
          std::smatch match;
          if (std::regex_match(m, match, started) && match[1] == device.path) port = std::stoi(match[2]);
        }
        return port != 0 && Listening(sup.Pid(), port);
      },
      30s))
      << sup.Output();
  auto r = runClient(port, {"--output", "00 07", "--feature", "03 08 00 00 00", "--get-feature", "5:17", "--listen", "0"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  // Stopped as systemd stops the unit: SIGTERM to the supervisor, which stops its child.
  auto traced = ChildrenOf(sup.Pid());
  ASSERT_EQ(traced.size(), 1u);
  ::kill(traced[0], SIGTERM);
  ASSERT_TRUE(sup.Wait(30s)) << sup.Output();

  expectWithinUnit(trace, "hidferry", limits);
  ::unlink(trace.c_str());
}

TEST_F(ServiceE2E, TheFeedServerStaysWithinItsUnitsSystemCallFilterAndAddressFamilies) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
  if (expandSyscallGroup("@system-service").empty()) GTEST_SKIP() << "needs systemd-analyze";
  const UnitLimits limits = unitLimits(FERRY_BUILD_DIR "/packaging/systemd/feedferry@.service");

  // The shown file, readable by the server's (transient, in the unit) user.
  const std::string dir = hid.Dir() + "/feed", file = dir + "/status.txt";
  fs::create_directories(dir);
  std::ofstream(file) << "hello\n";
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  const std::string trace = "/tmp/service-e2e-strace-feed-" + std::to_string(::getpid());
  const int port = 18000 + ::getpid() % 2000;
  test::Subprocess::Options o;
  o.argv = {"/usr/bin/strace", "-f", "-qq", "-o", trace, "/usr/bin/setpriv", "--reuid=" + std::to_string(kUid + 1),
            "--regid=" + std::to_string(kGid + 1), "--clear-groups", "--no-new-privs", FERRY_BIN_DIR "/feedferry",
            "-addr=127.0.0.1:" + std::to_string(port), file};
  o.env = {{"WATCHDOG_ADDRESS", standin->WatchdogAddress()}, {"VXS", "true"}};
  o.unsetEnv = {"LD_PRELOAD", "FAKEHID_DIR"};
  test::Subprocess server(o);

  // A page, then a browser's feed: the file as it is, and again once it changes.
  static const char* viewer = R"py(
import base64, os, socket, sys, time
port, path = int(sys.argv[1]), sys.argv[2]
for _ in range(100):
    try:
        s = socket.create_connection(("127.0.0.1", port)); break
    except OSError:
        time.sleep(0.1)
s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
page = b""
while True:
    b = s.recv(65536)
    if not b: break
    page += b
assert page.startswith(b"HTTP/1.1 200"), page[:80]
s = socket.create_connection(("127.0.0.1", port)); s.settimeout(10)
key = base64.b64encode(os.urandom(16)).decode()
s.sendall(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
buf = b""
while b"\r\n\r\n" not in buf: buf += s.recv(4096)
buf = buf.split(b"\r\n\r\n", 1)[1]
def frame():
    global buf
    while len(buf) < 2 or len(buf) < 2 + buf[1]: buf += s.recv(4096)
    n = buf[1]; data = buf[2:2 + n]; buf = buf[2 + n:]; return data
print(frame())
time.sleep(1.1)
with open(path, "w") as f: f.write("changed\n")
print(frame())
)py";
  auto r = test::RunProcess({{"/usr/bin/python3", "-c", viewer, std::to_string(port), file}}, 30s);
  EXPECT_EQ(r.status, 0) << r.out << r.err << server.Stdout() << server.Stderr();
  EXPECT_EQ(r.out, "b'hello\\n'\nb'changed\\n'\n") << r.err;

  auto traced = ChildrenOf(server.Pid());
  ASSERT_EQ(traced.size(), 1u);
  ::kill(traced[0], SIGTERM);
  server.Wait(10s);
  expectWithinUnit(trace, "feedferry", limits);
  ::unlink(trace.c_str());
}
#endif

}  // namespace
