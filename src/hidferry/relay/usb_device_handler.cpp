#include "hidferry/relay/usb_device_handler.hpp"

#include <sys/socket.h>

#include <thread>

#include "catalogue/catalogue.hpp"
#include "hidferry/debug/board.hpp"
#include "hidferry/publisher/mdns_publisher.hpp"
#include "hidferry/relay/panic.hpp"
#include "hidferry/relay/tcp.hpp"

namespace ferry::hidferry {

using debug::debugLine;
using debug::debugTag;

void RelayAbort::operator()() {
  int n = ++count_;
  debugLine("usb-devicehandler:handleClient(): Aborting\n");
  debugTag("ABORT", "ran %d times", n);
  if (n == 1) relay_.Cancel();
}

std::shared_ptr<UsbDeviceHandler> NewUsbDeviceHandler(const CancelToken& token, std::shared_ptr<Device> device,
                                                      std::int64_t port) {
  debugLine("usb-devicehandler:NewUsbConnection(): Opening USB connection to %s\n", device->path.c_str());
  std::shared_ptr<UsbDeviceHandler> h(new UsbDeviceHandler());
  h->ctx = token.Child();
  h->cancel = [c = h->ctx] { c.Cancel(); };
  h->device = std::move(device);
  h->port = port;
  h->usbPath = h->device->path;
  // The main task keeps the handler alive; the process does not wait for it.
  std::thread([h] { h->start(); }).detach();
  return h;
}

void UsbDeviceHandler::start() {
  try {
    mainLoop();
  } catch (...) {
    ReportPanic("usb-devicehandler:start():", CurrentFailure());
    debugTag("ML", "exit");
  }
  exited.Cancel();
}

bool UsbDeviceHandler::startPublisher() {
  // The cancel operation owns the publisher until the next pass replaces it.
  publisherCancel = nullptr;
  std::shared_ptr<MDNSPublisher> publisher = NewMDNSPublisher(ctx, *device, "0.0.0.0", port);
  if (!publisher) return false;
  publisherCancel = [publisher] { publisher->Stop(); };
  return true;
}

void UsbDeviceHandler::stopPublisher() {
  if (publisherCancel) publisherCancel();
}

void UsbDeviceHandler::mainLoop() {
  debugLine("usb-devicehandler:start(): Starting TCP server for device %s port %lld\n", usbPath.c_str(),
            static_cast<long long>(port));
  {
    // Identity and catalogue row come from one short opening of the device.
    auto opened = hid::HidDevice::Open(usbPath);
    if (!opened) {
      debugLine("usb-devicehandler:New(): Error opening USB device: %s\n", opened.error().c_str());
      return;
    }
    auto info = opened.value()->GetDeviceInfo();
    if (!info) {
      opened.value().reset();
      debugLine("usb-devicehandler:New(): Error getting device info: %s\n", info.error().c_str());
      return;
    }
    CopyIdentity(*device, info.value());
    device->path = usbPath;
  }
  if (auto row = catalogue::GetSurfaceByPidVid(device->productId, device->vendorId)) device->model = *row;

  // Listener guard: cancelling the handler wakes an accept by shutting the listener
  // down; the main loop closes the descriptor once accept has returned.
  debugTag("LG", "Waiting for context done");
  auto guard = ctx.OnCancel([this] {
    debugTag("LG", "listener guard context done");
    debugTag("LG", "llock 1");
    std::lock_guard lock(listenerMutex);
    if (listener) {
      debugTag("LG", "lclose 1");
      listener.Shutdown();
      listenerClosed = true;
    }
    debugTag("LG", "lunlock 1");
  });

  debugTag("ML", "init");
  for (;;) {
    if (contextDone(ctx, "ML")) {
      debugLine("usb-devicehandler:start(): Stopping USB connection\n");
      break;
    }
    debugTag("ML", "setup 1");
    // A port no listener can take is never announced.
    if (Status valid = CheckPort(port); !valid) {
      debugLine("usb-devicehandler:New(): Error opening tcp listener: %s\n", valid.error().c_str());
      break;
    }
    if (!startPublisher()) {
      debugLine("usb-devicehandler:New(): Error starting mDNS publisher\n");
      break;
    }
    debugTag("ML", "llock 2");
    std::unique_lock lock(listenerMutex);
    if (listenerClosed) {
      debugLine("usb-devicehandler:New(): Already expected to close after opening listener\n");
      lock.unlock();
      stopPublisher();
      break;
    }
    debugTag("ML", "setup 2");
    auto opened = OpenListener(port);
    if (!opened) {
      debugLine("usb-devicehandler:New(): Error opening tcp listener: %s\n", opened.error().c_str());
      lock.unlock();
      stopPublisher();
      break;
    }
    listener = std::move(opened.value());
    // A cancellation that came after the loop's test but before this listener existed
    // found nothing to close; make the accept below fail at once instead of waiting.
    if (ctx.Cancelled()) listener.Shutdown();
    debugTag("ML", "lunlock 2");
    lock.unlock();

    debugTag("ML", "setup 3");
    std::string clientAddress;
    auto accepted = AcceptClient(listener, clientAddress);
    if (!accepted) {
      debugTag("ML", "llock 3");
      lock.lock();
      if (!listenerClosed) debugTag("ML", "lclose 2");
      listener.Reset();
      lock.unlock();
      stopPublisher();
      continue;
    }
    debugTag("ML", "setup 4");
    lock.lock();
    listener.Reset();
    lock.unlock();
    debugTag("ML", "setup 5 mdns stop");
    stopPublisher();

    debugTag("ML", "setup 6 slock");
    {
      std::lock_guard r(clientSocketRMutex);
      std::lock_guard w(clientSocketWMutex);
      clientSocket = std::move(accepted.value());
      clientOpen = true;
      debugTag("ML", "setup 7 sunlock");
    }
    debugLine("usb-devicehandler:start(): Accepted connection from %s\n", clientAddress.c_str());
    debugTag("ML", "setup 8 handle client");
    handleClient();
    debugLine("usb-devicehandler:start(): Handling disconnection from %s\n", clientAddress.c_str());

    debugTag("ML", "unload 1 slock");
    {
      std::lock_guard r(clientSocketRMutex);
      std::lock_guard w(clientSocketWMutex);
      clientOpen = false;
      clientSocket.Reset();
      debugTag("ML", "unload 2 unlock");
    }
    usbHasBeenReset = false;
  }
  guard.reset();
  debugTag("ML", "exit");
  debugLine("usb-devicehandler:start(): Exiting\n");
}

bool UsbDeviceHandler::contextDone(const CancelToken& token, std::string_view section) {
  if (!token.Cancelled()) return false;
  debugTag(section, "context done");
  return true;
}

void UsbDeviceHandler::shutdownClient() {
  clientOpen = false;
  clientSocket.Shutdown();
}

void UsbDeviceHandler::handleClient() {
  debugTag("HANDLECLIENT", "init");
  debugLine("usb-devicehandler:handleClient(): Opening USB device\n");
  debugTag("HANDLECLIENT", "usb open");
  auto opened = hid::HidDevice::Open(device->path);
  if (!opened) {
    debugTag("HANDLECLIENT", "usb open error");
    debugLine("usb-devicehandler:handleClient(): Error opening USB device: %s\n", opened.error().c_str());
    shutdownClient();
    return;
  }
  usbDevice = std::move(opened.value());
  if (auto info = usbDevice->GetDeviceInfo(); !info) {
    debugLine("usb-devicehandler:handleClient(): Error getting device info: %s\n", info.error().c_str());
  } else {
    CopyIdentity(*device, info.value());
    device->usage = info->usage;
  }
  netToUsb = std::make_unique<BoundedQueue<Packet>>(kQueueCapacity);
  usbToNet = std::make_unique<BoundedQueue<Packet>>(kQueueCapacity);

  CancelToken relay = ctx.Child();
  RelayAbort abort(relay);
  {
    // However the service ends, a task blocked on the connection must wake: a write to
    // a client that stopped reading, or a read from one that went quiet.
    const int fd = clientSocket.Get();
    auto wake = relay.OnCancel([fd] { ::shutdown(fd, SHUT_RDWR); });

    debugTag("HANDLECLIENT", "start relay tasks");
    {
      std::jthread tasks[4];
      try {
        tasks[0] = std::jthread([&] { handleUsbRead(relay, abort); });
        tasks[1] = std::jthread([&] { handleNetRead(relay, abort); });
        tasks[2] = std::jthread([&] { handleUsbToNet(relay, abort); });
        tasks[3] = std::jthread([&] { handleNetToUsb(relay, abort); });
      } catch (...) {
        // Without all four the service cannot run; the started ones end on the abort.
        ReportPanic("usb-devicehandler:handleClient():", CurrentFailure());
        abort();
        if (!tasks[0].joinable()) usbToNet->Close();
        if (!tasks[1].joinable()) netToUsb->Close();
      }
      debugLine("usb-devicehandler:handleClient(): waitgroup waiting for exit\n");
      debugTag("HANDLECLIENT", "wg wait");
    }  // joins the four tasks
  }
  debugTag("NETTOUSB", "uclose");
  usbDevice.reset();
  // Packets still queued belong to the finished service.
  netToUsb.reset();
  usbToNet.reset();
  debugLine("usb-devicehandler:handleClient(): waitgroup done, waiting 1 sec\n");
  ctx.WaitFor(std::chrono::seconds(1));
  debugLine("usb-devicehandler:handleClient(): waitgroup done\n");
  debugTag("HANDLECLIENT", "exit");
}

}  // namespace ferry::hidferry
