#include "hidferry/supervisor/spawner.hpp"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "hidferry/debug/board.hpp"
#include "support.hpp"

using namespace ferry;
using namespace ferry::hidferry;
using namespace ferry::supervisortest;
namespace fs = std::filesystem;

namespace {

std::string fdTarget(long pid, int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

void interruptAndReap(long pid) {
  killChild(pid);
  int status = 0;
  ASSERT_EQ(::waitpid(static_cast<pid_t>(pid), &status, 0), pid);
}

class Spawner : public ::testing::Test {
 protected:
  void SetUp() override { SetChildProgram(STUB_PATH); }
  void TearDown() override { SetChildProgram(STUB_PATH); }
  StubLog stub;
};

TEST(ChildEnvironment, ReplacesOnlyTheContractVariables) {
  std::vector<std::string> base = {"PATH=/bin",         "PORT=1",         "DEVICE_PATH=/old", "DEBUG_MODE=x",
                                   "PORTS=kept",        "DEVICE_PATHX=kept", "WATCHDOG_ADDRESS=http://w:1",
                                   "PORT",              "XPORT=kept",     "PORT=2", "HIDFERRY_SUPERVISOR_PID=1"};
  std::vector<char*> envp;
  for (auto& e : base) envp.push_back(e.data());
  envp.push_back(nullptr);
  EXPECT_EQ(ChildEnvironment(envp.data(), "/dev/hidraw3", 21002, "table"),
            (std::vector<std::string>{"PATH=/bin", "PORTS=kept", "DEVICE_PATHX=kept", "WATCHDOG_ADDRESS=http://w:1",
                                      "PORT", "XPORT=kept", "DEVICE_PATH=/dev/hidraw3", "PORT=21002",
                                      "DEBUG_MODE=table", "HIDFERRY_SUPERVISOR_PID=" + std::to_string(::getpid())}));
}

// What a started child really gets, read back from /proc while it runs.
TEST_F(Spawner, ChildGetsTheContract) {
  ::setenv("WATCHDOG_ADDRESS", "http://127.0.0.1:9", 1);
  ::setenv("PORT", "999", 1);
  ::setenv("DEVICE_PATH", "/inherited", 1);
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);  // no close-on-exec: must still stay behind
  const std::string leakTarget = fdTarget(::getpid(), leak[0]);

  for (const char* mode : {"table", "log"}) {
    SCOPED_TRACE(mode);
    debug::SetDebugMode(mode);
    const std::string path = std::string("1-2:1.0 ") + mode;  // opaque text, blanks included
    LogCapture logs;
    long pid = spawnChild(path, 21007);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitUntil([&] { return stub.started(pid); }));
    const std::string proc = "/proc/" + std::to_string(pid);

    EXPECT_EQ(test::SplitNul(test::ReadFile(proc + "/cmdline")), (std::vector<std::string>{STUB_PATH, "child"}));
    std::vector<std::string> env = test::SplitNul(test::ReadFile(proc + "/environ"));
    auto has = [&](const std::string& e) { return std::count(env.begin(), env.end(), e); };
    EXPECT_EQ(has("DEVICE_PATH=" + path), 1);
    EXPECT_EQ(has("PORT=21007"), 1);
    EXPECT_EQ(has(std::string("DEBUG_MODE=") + mode), 1);
    EXPECT_EQ(has("WATCHDOG_ADDRESS=http://127.0.0.1:9"), 1);
    EXPECT_EQ(has("PORT=999") + has("DEVICE_PATH=/inherited"), 0);

    EXPECT_EQ(::getpgid(static_cast<pid_t>(pid)), pid) << "the child leads a group of its own";
    EXPECT_EQ(fdTarget(pid, 0), "/dev/null");
    EXPECT_EQ(fdTarget(pid, 1), fdTarget(::getpid(), 1));
    EXPECT_EQ(fdTarget(pid, 2), fdTarget(::getpid(), 2));
    for (int fd = 3; fd < 64; ++fd) EXPECT_NE(fdTarget(pid, fd), leakTarget) << "descriptor " << fd;

    interruptAndReap(pid);
    EXPECT_EQ(stub.interrupts(pid), 1);
    EXPECT_EQ(logs.count("Spawning child process for device " + path + " (POSIX)\n"), 1);
    EXPECT_EQ(logs.count("Spawned child process (PID " + std::to_string(pid) + ") for a connection (POSIX)\n"), 1);
  }
  ::close(leak[0]);
  ::close(leak[1]);
  ::unsetenv("PORT");
  ::unsetenv("DEVICE_PATH");
  ::unsetenv("WATCHDOG_ADDRESS");
  debug::SetDebugMode("log");
}

// A child that cannot be started says why, and leaves no process behind.
TEST_F(Spawner, FailedStartSaysWhyAndLeavesNothing) {
  char tmpl[] = "/tmp/supervisor-prog-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  fs::copy_file(STUB_PATH, dir / "not-executable");
  fs::permissions(dir / "not-executable", fs::perms::owner_read);
  struct Case {
    std::string program;
    const char* why;
  } cases[] = {{(dir / "missing").string(), "No such file or directory"},
               {(dir / "not-executable").string(), "Permission denied"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    SetChildProgram(c.program);
    LogCapture logs;
    EXPECT_EQ(spawnChild("p", 21001), -1);
    EXPECT_EQ(logs.count("Error starting child process: " + c.program + ": " + c.why), 1);
    EXPECT_EQ(logs.count("Spawned child process"), 0);
    EXPECT_EQ(test::ChildrenOf(::getpid()), std::vector<pid_t>{});
  }
  fs::remove_all(dir);
}

TEST(KillChild, PidsThatNameNoSingleProcessAreNotSignalled) {
  // kill() would take 0 and -1 as "my group" and "everyone".
  for (long long pid : {0LL, -1LL, -12345LL, 1LL << 40}) {
    LogCapture logs;
    killChild(pid);
    EXPECT_EQ(logs.count("Error finding process: "), 1) << pid;
  }
}

}  // namespace
