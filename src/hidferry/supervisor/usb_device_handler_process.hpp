#pragma once
// The supervisor's handle on one device's child process: it starts the child and, once
// its token is cancelled, sends the child a single SIGINT.
//
// The handle also reaps its child, so an ended child does not linger as a zombie: the
// watcher thread exists before the child does, so no start can leave a child without one.
// A child that ends on its own is reported in one line; the scanner's view does not change
// (its handle stays running until the device goes away), and a child that has been
// reaped is never signalled: its process id may already belong to someone else.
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
  UsbDeviceHandlerProcess(const CancelToken& token, std::string usbPath, std::int64_t port, std::string serial = "");
  UsbDeviceHandlerProcess(const UsbDeviceHandlerProcess&) = delete;
  UsbDeviceHandlerProcess& operator=(const UsbDeviceHandlerProcess&) = delete;

  CancelToken ctx;  // derived from the token given at construction
  // Cancels ctx; any number of times, from any thread.
  void cancel() const { ctx.Cancel(); }
  const std::string usbPath;
  const std::int64_t port;
  const std::string serial;  // names the device when its child ends on its own
  // The running child's pid; 0 before a start, after a failed one, and once the stop
  // signal has been sent.
  std::atomic<std::int64_t> pid{0};

  // Starts the watcher and the child; "failed to spawn child process" when either could
  // not be started (logged unless `quiet`). One start per handle.
  Status Start(bool quiet = false);
  // Has the running child signalled; does nothing when there is none.
  void Stop();

  // Waits until the watcher has ended: the child reaped (after the stop signal, or on its
  // own and the handle stopped since), or no child started (true); false when the time
  // has passed. A handle without a watcher counts as done.
  bool WaitWatcherEnded(std::chrono::steady_clock::duration timeout) const;
  // True while a started child may still exist (its port may still be held).
  bool ChildMayLive() const;

 private:
  void watch();
  void watchChild(pid_t child);
  void watcherEnded();

  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  bool started = false;
  bool watcherRunning = false;
  bool childReaped = false;
  // Handed from Start to the watcher: 0 while the spawn is under way, -1 when it failed.
  pid_t handedOver = 0;
};

std::shared_ptr<UsbDeviceHandlerProcess> NewUsbDeviceHandlerProcess(const CancelToken& token, std::string usbPath,
                                                                    std::int64_t port, std::string serial = "");

}  // namespace ferry::hidferry
