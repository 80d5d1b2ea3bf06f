// Checks, in a pid namespace of its own, that a handle whose child has ended and been
// reaped does not signal the process that has since been given the child's id.
//
//   pid_reuse_check STUB   exit status 0: passed, 1: failed, 77: no pid namespace here
//
// As the namespace's first process it can choose the next pid (ns_last_pid): after the
// child is reaped, the next process started - the bystander - gets the child's old id.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "common/files.hpp"
#include "core/cancel.hpp"
#include "hidferry/supervisor/spawner.hpp"
#include "hidferry/supervisor/usb_device_handler_process.hpp"

extern char** environ;

using namespace ferry;
using namespace ferry::hidferry;
using namespace std::chrono_literals;

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "pid reuse check: %s\n", why.c_str());
  return 1;
}

bool gone(pid_t pid) { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0; }

int scenario(const char* stub) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("proc", "/proc", "proc", 0, nullptr) != 0)
    return 77;
  char logName[] = "/tmp/pid-reuse-XXXXXX";
  ::close(::mkstemp(logName));
  ::setenv("STUB_LOG", logName, 1);
  SetChildProgram(stub);

  CancelToken root = CancelToken::Root();
  auto handle = NewUsbDeviceHandlerProcess(root, "exit-at-once", 21001);
  if (!handle->Start().ok()) return fail("child did not start");
  const pid_t child = static_cast<pid_t>(handle->pid.load());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!gone(child)) {
    if (std::chrono::steady_clock::now() > deadline) return fail("ended child was not reaped");
    std::this_thread::sleep_for(5ms);
  }

  // The bystander: the stub again, which records any SIGINT it gets.
  {
    std::ofstream next("/proc/sys/kernel/ns_last_pid");
    next << child - 1;
  }
  ::setenv("DEVICE_PATH", "bystander", 1);
  std::string program = stub, arg = "child";
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t bystander;
  if (::posix_spawn(&bystander, stub, nullptr, nullptr, argv, environ) != 0) return fail("bystander did not start");
  if (bystander != child) {
    ::kill(bystander, SIGKILL);
    return fail("could not hand the id on (got " + std::to_string(bystander) + ", wanted " + std::to_string(child) + ")");
  }
  deadline = std::chrono::steady_clock::now() + 10s;
  while (test::ReadFile(logName).find("START " + std::to_string(bystander)) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return fail("bystander did not come up");
    std::this_thread::sleep_for(5ms);
  }

  handle->Stop();
  if (!handle->WaitWatcherEnded(10s)) return fail("watcher did not end");
  std::this_thread::sleep_for(100ms);
  std::string log = test::ReadFile(logName);
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
  ::unlink(logName);
  if (log.find("SIGINT " + std::to_string(bystander)) != std::string::npos)
    return fail("the process that took over the id was interrupted");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: pid_reuse_check STUB");
  if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) return 77;
  pid_t first = ::fork();
  if (first < 0) return 77;
  if (first == 0) ::_exit(scenario(argv[1]));
  int status = 0;
  ::waitpid(first, &status, 0);
  // _exit: an exit-time leak check would have to start a helper in the namespace whose
  // first process has just ended, which is no longer possible.
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : fail("scenario ended by signal " + std::to_string(WTERMSIG(status))));
}
