#include "hidferry/supervisor/usb_scanner.hpp"
#include "frame/stack_trace.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <typeinfo>
#include <unordered_set>

#include "catalogue/catalogue.hpp"
#include "hidferry/debug/board.hpp"

namespace ferry::hidferry {

std::mutex scanMutex;
std::int64_t nextPort = kFirstPort;

namespace {

constexpr auto kScanInterval = std::chrono::milliseconds(500);

std::string currentFailure() {
  std::string type = "unknown";
  if (const std::type_info* t = abi::__cxa_current_exception_type()) {
    int status = 0;
    char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
    type = status == 0 && name != nullptr ? name : t->name();
    std::free(name);
  }
  try {
    throw;
  } catch (const std::exception& e) {
    return type + ": " + e.what();
  } catch (...) {
    return type;
  }
}

}  // namespace

USBScanner::USBScanner(const CancelToken& token, Enumerator enumerate)
    : ctx(token), enumerate_(std::move(enumerate)) {}

std::shared_ptr<USBScanner> NewUSBScanner(const CancelToken& token, Enumerator enumerate) {
  return std::make_shared<USBScanner>(token, std::move(enumerate));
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
    std::unordered_set<std::string> seen;
    seen.reserve(20);
    for (const hid::DeviceInfo& entry : enumerate_()) scanEntry(entry, seen);

    std::unique_lock lock(existingDevicesMutex);
    for (auto it = existingDevices.begin(); it != existingDevices.end();) {
      if (seen.count(it->first) != 0) {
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
    std::string failure = currentFailure();
    debug::debugLine("usb-scanner:scanDevices(): Recovered from panic: %s - %s\n", failure.c_str(),
                     StackTrace().c_str());
  }
}

void USBScanner::scanEntry(const hid::DeviceInfo& entry, std::unordered_set<std::string>& seen) {
  std::optional<catalogue::SurfaceDevice> row = catalogue::GetSurfaceByPidVid(entry.productId, entry.vendorId);
  if (!row || !row->UsbSupported) return;
  seen.insert(entry.serial);
  {
    std::shared_lock lock(existingDevicesMutex);
    if (existingDevices.count(entry.serial) != 0) return;
  }
  debug::debugLine("usb-scanner:scanDevices(): Found new device %s %u %u\n", entry.serial.c_str(),
                   unsigned{entry.vendorId}, unsigned{entry.productId});
  Device device;
  device.path = entry.path;
  device.vendorId = entry.vendorId;
  device.productId = entry.productId;
  device.release = entry.release;
  device.serial = entry.serial;
  device.manufacturer = entry.manufacturer;
  device.product = entry.product;
  device.usagePage = entry.usagePage;
  device.usage = entry.usage;
  device.model = std::move(*row);
  device.port = 0;
  std::shared_ptr<UsbDeviceHandlerProcess> handle = NewUsbDeviceHandlerProcess(ctx, entry.path, nextPort);
  device.usbConnection = handle;
  {
    std::unique_lock lock(existingDevicesMutex);
    existingDevices.emplace(entry.serial, std::move(device));
    debug::debugLine("USB Device: %s %s (%s) Assigned port %lld\n", entry.manufacturer.c_str(),
                     entry.product.c_str(), entry.serial.c_str(), static_cast<long long>(nextPort));
  }
  // Started with no lock on the map held. The outcome is Start's result rather than the
  // handle's pid, which may already read 0 for a child that did start but was stopped at
  // once by a shutdown racing this pass.
  if (!handle->Start().ok()) {
    debug::debugLine("usb-scanner:scanDevices(): Failed to create USB connection\n");
    return;
  }
  {
    std::unique_lock lock(existingDevicesMutex);
    auto it = existingDevices.find(entry.serial);
    if (it != existingDevices.end()) it->second.port = nextPort;
  }
  ++nextPort;
}

}  // namespace ferry::hidferry
