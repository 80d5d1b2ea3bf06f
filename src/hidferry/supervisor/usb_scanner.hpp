#pragma once
// The supervisor's view of the USB bus: every 500 ms after the end of the previous pass
// it lists the HID devices, starts one child per supported serial number not yet known
// (each on the next port, 21001 upwards, never reused in a run) and stops the child of
// every serial that a pass no longer lists.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/cancel.hpp"
#include "core/result.hpp"
#include "hid/hid_device.hpp"
#include "hidferry/device.hpp"
#include "hidferry/supervisor/usb_device_handler_process.hpp"

namespace ferry::hidferry {

// Serialises passes; taken before existingDevicesMutex.
extern std::mutex scanMutex;
// The next port to hand out; read and changed only under scanMutex.
extern std::int64_t nextPort;
inline constexpr std::int64_t kFirstPort = 21001;

// Lists the HID devices of the machine in enumeration order.
using Enumerator = std::function<std::vector<hid::DeviceInfo>()>;

class USBScanner {
 public:
  USBScanner(const CancelToken& token, Enumerator enumerate);

  CancelToken ctx;  // the supervisor's root token
  // Serial text -> device; every record has its child handle before it is published.
  std::unordered_map<std::string, Device> existingDevices;
  std::shared_mutex existingDevicesMutex;  // guards the map, not the records' fields

  // Runs passes in the calling thread until ctx is cancelled.
  Status Start();
  // One pass; also for callers that step the scanner themselves.
  void scanDevices();

 private:
  void scanEntry(const hid::DeviceInfo& entry, std::unordered_set<std::string>& seen);
  Enumerator enumerate_;
};

std::shared_ptr<USBScanner> NewUSBScanner(const CancelToken& token, Enumerator enumerate = hid::Enumerate);

}  // namespace ferry::hidferry
