#include "hidferry/supervisor/usb_scanner.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "catalogue/catalogue.hpp"
#include "core/failure.hpp"
#include "frame/stack_trace.hpp"
#include "hidferry/debug/board.hpp"

namespace ferry::hidferry {

std::mutex scanMutex;
std::int64_t nextPort = kFirstPort;

namespace {

constexpr auto kScanInterval = std::chrono::milliseconds(500);

}  // namespace

USBScanner::USBScanner(const CancelToken& token, Enumerator enumerator)
    : ctx(token), enumerate(std::move(enumerator)) {}

std::shared_ptr<USBScanner> NewUSBScanner(const CancelToken& token, Enumerator enumerator) {
  return std::make_shared<USBScanner>(token, std::move(enumerator));
}

Status USBScanner::Start() {
  debug::debugLine("usb-scanner:Start(): Starting USB scanner\n");
  // The interval runs from the end of one pass to the start of the next.
  while (!ctx.WaitFor(kScanInterval)) scanDevices();
  debug::debugLine("usb-scanner:Start(): Stopping USB scanner\n");
  return Ok{};
}

void USBScanner::scanDevices() {
  std::lock_guard scanLock(scanMutex);
  try {
    Result<std::vector<hid::DeviceInfo>> listed = enumerate();
    if (!listed) {
      // Not an empty bus: stopping every child now would restart them all on new ports
      // at the next good pass, and relay nothing in between.
      ++failedEnumerations;
      if (!enumerationFailing)
        debug::debugLine("usb-scanner:scanDevices(): Error enumerating devices: %s\n", listed.error().c_str());
      enumerationFailing = true;
      return;
    }
    if (enumerationFailing) {
      debug::debugLine("usb-scanner:scanDevices(): Enumerating devices again after %d failed passes\n",
                       failedEnumerations);
      enumerationFailing = false;
      failedEnumerations = 0;
    }
    Seen seen;
    seen.serials.reserve(20);
    seen.paths.reserve(20);
    for (const hid::DeviceInfo& entry : listed.value()) scanEntry(entry, seen);

    std::unique_lock lock(existingDevicesMutex);
    for (auto it = existingDevices.begin(); it != existingDevices.end();) {
      // A serial still listed under another path is a different device (cheap devices share
      // serials): the child of the one that went is stopped all the same.
      if (seen.serials.count(it->first) != 0 && seen.paths.count(it->second.path) != 0) {
        ++it;
        continue;
      }
      const Device& d = it->second;
      debug::debugLine("usb-scanner:scanDevices(): Removing disconnected device %s %u %u\n", d.serial.c_str(),
                       unsigned{d.vendorId}, unsigned{d.productId});
      d.usbConnection->Stop();
      it = existingDevices.erase(it);
    }
  } catch (...) {
    std::string failure = CurrentFailureWithType();
    debug::debugLine("usb-scanner:scanDevices(): Recovered from panic: %s - %s\n", failure.c_str(),
                     StackTrace().c_str());
  }
}

void USBScanner::scanEntry(const hid::DeviceInfo& entry, Seen& seen) {
  std::optional<catalogue::SurfaceDevice> row = catalogue::GetSurfaceByPidVid(entry.productId, entry.vendorId);
  if (!row || !row->UsbSupported) return;
  seen.serials.insert(entry.serial);
  seen.paths.insert(entry.path);
  Device* known = nullptr;
  {
    std::shared_lock lock(existingDevicesMutex);
    auto it = existingDevices.find(entry.serial);
    if (it != existingDevices.end()) known = &it->second;
  }
  if (known != nullptr) {
    // Records change only in this thread, so `known` stays valid until the removal step.
    // A child that could not be started is tried again while its device stays.
    if (known->port == 0 && known->path == entry.path) startChild(*known, true);
    return;
  }
  debug::debugLine("usb-scanner:scanDevices(): Found new device %s %u %u\n", entry.serial.c_str(),
                   unsigned{entry.vendorId}, unsigned{entry.productId});
  Device device;
  CopyIdentity(device, entry);
  device.path = entry.path;
  device.usage = entry.usage;
  device.model = std::move(*row);
  device.port = 0;
  Device* published;
  {
    std::unique_lock lock(existingDevicesMutex);
    published = &existingDevices.emplace(entry.serial, std::move(device)).first->second;
  }
  startChild(*published, false);
}

bool USBScanner::startChild(Device& device, bool retry) {
  const std::int64_t port = freePort();
  std::shared_ptr<UsbDeviceHandlerProcess> handle =
      NewUsbDeviceHandlerProcess(ctx, device.path, port < 0 ? 0 : port, device.serial);
  if (!retry) {
    // Every published record has a handle, even one that never starts.
    std::unique_lock lock(existingDevicesMutex);
    device.usbConnection = handle;
    debug::debugLine("USB Device: %s %s (%s) Assigned port %lld\n", device.manufacturer.c_str(),
                     device.product.c_str(), device.serial.c_str(), static_cast<long long>(port));
  }
  if (port < 0) {
    if (!retry) debug::debugLine("usb-scanner:scanDevices(): Failed to create USB connection\n");
    return false;
  }
  // Started with no lock on the map held. The outcome is Start's result rather than the
  // handle's pid, which may already read 0 for a child that did start but was stopped at
  // once by a shutdown racing this pass.
  if (!handle->Start(retry).ok()) {
    if (!retry) debug::debugLine("usb-scanner:scanDevices(): Failed to create USB connection\n");
    return false;
  }
  {
    std::unique_lock lock(existingDevicesMutex);
    if (retry) {
      device.usbConnection = handle;
      debug::debugLine("USB Device: %s %s (%s) Assigned port %lld\n", device.manufacturer.c_str(),
                       device.product.c_str(), device.serial.c_str(), static_cast<long long>(port));
    }
    device.port = port;
  }
  startedHandles.push_back(std::move(handle));
  nextPort = port + 1;
  return true;
}

std::int64_t USBScanner::freePort() {
  std::unordered_set<std::int64_t> held;
  std::erase_if(startedHandles, [](const auto& h) { return !h->ChildMayLive(); });
  for (const auto& h : startedHandles) held.insert(h->port);
  std::int64_t candidate = nextPort;
  for (std::int64_t n = 0; n <= kLastPort - kFirstPort; ++n, ++candidate) {
    if (candidate > kLastPort || candidate < kFirstPort) candidate = kFirstPort;
    if (held.count(candidate) == 0) return candidate;
  }
  return -1;
}

}  // namespace ferry::hidferry
