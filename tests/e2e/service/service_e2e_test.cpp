// The supervisor as an unprivileged user (as the service unit runs it) relaying a
// simulated device, and the example client talking to it; the client's packets are
// checked against the worked examples of docs/PROTOCOL.md.
#include <sys/stat.h>
#include <unistd.h>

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

std::string statusField(pid_t pid, const std::string& field) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
  return "";
}

// The device of the protocol document's examples.
fakehid::DeviceSpec documentedDevice() {
  fakehid::DeviceSpec d;
  d.path = "/dev/hidraw3";
  d.vendorId = 4057;
  d.productId = 0x0080;  // a 15-key model whose reset is a 32-byte feature report
  d.serial = "A1B2C3";
  d.release = 0x0100;
  d.manufacturer = "Vendor";
  d.product = "Panel";
  d.usagePage = 0x000C;
  d.usage = 0x0001;
  d.interfaceNumber = 0;
  d.busType = 1;
  return d;
}

struct Exchange {
  std::string sent, received;  // hex, single-spaced; empty when none
};

// The worked examples: "<!-- example: NAME -->" then a fenced block of
// "client → relay   HEX" / "relay → client   HEX" lines (continued on indented lines).
std::map<std::string, Exchange> documentedExamples() {
  std::istringstream in(readFile(FERRY_SOURCE_DIR "/docs/PROTOCOL.md"));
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
    auto child = sup.waitForChild(path);
    EXPECT_GT(child.pid, 0) << sup.output();
    if (child.pid <= 0) return child;
    const std::string ids = std::to_string(kUid) + "\t" + std::to_string(kUid) + "\t" + std::to_string(kUid) +
                            "\t" + std::to_string(kUid);
    for (pid_t p : {sup.pid(), child.pid}) {
      EXPECT_EQ(statusField(p, "Uid"), "\t" + ids) << p;
      EXPECT_EQ(statusField(p, "CapEff"), "\t0000000000000000") << p;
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
  ASSERT_TRUE(client.WaitForStdout("feature-report 5:", 15s)) << client.Stdout() << client.Stderr() << sup.output();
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
  ASSERT_TRUE(reset) << sup.output();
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
  ASSERT_TRUE(waitUntil([&] { return listening(child.pid, child.port); }, 10s));
  r = runClient(child.port, {"--listen", "0"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("device-info {"), std::string::npos) << r.out;
}

}  // namespace
