// Simulated devices across processes: a program under LD_PRELOAD and the child it starts
// see the same devices, and the test drives both.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakehid/fakehid_control.hpp"

namespace ferry::fakehid {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Process {
  pid_t pid = -1;
  int out = -1;
};

Process Start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  Process r;
  if (posix_spawn(&r.pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) r.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  r.out = fds[0];
  return r;
}

std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

std::vector<std::string> LinesStarting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

TEST(FakeHidAcrossProcesses, ParentAndChildSeeTheSameDevices) {
  FakeHid hid;
  hid.Plug(PanelSpec("SIM0001"));
  DeviceSpec other = PanelSpec("SIM0002", 0x006D);
  hid.Plug(other);
  const std::string path = "/dev/hidraw-sim-SIM0001";

  Process run = Start({PROBE_PATH}, hid.Env());
  ASSERT_GT(run.pid, 0);
  std::string output;
  std::thread reader([&] { output = ReadAll(run.out); });

  // The child opens the device; an input report pushed from here reaches it.
  auto open = hid.WaitForCall(IsOpen(path), std::chrono::seconds(10));
  ASSERT_TRUE(open);
  EXPECT_NE(open->pid, run.pid);
  EXPECT_EQ(hid.PushInput(path, {1, 0, 15, 0, 1}), 1);
  auto write = hid.WaitForCall(IsWrite(path), std::chrono::seconds(10));
  ASSERT_TRUE(write);
  EXPECT_EQ(write->pid, open->pid);
  EXPECT_THAT(write->data, ElementsAre(0, 0x42, 5));

  int status = 0;
  waitpid(run.pid, &status, 0);
  reader.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  auto parent = LinesStarting(output, "parent device ");
  EXPECT_THAT(parent, ElementsAre("/dev/hidraw-sim-SIM0001 0fd9:0080 SIM0001",
                                  "/dev/hidraw-sim-SIM0002 0fd9:006d SIM0002"));
  EXPECT_EQ(LinesStarting(output, "child device "), parent);
  EXPECT_THAT(output, HasSubstr("child input 01 00 0f 00 01"));
  EXPECT_EQ(hid.OpenHandles(path), 0);
}

// A process killed while it holds handles no longer counts as a reader.
TEST(FakeHidAcrossProcesses, KilledProcessLeavesNoOpenHandles) {
  FakeHid hid;
  hid.Plug(PanelSpec("SIM0001"));
  const std::string path = "/dev/hidraw-sim-SIM0001";
  Process run = Start({PROBE_PATH, "child"}, hid.Env());
  ASSERT_GT(run.pid, 0);
  ASSERT_TRUE(hid.WaitForOpenHandles(path, 1));
  kill(run.pid, SIGKILL);
  waitpid(run.pid, nullptr, 0);
  close(run.out);
  EXPECT_EQ(hid.OpenHandles(path), 0);
  EXPECT_EQ(hid.PushInput(path, {1}, std::chrono::milliseconds(50)), 0);
}

std::string RunToEnd(const std::vector<std::string>& argv, int* status = nullptr) {
  Process run = Start(argv, {});
  if (run.pid <= 0) return "";
  std::string out = ReadAll(run.out);
  int st = 0;
  waitpid(run.pid, &st, 0);
  if (status) *status = st;
  return out;
}

// The demo's tool drives a device that another process reads, through the shared directory.
TEST(SimPanel, PlugsPressesAndUnplugsAPanel) {
  char tmpl[] = "/tmp/simpanel-test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto tool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {SIMPANEL_PATH, "--dir", dir});
    return RunToEnd(args);
  };
  tool({"init"});
  EXPECT_THAT(tool({"plug", "SIM0009"}), HasSubstr("plugged /dev/hidraw-sim-SIM0009"));
  auto hid = FakeHid::Attach(dir);
  const std::string path = "/dev/hidraw-sim-SIM0009";
  Process reader = Start({PROBE_PATH, "child"}, hid->Env());
  ASSERT_GT(reader.pid, 0);
  ASSERT_TRUE(hid->WaitForOpenHandles(path, 1));
  EXPECT_THAT(tool({"list"}), HasSubstr(path + " 0fd9:0080 serial SIM0009 handles 1"));

  EXPECT_THAT(tool({"press", "SIM0009", "0", "14"}), HasSubstr("sent to 1 open handle"));
  waitpid(reader.pid, nullptr, 0);
  EXPECT_THAT(ReadAll(reader.out),
              HasSubstr("child input 01 00 0f 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 01"));
  // Key states carry over between invocations.
  EXPECT_THAT(tool({"release", "SIM0009", "0"}), HasSubstr("sent to 0 open handle"));
  std::ifstream keys(dir + "/simpanel-SIM0009.keys");
  std::string bits;
  keys >> bits;
  EXPECT_EQ(bits, "000000000000001");

  int status = 0;
  RunToEnd({SIMPANEL_PATH, "--dir", dir, "press", "SIM0009", "15"}, &status);
  EXPECT_NE(WEXITSTATUS(status), 0);
  tool({"unplug", "SIM0009"});
  EXPECT_EQ(tool({"list"}), "");
  hid.reset();
  std::filesystem::remove_all(dir);
}

// The simulation only reaches programs that load hidapi as a shared library.
TEST(FakeHidAcrossProcesses, RelayLoadsHidapiAsASharedLibrary) {
  const std::string bin = std::string(FERRY_BIN_DIR) + "/hidferry";
  if (!std::filesystem::exists(bin)) GTEST_SKIP() << bin << " is not built";
  Process run = Start({"/usr/bin/readelf", "-d", bin}, {});
  ASSERT_GT(run.pid, 0);
  std::string dynamic = ReadAll(run.out);
  waitpid(run.pid, nullptr, 0);
  EXPECT_THAT(dynamic, HasSubstr("libhidapi-hidraw.so"));
}

}  // namespace
}  // namespace ferry::fakehid
