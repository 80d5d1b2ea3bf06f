#include "hidferry/roles.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "core/cancel.hpp"
#include "frame/banner.hpp"
#include "frame/log.hpp"
#include "frame/proctitle.hpp"
#include "frame/version.hpp"
#include "hidferry/debug/board.hpp"
#include "hidferry/debug/table_view.hpp"
#include "hidferry/port_parse.hpp"
#include "hidferry/relay/usb_device_handler.hpp"
#include "hidferry/signals.hpp"
#include "hidferry/supervisor/usb_scanner.hpp"

namespace ferry::hidferry {
namespace {

int runParent(bool debugFlag) {
  CancelToken root = CancelToken::Root();
  if (Status titled = SetProcTitle("hidferry - Corvane Panelry"); !titled)
    log::Infof("Error setting process title: %s\n", titled.error().c_str());
  PrintLogo();
  log::Info("> Corvane Panelry - Hidferry");
  log::Info("> Version: " FERRY_VERSION);
  log::Info("");
  if (debugFlag) {
    debug::SetDebugMode("table");
    // Detached like the scanner: it ends with the root token, well within the fixed
    // shutdown wait, and the supervisor's work never depends on it.
    std::thread([root] { debug::showDebug(root); }).detach();
  } else {
    debug::SetDebugMode("log");
  }
  debug::debugTag("MAIN", "init");
  // Deliberately leaked: the forwarder thread outlives this function by design.
  auto* signals = new SignalSubscription(2);
  debug::debugTag("MAIN", "new usb scanner");
  std::shared_ptr<USBScanner> scanner = NewUSBScanner(root);
  debug::debugTag("MAIN", "usb scanner start");
  // Not joined: the fixed wait below is the whole shutdown, even if a pass hangs.
  std::thread([scanner] { scanner->Start(); }).detach();
  int sig = signals->Next();
  debug::debugLine("Received '%s' signal, shutting down\n", SignalName(sig));
  debug::debugTag("MAIN", "TERM signal received");
  root.Cancel();
  {
    // Released before the wait, so the scanner's last pass is never held up by it.
    std::unique_lock lock(scanner->existingDevicesMutex);
    for (auto& entry : scanner->existingDevices) entry.second.usbConnection->Stop();
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return 0;
}

int runChildRole();

// An unexpected failure in the child's own task is logged and the role returns normally;
// the device handler's tasks catch their own.
int runChild() {
  try {
    return runChildRole();
  } catch (const std::exception& e) {
    log::InfoLine("Recovered from panic:", e.what());
  } catch (...) {
    log::InfoLine("Recovered from panic:", "unknown failure");
  }
  return 0;
}

int runChildRole() {
  log::Info("Child process started\n");
  log::Stderr("Child process started\n");
  const char* path = std::getenv("DEVICE_PATH");
  if (path == nullptr || *path == '\0') log::Fatal("no device path provided");
  const char* portText = std::getenv("PORT");
  if (portText == nullptr || *portText == '\0') log::Fatal("no port provided");
  PortParse port = ParsePort(portText);
  if (!port.error.empty())
    log::Fatalf("invalid port value: %lld %s", static_cast<long long>(port.value), port.error.c_str());
  // Port 0 would let the system pick one that no announcement or supervisor knows of;
  // the supervisor always hands out a real one.
  if (port.value == 0) log::Fatalf("invalid port value: %d %s", 0, "port must not be 0");
  const char* mode = std::getenv("DEBUG_MODE");
  debug::SetDebugMode(mode ? mode : "");
  // Only the path is known here; the device handler fills in the rest from the device.
  auto device = std::make_shared<Device>();
  device->path = path;
  auto* signals = new SignalSubscription(1);
  CancelToken root = CancelToken::Root();
  std::thread([signals, root] {
    signals->Next();
    root.Cancel();
  }).detach();
  std::shared_ptr<UsbDeviceHandler> handler = NewUsbDeviceHandler(root, device, port.value);
  root.Wait();
  // The relay winds down within one HID read time-out; letting it finish keeps its
  // tasks from running into the process's static destructors on the way out.
  handler->WaitExited(std::chrono::seconds(3));
  log::InfoLine("Child process terminated");
  return 0;
}

}  // namespace

bool ChildRoleRequested(const std::vector<std::string>& args) { return !args.empty() && args[0] == "child"; }

int RunRole(const std::vector<std::string>& args, bool debugFlag) {
  return ChildRoleRequested(args) ? runChild() : runParent(debugFlag);
}

}  // namespace ferry::hidferry
