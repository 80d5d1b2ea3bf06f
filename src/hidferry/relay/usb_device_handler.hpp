#pragma once
// The relay of one device-relay child: it announces the device, listens on the child's
// port, serves one client at a time with four tasks that meet through two bounded
// queues, and resets the device when the client leaves.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/bounded_queue.hpp"
#include "core/cancel.hpp"
#include "core/fd.hpp"
#include "hid/hid_device.hpp"
#include "hidferry/device.hpp"
#include "hidferry/relay/packet.hpp"

namespace ferry::hidferry {

constexpr std::size_t kQueueCapacity = 100;
constexpr int kUsbReadTimeoutMs = 2000;

// Ends one client's service: the first call cancels the relay token; every call is
// counted on the status board.
class RelayAbort {
 public:
  explicit RelayAbort(CancelToken relay) : relay_(std::move(relay)) {}
  void operator()();
  int Count() const noexcept { return count_.load(); }

 private:
  CancelToken relay_;
  std::atomic<int> count_{0};
};

class UsbDeviceHandler : public std::enable_shared_from_this<UsbDeviceHandler> {
 public:
  // Sends the device its model's reset report, at most once per client. True when there
  // was nothing to do or every report went out.
  bool ResetUSB();

  // Blocks until the main task has ended (it ends on cancellation or when set-up or
  // listening fails); true when it has.
  bool WaitExited(std::chrono::steady_clock::duration d) const { return exited.WaitFor(d); }

  UsbDeviceHandler(const UsbDeviceHandler&) = delete;
  UsbDeviceHandler& operator=(const UsbDeviceHandler&) = delete;

 private:
  friend std::shared_ptr<UsbDeviceHandler> NewUsbDeviceHandler(const CancelToken&, std::shared_ptr<Device>,
                                                               std::int64_t);
  UsbDeviceHandler() = default;

  void start();
  void mainLoop();
  void handleClient();
  void handleNetRead(const CancelToken& relay, RelayAbort& abort);
  void handleNetToUsb(const CancelToken& relay, RelayAbort& abort);
  void handleUsbRead(const CancelToken& relay, RelayAbort& abort);
  void handleUsbToNet(const CancelToken& relay, RelayAbort& abort);
  bool resetUSB();
  void replyToClient(Packet answer, const CancelToken& relay);
  // The test a task makes before its next step: true, with the section's "context done"
  // status, once token is cancelled.
  static bool contextDone(const CancelToken& token, std::string_view section);
  // Ends the connection in both directions without giving up the descriptor, so that a
  // task blocked on it wakes while the number stays valid until the main loop closes it.
  void shutdownClient();

  // The announcement while the relay listens. The mDNS publisher joins here:
  // startPublisher creates it with ctx, *device, "0.0.0.0" and port (false when it
  // cannot); stopPublisher ends the announcement and may be called more than once.
  bool startPublisher();
  void stopPublisher();
  std::function<void()> publisherCancel;

  CancelToken ctx = CancelToken::Root();
  std::string usbPath;
  std::shared_ptr<Device> device;
  std::unique_ptr<hid::HidDevice> usbDevice;
  std::unique_ptr<BoundedQueue<Packet>> usbToNet;
  std::unique_ptr<BoundedQueue<Packet>> netToUsb;
  std::int64_t port = 0;
  bool usbHasBeenReset = false;
  std::function<void()> cancel;
  Fd clientSocket;
  // Cleared when a task has shut the connection down; the descriptor itself is closed
  // only by the main loop, once every task has been joined.
  std::atomic<bool> clientOpen{false};
  std::mutex clientSocketRMutex;
  std::mutex clientSocketWMutex;
  std::mutex usbWMutex;

  // Listener state shared by the main loop and the listener guard.
  std::mutex listenerMutex;
  Fd listener;
  bool listenerClosed = false;

  // Cancelled when the main task ends.
  CancelToken exited = CancelToken::Root();
};

// Returns at once; the handler works in its own tasks until token is cancelled. Only
// device->path needs to be set: the rest is filled in from the device.
std::shared_ptr<UsbDeviceHandler> NewUsbDeviceHandler(const CancelToken& token, std::shared_ptr<Device> device,
                                                      std::int64_t port);

}  // namespace ferry::hidferry
