#include "hidferry/supervisor/usb_device_handler_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hidferry/supervisor/spawner.hpp"
#include "support.hpp"

using namespace ferry;
using namespace ferry::hidferry;
using namespace ferry::supervisortest;
using namespace std::chrono_literals;

namespace {

class Handle : public ::testing::Test {
 protected:
  void SetUp() override { SetChildProgram(STUB_PATH); }
  void TearDown() override {
    SetChildProgram(STUB_PATH);
    root.Cancel();
  }
  CancelToken root = CancelToken::Root();
  StubLog stub;
};

TEST_F(Handle, FailedStartLeavesNothingToStop) {
  SetChildProgram("/nonexistent/hidferry");
  LogCapture logs;
  auto failed = NewUsbDeviceHandlerProcess(root, "p", 21001);
  Status started = failed->Start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "failed to spawn child process");
  EXPECT_EQ(failed->pid.load(), 0);

  auto never = NewUsbDeviceHandlerProcess(root, "q", 21002);
  for (auto* h : {failed.get(), never.get()}) {
    h->Stop();
    h->Stop();
    EXPECT_FALSE(h->ctx.Cancelled()) << "Stop without a child does nothing";
    EXPECT_TRUE(h->WaitWatcherEnded(10s));
    EXPECT_FALSE(h->ChildMayLive());
  }
  root.Cancel();
  EXPECT_EQ(logs.count("Killing child process"), 0);
  EXPECT_EQ(logs.count("Error sending signal"), 0);
}

TEST_F(Handle, StartsOnce) {
  auto h = NewUsbDeviceHandlerProcess(root, "p", 21001);
  ASSERT_TRUE(h->Start().ok());
  const long pid = h->pid.load();
  EXPECT_FALSE(h->Start().ok());
  EXPECT_EQ(h->pid.load(), pid);
  ASSERT_TRUE(waitUntil([&] { return stub.started(pid); }));
  h->Stop();
  ASSERT_TRUE(h->WaitWatcherEnded(10s));
  EXPECT_EQ(countOf(stub.text(), "START "), 1);
}

// However a handle is stopped - once, twice, by its parent token, or all of these at
// the same time from several threads - its child gets exactly one SIGINT, the handle
// ends with pid 0 and the child is reaped.
TEST_F(Handle, ExactlyOneInterruptHoweverStopped) {
  ::setenv("STUB_LINGER_MS", "300", 1);  // long enough to see a second, unwanted one
  struct Way {
    const char* name;
    std::function<void(UsbDeviceHandlerProcess&, const CancelToken& parent)> stop;
  };
  const std::vector<Way> ways = {
      {"Stop", [](auto& h, auto&) { h.Stop(); }},
      {"Stop twice", [](auto& h, auto&) { h.Stop(); h.Stop(); }},
      {"cancel twice", [](auto& h, auto&) { h.cancel(); h.cancel(); }},
      {"parent cancelled", [](auto&, auto& parent) { parent.Cancel(); }},
      {"Stop racing the parent", [](auto& h, auto& parent) {
         std::vector<std::thread> threads;
         for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] {
             if (i % 2) parent.Cancel();
             else h.Stop();
           });
         for (auto& t : threads) t.join();
       }},
  };
  LogCapture logs;
  std::vector<CancelToken> parents;
  std::vector<std::shared_ptr<UsbDeviceHandlerProcess>> handles;
  std::vector<long> pids;
  for (std::size_t i = 0; i < ways.size(); ++i) {
    parents.push_back(root.Child());
    handles.push_back(NewUsbDeviceHandlerProcess(parents.back(), "p" + std::to_string(i), 21001 + i));
    ASSERT_TRUE(handles.back()->Start().ok());
    pids.push_back(handles.back()->pid.load());
  }
  for (std::size_t i = 0; i < ways.size(); ++i) ASSERT_TRUE(waitUntil([&] { return stub.started(pids[i]); }));
  for (std::size_t i = 0; i < ways.size(); ++i) ways[i].stop(*handles[i], parents[i]);
  for (std::size_t i = 0; i < ways.size(); ++i) {
    SCOPED_TRACE(ways[i].name);
    ASSERT_TRUE(handles[i]->WaitWatcherEnded(10s));
    EXPECT_EQ(handles[i]->pid.load(), 0);
    EXPECT_EQ(stub.interrupts(pids[i]), 1);
    EXPECT_EQ(logs.count("Killing child process (PID " + std::to_string(pids[i]) + ")\n"), 1);
    EXPECT_EQ(test::StateOf(pids[i]), 0) << "reaped";
  }
  EXPECT_EQ(logs.count("Error sending signal"), 0);
  ::unsetenv("STUB_LINGER_MS");
}

// A child that ends by itself - on its own or killed from outside - is reaped at once and
// reported in one line, leaves the handle as it was (the scanner must not see a change),
// and is never signalled afterwards.
TEST_F(Handle, EndedChildIsReapedReportedAndNeverSignalled) {
  struct Case {
    const char* name;
    const char* path;
    bool killFromOutside;
    const char* end;
  } cases[] = {{"exits", "exit-now", false, "exit status 0"}, {"killed", "stays", true, "signal 9 (Killed)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto h = NewUsbDeviceHandlerProcess(root, c.path, 21001, "SN-1");
    ASSERT_TRUE(h->Start().ok());
    const long pid = h->pid.load();
    EXPECT_TRUE(h->ChildMayLive());
    if (c.killFromOutside) {
      ASSERT_TRUE(waitUntil([&] { return stub.started(pid); }));
      ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    }
    EXPECT_TRUE(waitUntil([&] { return test::StateOf(pid) == 0; })) << "still there as " << test::StateOf(pid);
    EXPECT_EQ(h->pid.load(), pid);
    EXPECT_FALSE(h->WaitWatcherEnded(0s));
    EXPECT_TRUE(waitUntil([&] { return !h->ChildMayLive(); })) << "its port is free";
    EXPECT_EQ(logs.count("usb-processhandler:watch(): Child process (PID " + std::to_string(pid) + ") for device " +
                         c.path + " (SN-1) ended on its own: " + c.end + "\n"),
              1);

    h->Stop();
    ASSERT_TRUE(h->WaitWatcherEnded(10s));
    EXPECT_EQ(h->pid.load(), 0);
    EXPECT_EQ(logs.count("Killing child process (PID " + std::to_string(pid) + ")\n"), 1);
    EXPECT_EQ(logs.count("Error sending signal to process: process already finished"), 1);
    EXPECT_EQ(stub.interrupts(pid), 0);
  }
}

// The same, with the id handed to a new process before the stop: run in a pid namespace
// of its own, where the next pid can be chosen.
TEST(HandlePidReuse, RecycledPidIsNotSignalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
  std::string program = PID_REUSE_PATH, stubPath = STUB_PATH;
  char* argv[] = {program.data(), stubPath.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(::posix_spawn(&pid, PID_REUSE_PATH, nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no pid namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the check's output above";
}

}  // namespace
