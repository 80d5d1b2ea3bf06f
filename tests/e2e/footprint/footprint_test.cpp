// A relay child that talks to a plain-http watchdog and has no error-report DSN never
// loads libcurl (nor, with it, the TLS and authentication libraries): they would be most
// of its resident memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>

#include "relay_harness.hpp"

namespace ferry::test {
namespace {

TEST(Footprint, IdleRelayChildHasNoLibcurlMapped) {
  NetnsScope ns;
  if (!ns.ok()) GTEST_SKIP() << ns.error();
  fakehid::FakeHid hid;
  SuiteStandin standin;
  const std::string path = "/dev/hidraw-sim-FOOTPRINT";
  hid.Plug(fakehid::PanelSpec("FOOTPRINT"));
  int port = FreePort();
  RelayChild child(hid, standin, path, port);
  // Listening comes after the watchdog look-ups and error-reporting set-up.
  ASSERT_TRUE(WaitListening(port, 15s)) << child.Log();

  std::ifstream maps("/proc/" + std::to_string(child.process().Pid()) + "/maps");
  ASSERT_TRUE(maps.good());
  std::string line;
  std::set<std::string> unwanted;
  int lines = 0;
  while (std::getline(maps, line)) {
    ++lines;
    std::string file = line.substr(std::min(line.size(), line.find('/')));
    for (const char* name : {"libcurl", "libssl", "libgnutls", "libkrb5", "libldap"})
      if (file.find(name) != std::string::npos) unwanted.insert(file);
  }
  EXPECT_GT(lines, 0);
  EXPECT_TRUE(unwanted.empty()) << ::testing::PrintToString(unwanted);
}

}  // namespace
}  // namespace ferry::test
