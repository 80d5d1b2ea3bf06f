#pragma once
// The supervisor's handle on one device's child process: it starts the child and, once
// its token is cancelled, sends the child a single SIGINT.
//
// The handle also reaps its child, so an ended child does not linger as a zombie. The
// scanner's view does not change when a child ends by itself (its handle stays running
// until the device goes away), and a child that has been reaped is never signalled: its
// process id may already belong to someone else.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/cancel.hpp"
#include "core/result.hpp"

namespace ferry::hidferry {

class UsbDeviceHandlerProcess : public std::enable_shared_from_this<UsbDeviceHandlerProcess> {
 public:
  UsbDeviceHandlerProcess(const CancelToken& token, std::string usbPath, std::int64_t port);
  UsbDeviceHandlerProcess(const UsbDeviceHandlerProcess&) = delete;
  UsbDeviceHandlerProcess& operator=(const UsbDeviceHandlerProcess&) = delete;

  CancelToken ctx;  // derived from the token given at construction
  // Cancels ctx; any number of times, from any thread.
  void cancel() const { ctx.Cancel(); }
  const std::string usbPath;
  const std::int64_t port;
  // The running child's pid; 0 before a start, after a failed one, and once the stop
  // signal has been sent.
  std::atomic<std::int64_t> pid{0};

  // Starts the child and its watcher; "failed to spawn child process" when it could not
  // be started. One start per handle.
  Status Start();
  // Has the running child signalled; does nothing when there is none.
  void Stop();

  // Waits until the watcher has sent the stop signal and reaped the child (true), or
  // the time has passed (false). A handle without a watcher counts as done.
  bool WaitWatcherEnded(std::chrono::steady_clock::duration timeout) const;

 private:
  void watch(pid_t child, int pidfd);
  void watcherEnded();

  mutable std::mutex mutex_;
  mutable std::condition_variable watcherCv_;
  bool started_ = false;
  bool watcherRunning_ = false;
};

std::shared_ptr<UsbDeviceHandlerProcess> NewUsbDeviceHandlerProcess(const CancelToken& token, std::string usbPath,
                                                                    std::int64_t port);

}  // namespace ferry::hidferry
