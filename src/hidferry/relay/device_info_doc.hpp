#pragma once
// The device-information answer: one BSON document describing the open HID device.
#include <cstdint>
#include <vector>

#include "core/result.hpp"
#include "hid/hid_device.hpp"

namespace ferry::hidferry {

// Elements in this order: path, vendorid, productid, serialnbr, releasenbr, mfrstr,
// productstr, usagepage, usage, interfacenbr, bustype. Fails when a text is not valid
// UTF-8 or the document would not fit a relay packet.
Result<std::vector<std::uint8_t>> EncodeDeviceInfo(const hid::DeviceInfo& info);

}  // namespace ferry::hidferry
