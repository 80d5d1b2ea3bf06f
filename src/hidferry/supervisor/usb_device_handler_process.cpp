#include "hidferry/supervisor/usb_device_handler_process.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "core/fd.hpp"
#include "frame/log.hpp"
#include "hidferry/supervisor/spawner.hpp"

namespace ferry::hidferry {
namespace {

// A descriptor that becomes readable when the child ends; -1 where the kernel has none,
// and the watcher then looks for the end once a second instead.
int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  return -1;
#endif
}

// True once the child has ended and been reaped here.
bool reapIfEnded(pid_t child) {
  int status;
  pid_t r;
  do r = ::waitpid(child, &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  // ECHILD: nothing left to collect under that id, so it is no longer ours to signal.
  return r == child || (r < 0 && errno == ECHILD);
}

void reapBlocking(pid_t child) {
  int status;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

UsbDeviceHandlerProcess::UsbDeviceHandlerProcess(const CancelToken& token, std::string path, std::int64_t p)
    : ctx(token.Child()), usbPath(std::move(path)), port(p) {}

std::shared_ptr<UsbDeviceHandlerProcess> NewUsbDeviceHandlerProcess(const CancelToken& token, std::string usbPath,
                                                                    std::int64_t port) {
  return std::make_shared<UsbDeviceHandlerProcess>(token, std::move(usbPath), port);
}

Status UsbDeviceHandlerProcess::Start() {
  {
    std::lock_guard lock(mutex_);
    if (started_) return Error{"child process already started"};
    started_ = true;
  }
  std::int64_t child = spawnChild(usbPath, port);
  if (child == -1) return Error{"failed to spawn child process"};
  const pid_t childPid = static_cast<pid_t>(child);
  int pidfd = openPidFd(childPid);
  pid.store(child);
  {
    std::lock_guard lock(mutex_);
    watcherRunning_ = true;
  }
  try {
    std::thread(&UsbDeviceHandlerProcess::watch, shared_from_this(), childPid, pidfd).detach();
  } catch (const std::system_error& e) {
    // Nobody could ever stop or reap this child: stop it now rather than orphan it.
    if (pidfd >= 0) ::close(pidfd);
    log::Infof("Error starting child process: %s", e.what());
    killChild(child);
    reapIfEnded(childPid);
    pid.store(0);
    watcherEnded();
    return Error{"failed to spawn child process"};
  }
  return Ok{};
}

void UsbDeviceHandlerProcess::Stop() {
  if (pid.load() != 0) cancel();
}

void UsbDeviceHandlerProcess::watch(pid_t child, int pidfdRaw) {
  Fd pidfd(pidfdRaw);
  Fd wake(::eventfd(0, EFD_CLOEXEC));
  bool reaped = false;
  {
    std::unique_ptr<CancelToken::Callback> onCancel;
    if (wake) {
      onCancel = ctx.OnCancel([fd = wake.Get()] {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
      });
    }
    while (!ctx.Cancelled()) {
      pollfd fds[2];
      nfds_t n = 0;
      if (wake) fds[n++] = pollfd{wake.Get(), POLLIN, 0};
      if (pidfd && !reaped) fds[n++] = pollfd{pidfd.Get(), POLLIN, 0};
      // Without an eventfd or a pidfd, fall back to looking once a second.
      const bool woken = wake && (pidfd || reaped);
      ::poll(fds, n, woken ? -1 : 1000);
      if (!reaped && reapIfEnded(child)) {
        reaped = true;
        pidfd.Reset();
      }
    }
  }  // the callback is gone before the eventfd it writes to is closed
  wake.Reset();
  pidfd.Reset();

  // The child is either reaped (its id may be reused by now) or still ours: alive or a
  // zombie, whose id cannot be given away until it is collected below.
  const std::int64_t running = pid.load();
  if (running >= 1) {
    log::Infof("Killing child process (PID %d)\n", static_cast<int>(running));
    if (reaped) log::Info("Error sending signal to process: process already finished");
    else killChild(running);
    pid.store(0);
  }
  if (!reaped) reapBlocking(child);
  watcherEnded();
}

void UsbDeviceHandlerProcess::watcherEnded() {
  std::lock_guard lock(mutex_);
  watcherRunning_ = false;
  watcherCv_.notify_all();
}

bool UsbDeviceHandlerProcess::WaitWatcherEnded(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(mutex_);
  return watcherCv_.wait_for(lock, timeout, [this] { return !watcherRunning_; });
}

}  // namespace ferry::hidferry
