// Device to client: input reports framed and queued, and every queued packet written to
// the client in queue order.
#include <cstdint>
#include <vector>

#include "core/failure.hpp"
#include "core/write_all.hpp"
#include "hidferry/debug/board.hpp"
#include "hidferry/relay/panic.hpp"
#include "hidferry/relay/usb_device_handler.hpp"

namespace ferry::hidferry {

using debug::debugLine;
using debug::debugTag;

void UsbDeviceHandler::handleUsbRead(const CancelToken& relay, RelayAbort& abort) {
  try {
    debugLine("usb-devicehandler:handleUsbRead(): Starting\n");
    debugTag("USBREAD", "init");
    std::uint8_t buf[kInputReportSize];
    hid::HidDevice& dev = *usbDevice;
    // Each push hands back a buffer the writer task has finished with.
    Packet packet;
    for (;;) {
      if (contextDone(relay, "USBREAD")) break;
      debugTag("USBREAD", "readloop");
      debugTag("USBREAD", "uread");
      if (contextDone(relay, "USBREAD")) break;
      // A send or fetch that failed last (ours or the reset's) means the device is no
      // longer usable for this client.
      const std::string sendError = dev.SendError();
      if (sendError != "Success") {
        debugTag("USBREAD", "usb error");
        debugLine("usb:Read(): USB device error: %s\n", sendError.c_str());
        abort();
        break;
      }
      int n = dev.ReadTimeout(buf, kUsbReadTimeoutMs);
      if (n == 0) continue;
      if (n < 0) {
        debugTag("USBREAD", "read error");
        debugLine("usb:Read(): Error reading from USB: %s\n", dev.ReadError().c_str());
        abort();
        break;
      }
      FramePacketInto(packet, SDNetUSBCommandReport, std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
      debugTag("USBREAD", "write usbToNet chan");
      if (relay.Cancelled()) continue;
      usbToNet->PushSwap(packet, relay);
    }
  } catch (...) {
    ReportPanic("usb-devicehandler:handleUsbRead():", CurrentFailure());
    if (!relay.Cancelled()) abort();
  }
  debugTag("USBREAD", "close usbToNet chan");
  usbToNet->Close();
  debugLine("usb-devicehandler:handleUsbRead(): Exiting\n");
  debugTag("USBREAD", "exit");
}

void UsbDeviceHandler::handleUsbToNet(const CancelToken& relay, RelayAbort& abort) {
  debugTag("USBTONET", "init");
  debugLine("usb-devicehandler:handleUsbToNet(): Starting\n");
  bool closeAtEnd = true;
  // Whatever is queued goes out together: a burst of reports costs one system call and
  // leaves in as few segments, in queue order all the same. Kept across passes so that
  // the packets' buffers go back to the reader for reuse.
  std::vector<Packet> batch;
  std::size_t used = 0;
  try {
    for (;;) {
      QueueStatus st = usbToNet->PopAllSwap(batch, used, relay);
      if (st == QueueStatus::Cancelled) {
        debugTag("USBTONET", "context done");
        break;
      }
      debugTag("USBTONET", "usbToNet read ready or closed");
      if (st == QueueStatus::Closed) {
        debugTag("USBTONET", "usbToNet channel closed");
        break;
      }
      debugTag("USBTONET", "slock");
      std::unique_lock lock(clientSocketWMutex);
      if (!clientOpen || relay.Cancelled()) {
        debugTag("USBTONET", "client missing or context done");
        debugLine("usb:Read(): Client socket is nil\n");
        debugTag("USBTONET", "sunlock 3");
        lock.unlock();
        abort();
        break;
      }
      debugTag("USBTONET", "swrite");
      WriteResult w = WriteAllGather(clientSocket.Get(), std::span<const Packet>(batch.data(), used));
      if (w.kind == WriteResult::Kind::Failed) {
        debugTag("USBTONET", "write error");
        debugLine("usb:Read(): Error writing to client: write: %s\n", ErrnoText(w.error, FirstLetter::Lower).c_str());
        debugTag("USBTONET", "sunlock 1");
        lock.unlock();
        abort();
        closeAtEnd = false;
        break;
      }
      if (w.kind == WriteResult::Kind::Short) {
        debugTag("USBTONET", "write underwrite error");
        debugLine("usb:Read(): Error writing to client: Short write\n");
        debugTag("USBTONET", "sunlock 2");
        lock.unlock();
        abort();
        break;
      }
      for (std::size_t i = 0; i < used; ++i) ReleaseIfLarge(batch[i]);
      debugTag("USBTONET", "usbToNet done");
      debugTag("USBTONET", "sunlock 4");
    }
  } catch (...) {
    ReportPanic("usb-devicehandler:handleUsbToNet():", CurrentFailure());
    if (!relay.Cancelled()) abort();
  }
  debugTag("USBTONET", "slock 2");
  {
    std::lock_guard lock(clientSocketWMutex);
    if (closeAtEnd && clientOpen) {
      debugTag("USBTONET", "close client socket");
      shutdownClient();
    }
    debugTag("USBTONET", "sunlock 5");
  }
  debugLine("usb-devicehandler:handleUsbToNet(): Exiting\n");
  debugTag("USBTONET", "exit");
}

}  // namespace ferry::hidferry
