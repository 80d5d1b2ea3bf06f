// The reset sent to the device when its client leaves.
#include "hidferry/debug/board.hpp"
#include "hidferry/relay/panic.hpp"
#include "hidferry/relay/reset_report.hpp"
#include "hidferry/relay/usb_device_handler.hpp"

namespace ferry::hidferry {

using debug::debugLine;
using debug::debugTag;

bool UsbDeviceHandler::ResetUSB() {
  try {
    return resetUSB();
  } catch (...) {
    ReportPanic("tcp-server:ResetUSB():", CurrentFailure(), true);
    return false;
  }
}

bool UsbDeviceHandler::resetUSB() {
  debugTag("RESETUSB", "init");
  debugLine("tcp-server:ResetUSB()\n");
  if (usbHasBeenReset || !usbDevice) return true;
  // Set first: a reset that fails is not tried again for the same client.
  usbHasBeenReset = true;

  debugTag("RESETUSB", "slock 1");
  // Nothing is read from or written to the client, and nothing else reaches the device,
  // while the reset is under way.
  struct Held {
    UsbDeviceHandler& h;
    explicit Held(UsbDeviceHandler& handler) : h(handler) {
      h.clientSocketRMutex.lock();
      h.clientSocketWMutex.lock();
      h.usbWMutex.lock();
    }
    ~Held() {
      debugTag("RESETUSB", "sunlock 1");
      h.clientSocketWMutex.unlock();
      h.clientSocketRMutex.unlock();
      h.usbWMutex.unlock();
    }
  } held(*this);

  if (!usbDevice) {
    debugTag("RESETUSB", "exit noop");
    return false;
  }
  const std::string& driver = device->model.Driver;
  ResetPlan plan = ResetPlanFor(driver);
  hid::HidDevice& dev = *usbDevice;
  auto failed = [&](const std::string& err) {
    debugLine("tcp-server:Start(): Got errror: %s trying to reset device.\n", err.c_str());
  };
  switch (plan.via) {
    case ResetPlan::Via::FeatureReport: {
      const char* which = driver == "base_gen1" ? "1" : "2";
      debugTag("RESETUSB", "sendfr %s", which);
      if (dev.SendFeatureReport(plan.reports[0]) < 0) {
        failed(dev.SendError());
        debugTag("RESETUSB", "sendfr %s error", which);
        return false;
      }
      break;
    }
    case ResetPlan::Via::OutputReports:
      for (std::size_t i = 0; i < plan.reports.size(); ++i) {
        debugTag("RESETUSB", "write %zu", i + 1);
        if (dev.Write(plan.reports[i]) < 0) {
          debugTag("RESETUSB", "write %zu error", i + 1);
          failed(dev.SendError());
          return false;
        }
      }
      break;
    case ResetPlan::Via::Nothing:
      break;
  }
  return true;
}

}  // namespace ferry::hidferry
