// Client to device: cutting the client's stream into packets, and carrying each one out
// on the device.
#include <sys/socket.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "hidferry/debug/board.hpp"
#include "hidferry/relay/client_reader.hpp"
#include "hidferry/relay/device_info_doc.hpp"
#include "hidferry/relay/panic.hpp"
#include "hidferry/relay/usb_device_handler.hpp"

namespace ferry::hidferry {

using debug::debugLine;
using debug::debugTag;

namespace {

// The next packet, with Pop's statuses. While the client streams, the next packet is
// usually a moment away: looking a few times before sleeping spares both sides a wake-up
// per packet.
QueueStatus popSoon(BoundedQueue<Packet>& q, Packet& out, const CancelToken& relay) {
  constexpr int kLooksBeforeSleep = 16;
  // An already cancelled token turns a pop into a look that never waits.
  static const CancelToken noWait = [] {
    CancelToken t = CancelToken::Root();
    t.Cancel();
    return t;
  }();
  for (int look = 0; look < kLooksBeforeSleep; ++look) {
    QueueStatus st = q.PopSwap(out, noWait);
    if (st != QueueStatus::Cancelled) return st;
    if (relay.Cancelled()) return st;
    std::this_thread::yield();
  }
  return q.PopSwap(out, relay);
}

// One send or fetch on the device, under usbWMutex: nothing when it went through, the
// device's error text when it failed.
template <typename Send>
std::optional<std::string> sendToUsb(std::mutex& usbWMutex, hid::HidDevice& dev, Send send) {
  std::lock_guard lock(usbWMutex);
  if (send(dev) >= 0) return std::nullopt;
  return dev.SendError();
}

}  // namespace

void UsbDeviceHandler::handleNetRead(const CancelToken& relay, RelayAbort& abort) {
  debugLine("usb-devicehandler:handleNetRead(): Starting\n");
  debugTag("NETREAD", "init");
  try {
    const int fd = clientSocket.Get();
    ClientReader reader([fd](std::uint8_t* buf, std::size_t n) { return ::recv(fd, buf, n, 0); });
    std::uint8_t header[kHeaderSize];
    // Buffers go round between this task and the device writer: each push hands back
    // one the writer has finished with.
    Packet packet;
    auto readFailed = [&](const char* status, const std::string& why) {
      debugTag("NETREAD", "%s", status);
      debugLine("usb-devicehandler:handleNetRead(): Error reading from TCP socket: %s\n", why.c_str());
    };
    for (;;) {
      if (contextDone(relay, "NETREAD")) break;
      debugTag("NETREAD", "readloop");
      debugTag("NETREAD", "slock 1");
      std::unique_lock lock(clientSocketRMutex);
      if (!clientOpen) {
        debugTag("NETREAD", "sunlock 1");
        lock.unlock();
        abort();
        break;
      }
      debugTag("NETREAD", "sread 1");
      ReadOutcome r = reader.ReadHeader(header);
      if (!r.Ok()) {
        readFailed("err 1", r.text);
        debugTag("NETREAD", "sunlock 2");
        lock.unlock();
        // The client is gone or broken: wake a write that may be waiting on it, so the
        // reset can take the write lock.
        clientSocket.Shutdown();
        ResetUSB();
        abort();
        continue;
      }
      bool dropped = false;
      debugTag("NETREAD", "sread 2");
      r = reader.ReadPacket(header, packet, dropped);
      debugTag("NETREAD", "sunlock 4");
      lock.unlock();
      if (!r.Ok()) {
        readFailed("err 3", r.text);
        clientSocket.Shutdown();
        ResetUSB();
        abort();
        continue;
      }
      if (dropped) {
        // 3 + length would not fit the 16-bit packet size; the payload has been
        // consumed so the next header is read in step.
        debugLine("usb-devicehandler:handleNetRead(): Dropped packet with %u payload bytes, more than %zu\n",
                  static_cast<unsigned>(HeaderLength(header)), kMaxPayload);
        continue;
      }
      debugTag("NETREAD", "write netToUsb chan");
      if (!relay.Cancelled()) netToUsb->PushSwap(packet, relay);
    }
  } catch (...) {
    ReportPanic("usb-devicehandler:handleNetRead():", CurrentFailure());
    if (!relay.Cancelled()) abort();
  }
  // A leave this task did not read itself still resets the device, once: the writer may
  // have met the client's reset first while this task waited for room in a full queue.
  if (!usbHasBeenReset) ResetUSB();
  debugTag("NETREAD", "close netToUsb chan");
  netToUsb->Close();
  debugLine("usb-devicehandler:handleNetRead(): Exiting\n");
  debugTag("NETREAD", "exit");
}

void UsbDeviceHandler::replyToClient(Packet answer, const CancelToken& relay) {
  debugTag("NETTOUSB", "chan send helper");
  switch (usbToNet->Push(std::move(answer), relay)) {
    case QueueStatus::Ok:
      debugTag("NETTOUSB", "usbToNet written?");
      break;
    case QueueStatus::Cancelled:
      debugTag("NETTOUSB", "chan send context done");
      break;
    default:  // closed: its producer has ended, the answer has nowhere to go
      break;
  }
}

void UsbDeviceHandler::handleNetToUsb(const CancelToken& relay, RelayAbort& abort) {
  try {
    debugTag("NETTOUSB", "init");
    debugLine("usb-devicehandler:handleNetToUsb(): Starting\n");
    Packet packet;
    for (;;) {
      // A closed queue would hand out "closed" forever; the abort it triggers ends the
      // task here.
      if (contextDone(relay, "NETTOUSB")) break;
      ReleaseIfLarge(packet);  // the last packet's buffer goes back to the reader
      QueueStatus st = popSoon(*netToUsb, packet, relay);
      if (st == QueueStatus::Cancelled) {
        debugTag("NETTOUSB", "context done");
        break;
      }
      debugTag("NETTOUSB", "netToUsb read ready");
      if (st == QueueStatus::Closed) {
        debugTag("NETTOUSB", "netToUsb closed");
        debugLine("usb-devicehandler:handleNetToUsb(): error reading from channel\n");
        abort();
        continue;
      }
      debugTag("NETTOUSB", "packet decode loop start");
      DecodedPacket d = DecodePacket(packet);
      if (d.kind == DecodedPacket::Kind::Truncated) {
        debugTag("NETTOUSB", "packet decode loop exit");
        continue;
      }
      if (d.kind == DecodedPacket::Kind::Empty) {
        debugTag("NETTOUSB", "packet decode restart");
        debugLine("usb-devicehandler:handleNetToUsb(): Warning: Got packet of 0 length (%d/%d)", 0, 0);
        continue;
      }
      hid::HidDevice& dev = *usbDevice;
      switch (d.command) {
        case SDNetUSBCommandSendFeatureReport:
        case SDNetUSBCommandGetFeatureReport: {
          // Both directions of a feature report fail alike, with 254; only a fetched one
          // is answered on success, with the buffer as the device filled it.
          const bool fetch = d.command == SDNetUSBCommandGetFeatureReport;
          debugTag("NETTOUSB", fetch ? "usb get feature report" : "usb send feature report");
          auto err = sendToUsb(usbWMutex, dev, [&](hid::HidDevice& h) {
            return fetch ? h.GetFeatureReport(d.payload) : h.SendFeatureReport(d.payload);
          });
          if (err) {
            debugLine(fetch ? "usb-devicehandler:handleNetToUsb(): Error getting feature report: %s\n"
                            : "usb-devicehandler:handleNetToUsb(): Error sending feature report: %s\n",
                      err->c_str());
            replyToClient(ErrorAnswer(SDNetUSBCommandFeatureReportError), relay);
          } else if (fetch) {
            replyToClient(FramePacket(SDNetUSBCommandGetFeatureReport, d.payload), relay);
          }
          break;
        }
        case SDNetUSBCommandReport: {
          debugTag("NETTOUSB", "uwrite");
          for (int attempt = 1; attempt <= 3; ++attempt) {
            if (contextDone(relay, "NETTOUSB")) goto end;
            auto err = sendToUsb(usbWMutex, dev, [&](hid::HidDevice& h) { return h.Write(d.payload); });
            if (!err) break;
            debugTag("NETTOUSB", "usb error");
            if (attempt == 3)
              debugLine("usb-devicehandler:handleNetToUsb(): Error writing to USB: (%d/3) %s\n", 3, err->c_str());
          }
          break;
        }
        case SDNetUSBCommandGetDeviceInfo: {
          debugTag("NETTOUSB", "usb get device info");
          auto info = dev.GetDeviceInfo();
          if (!info) {
            debugLine("usb-devicehandler:handleNetToUsb(): Error getting device info: %s\n", info.error().c_str());
            replyToClient(ErrorAnswer(SDNetUSBCommandDeviceInfoError), relay);
            break;
          }
          debugTag("NETTOUSB", "deviceinfo parse");
          auto doc = EncodeDeviceInfo(info.value());
          if (!doc) {
            debugLine("usb-devicehandler:handleNetToUsb(): Error marshaling device info: %s\n", doc.error().c_str());
            replyToClient(ErrorAnswer(SDNetUSBCommandDeviceInfoError), relay);
            break;
          }
          replyToClient(FramePacket(SDNetUSBCommandGetDeviceInfo, doc.value()), relay);
          break;
        }
        default:
          debugTag("NETTOUSB", "usb invalid packet");
          debugLine("usb-devicehandler:handleNetToUsb(): Unknown command %d\n", d.command);
          abort();
          goto end;
      }
    }
  end:
    debugLine("usb-devicehandler:handleNetToUsb(): Exiting\n");
    debugTag("NETTOUSB", "exit");
  } catch (...) {
    // Locks are scoped, so none is left held here.
    ReportPanic("usb-devicehandler:handleNetToUsb():", CurrentFailure());
    if (!relay.Cancelled()) abort();
  }
}

}  // namespace ferry::hidferry
