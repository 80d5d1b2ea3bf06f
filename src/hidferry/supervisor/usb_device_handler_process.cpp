#include "hidferry/supervisor/usb_device_handler_process.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/fd.hpp"
#include "frame/log.hpp"
#include "hidferry/supervisor/spawner.hpp"

namespace ferry::hidferry {
namespace {

// A descriptor that becomes readable when the child ends; -1 where the kernel has none
// (or descriptors have run out), and the watcher then looks for the end once a second.
int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  return -1;
#endif
}

// True once the child has ended and been reaped here; `status` then holds its wait
// status, or -1 when someone else collected it.
bool reapIfEnded(pid_t child, int& status) {
  pid_t r;
  do r = ::waitpid(child, &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  // ECHILD: nothing left to collect under that id, so it is no longer ours to signal.
  if (r < 0 && errno == ECHILD) status = -1;
  return r == child || (r < 0 && errno == ECHILD);
}

void reapBlocking(pid_t child) {
  int status;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string describeEnd(int status) {
  if (status == -1) return "status unknown";
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return "signal " + std::to_string(WTERMSIG(status)) + " (" + (name ? name : "?") + ")";
  }
  return "wait status " + std::to_string(status);
}

}  // namespace

UsbDeviceHandlerProcess::UsbDeviceHandlerProcess(const CancelToken& token, std::string path, std::int64_t p,
                                                 std::string sn)
    : ctx(token.Child()), usbPath(std::move(path)), port(p), serial(std::move(sn)) {}

std::shared_ptr<UsbDeviceHandlerProcess> NewUsbDeviceHandlerProcess(const CancelToken& token, std::string usbPath,
                                                                    std::int64_t port, std::string serial) {
  return std::make_shared<UsbDeviceHandlerProcess>(token, std::move(usbPath), port, std::move(serial));
}

Status UsbDeviceHandlerProcess::Start(bool quiet) {
  {
    std::lock_guard lock(mutex);
    if (started) return Error{"child process already started"};
    started = true;
    watcherRunning = true;
  }
  // The watcher first: a child that exists always has someone to stop and reap it.
  try {
    std::thread(&UsbDeviceHandlerProcess::watch, shared_from_this()).detach();
  } catch (const std::system_error& e) {
    if (!quiet) log::Infof("Error starting child process: no thread to watch it: %s", e.what());
    watcherEnded();
    return Error{"failed to spawn child process"};
  }
  const std::int64_t child = spawnChild(usbPath, port, quiet);
  if (child != -1) pid.store(child);
  {
    std::lock_guard lock(mutex);
    handedOver = child == -1 ? -1 : static_cast<pid_t>(child);
    cv.notify_all();
  }
  if (child == -1) return Error{"failed to spawn child process"};
  return Ok{};
}

void UsbDeviceHandlerProcess::Stop() {
  if (pid.load() != 0) cancel();
}

void UsbDeviceHandlerProcess::watch() {
  pid_t child;
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return handedOver != 0; });
    child = handedOver;
  }
  if (child > 0) watchChild(child);
  watcherEnded();
}

void UsbDeviceHandlerProcess::watchChild(pid_t child) {
  Fd pidfd(openPidFd(child));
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
      int status = 0;
      if (!reaped && reapIfEnded(child, status)) {
        reaped = true;
        pidfd.Reset();
        {
          std::lock_guard lock(mutex);
          childReaped = true;
        }
        // Not restarted (a replug starts a new child), but never silent.
        log::Infof("usb-processhandler:watch(): Child process (PID %d) for device %s (%s) ended on its own: %s\n",
                   static_cast<int>(child), usbPath.c_str(), serial.c_str(), describeEnd(status).c_str());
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
  std::lock_guard lock(mutex);
  childReaped = true;
}

void UsbDeviceHandlerProcess::watcherEnded() {
  std::lock_guard lock(mutex);
  watcherRunning = false;
  cv.notify_all();
}

bool UsbDeviceHandlerProcess::WaitWatcherEnded(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(mutex);
  return cv.wait_for(lock, timeout, [this] { return !watcherRunning; });
}

bool UsbDeviceHandlerProcess::ChildMayLive() const {
  std::lock_guard lock(mutex);
  return started && handedOver != -1 && !childReaped && watcherRunning;
}

}  // namespace ferry::hidferry
