#pragma once
// One USB HID device of hidferry, in the supervisor and in a child.
#include <cstdint>
#include <memory>
#include <string>

#include "catalogue/catalogue.hpp"
#include "hid/hid_device.hpp"

namespace ferry::hidferry {

class UsbDeviceHandlerProcess;  // the supervisor's handle on the device's child

struct Device {
  std::string path;  // opaque; what the child opens
  std::int64_t port = 0;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint16_t release = 0;
  std::string serial;
  std::string manufacturer;
  std::string product;
  std::uint16_t usagePage = 0;
  std::uint16_t usage = 0;
  catalogue::SurfaceDevice model;  // empty when no row matches
  std::shared_ptr<UsbDeviceHandlerProcess> usbConnection;  // supervisor only
};

// The identity fields every reading of the device's information refreshes: the ids,
// release, serial, the two strings and the usage page. Path, usage and model are each
// reader's own business.
inline void CopyIdentity(Device& device, const hid::DeviceInfo& info) {
  device.productId = info.productId;
  device.vendorId = info.vendorId;
  device.release = info.release;
  device.serial = info.serial;
  device.manufacturer = info.manufacturer;
  device.product = info.product;
  device.usagePage = info.usagePage;
}

}  // namespace ferry::hidferry
