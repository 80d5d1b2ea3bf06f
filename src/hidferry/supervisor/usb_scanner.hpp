#pragma once
// The supervisor's view of the USB bus: every 500 ms after the end of the previous pass
// it lists the HID devices, starts one child per supported serial number not yet known
// (each on the next port, 21001 upwards; after 65535 the numbering starts again at 21001,
// skipping every port a child that may still live holds) and stops the child of every
// device whose serial, or whose path, a pass no longer lists: of two devices sharing a
// serial the one served may go while the other stays, and the next pass serves that one.
//
// A listing that fails is not an empty bus: the children are left alone, and the failure
// is logged once for each run of failed passes. A child that could not be started is
// started again by later passes, quietly, while its device stays.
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
inline constexpr std::int64_t kLastPort = 65535;

// Lists the HID devices of the machine in enumeration order, or says why it could not.
using Enumerator = std::function<Result<std::vector<hid::DeviceInfo>>()>;

class USBScanner {
 public:
  USBScanner(const CancelToken& token, Enumerator enumerator);

  CancelToken ctx;  // the supervisor's root token
  // Serial text -> device; every record has its child handle before it is published.
  std::unordered_map<std::string, Device> existingDevices;
  std::shared_mutex existingDevicesMutex;  // guards the map, not the records' fields

  // Runs passes in the calling thread until ctx is cancelled.
  Status Start();
  // One pass; also for callers that step the scanner themselves.
  void scanDevices();

 private:
  struct Seen {
    std::unordered_set<std::string> serials;
    std::unordered_set<std::string> paths;  // of supported entries
  };
  void scanEntry(const hid::DeviceInfo& entry, Seen& seen);
  // Starts the device's child on a free port; false when it could not be started.
  bool startChild(Device& device, bool retry);
  // The next port from nextPort on that no child holds, wrapping after kLastPort; -1
  // when every port of the range is held.
  std::int64_t freePort();

  Enumerator enumerate;
  bool enumerationFailing = false;  // scanner thread only
  int failedEnumerations = 0;
  // Every handle whose child may still hold its port, the stopped ones too until reaped.
  std::vector<std::shared_ptr<UsbDeviceHandlerProcess>> startedHandles;
};

std::shared_ptr<USBScanner> NewUSBScanner(const CancelToken& token, Enumerator enumerator = hid::Enumerate);

}  // namespace ferry::hidferry
