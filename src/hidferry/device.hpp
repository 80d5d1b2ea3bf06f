#pragma once
// One USB HID device of hidferry, in the supervisor and in a child.
#include <cstdint>
#include <memory>
#include <string>

#include "catalogue/catalogue.hpp"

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

}  // namespace ferry::hidferry
