#include "hidferry/entry.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <thread>
#include <vector>

#include "core/bounded_queue.hpp"
#include "core/cancel.hpp"
#include "discovery/client.hpp"
#include "catalogue/catalogue.hpp"
#include "frame/banner.hpp"
#include "frame/flags.hpp"
#include "frame/log.hpp"
#include "frame/proctitle.hpp"
#include "frame/sentry.hpp"
#include "frame/version.hpp"
#include "hidferry/debug/board.hpp"
#include "hidferry/debug/table_view.hpp"
#include "hidferry/relay/usb_device_handler.hpp"
#include "hidferry/supervisor/spawner.hpp"
#include "hidferry/supervisor/usb_scanner.hpp"

namespace ferry::hidferry {
namespace {

// Signals become queue items instead of ending the process. A handler only writes a
// byte to a pipe; a forwarding thread turns it into a non-blocking TryPush, so a
// delivery that finds the queue full is dropped.
class SignalSubscription {
 public:
  explicit SignalSubscription(std::size_t capacity) : queue_(capacity) {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) log::Fatalf("signal pipe: %s", std::strerror(errno));
    // A handler must never block: a delivery that finds the pipe full is dropped.
    ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
    writeEnd() = pipe_[1];
    struct sigaction sa {};
    sa.sa_handler = &onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    forwarder_ = std::thread([this] {
      // The handler writes to the pipe this thread reads; it must run on some other
      // thread, or a handler deferred until this read returns would wait for itself.
      sigset_t mask;
      sigemptyset(&mask);
      sigaddset(&mask, SIGINT);
      sigaddset(&mask, SIGTERM);
      ::pthread_sigmask(SIG_BLOCK, &mask, nullptr);
      while (true) {
        unsigned char sig;
        ssize_t n = ::read(pipe_[0], &sig, 1);
        if (n == 1) queue_.TryPush(sig);
        else if (n < 0 && errno == EINTR) continue;
        else return;
      }
    });
    forwarder_.detach();  // lives as long as the process; the subscription stays in force
  }
  // Waits for the first signal; returns its number.
  int Next() {
    unsigned char sig = 0;
    queue_.Pop(sig, CancelToken::Root());
    return sig;
  }

 private:
  static int& writeEnd() {
    static int fd = -1;
    return fd;
  }
  static void onSignal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(writeEnd(), &b, 1);
    errno = saved;
  }
  int pipe_[2]{-1, -1};
  BoundedQueue<unsigned char> queue_;
  std::thread forwarder_;
};

const char* signalName(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

// Each device costs the supervisor descriptors (its child's watch) and listing the bus
// takes a few more; a low soft limit (1024 or less is common) would cap the devices served
// far below what the system allows.
void raiseDescriptorLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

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
  debug::debugLine("Received '%s' signal, shutting down\n", signalName(sig));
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

PortParse ParsePort(const std::string& text) {
  // Same texts as the strconv errors the suite's other programs print.
  auto syntax = [&] { return PortParse{0, "strconv.ParseInt: parsing \"" + text + "\": invalid syntax"}; };
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return syntax();
  unsigned long long magnitude = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return syntax();
    if (!overflow) {
      if (magnitude > (std::numeric_limits<unsigned long long>::max() - (c - '0')) / 10) overflow = true;
      else magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    }
  }
  const unsigned long long limit = negative ? 1ULL << 63 : (1ULL << 63) - 1;
  if (overflow || magnitude > limit) {
    return PortParse{negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max(),
                     "strconv.ParseInt: parsing \"" + text + "\": value out of range"};
  }
  std::int64_t v = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return PortParse{v, ""};
}

int Main(int argc, char** argv) {
  // First of all: a child whose supervisor dies from here on is interrupted like any
  // stopped child; one whose supervisor has died already has nothing to serve.
  if (argc > 1 && std::string_view(argv[1]) == "child" && !ArmParentDeath(argv[0])) return 0;
  raiseDescriptorLimit();
  // 1. The catalogue is decoded before anything else; without it no device can be
  //    recognised, so a broken one ends the process here.
  if (Status loaded = catalogue::Load(); !loaded) {
    log::Stderr(loaded.error() + "\n");
    return 2;
  }
  // 2. Flags.
  std::string watchdog;
  bool debugFlag = false;
  FlagSet flags(argc > 0 ? argv[0] : "hidferry");
  flags.String("watchdog", &watchdog, "", "Watchdog address");
  flags.Bool("debug", &debugFlag, false, "Enable the debug table mode for tasks");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  flags.ParseOrExit(args);
  // 3. Watchdog address: the flag wins and is handed on through the environment.
  const char* env = std::getenv("WATCHDOG_ADDRESS");
  if (watchdog.empty() && (env == nullptr || *env == '\0'))
    log::Fatal("Watchdog address unknown, use --watchdog parameter to define watchdog url");
  if (!watchdog.empty()) ::setenv("WATCHDOG_ADDRESS", watchdog.c_str(), 1);
  else watchdog = env;
  // 4. Logging.
  log::Setup("hidferry", true);
  // 5. Process title; a child keeps it, the supervisor replaces it. A failure is harmless.
  SetProcTitle("panelry-hidferry");
  // 6. Start-up lines.
  log::Info("hidferry - Corvane Panelry\n");
  log::Infof("Version: %s\n", kVersion);
  // 7. Error reporting.
  sentry::SentryInit("hidferry");
  log::Info("Sentry initialized\n");
  // 8. Discovery client, kept for the process (the child's publisher sends through it).
  //    A failed look-up is captured for error reporting, then ends the process.
  Result<std::shared_ptr<discovery::DiscoveryClient>> client = discovery::NewDiscoveryClient(watchdog);
  if (!client) {
    sentry::CaptureError(client.error());
    // Log-fatal skips every clean-up, so without this bounded wait the report just
    // queued would die with the process instead of reaching the service.
    sentry::Flush(sentry::kExitFlushLimit);
    log::Fatal(client.error());
  }
  discovery::SetDiscoveryClient(client.value());
  // 9. No time limit: without a reachable discovery service no role runs.
  client.value()->WaitForConnection();
  // 10.
  log::InfoLine("Connected to discovery");
  // 11. From here every normal way out flushes pending error reports (at most 2 s).
  bool child = !args.empty() && args[0] == "child";
  int status = 0;
  try {
    status = child ? runChild() : runParent(debugFlag);
  } catch (...) {
    sentry::Flush(sentry::kExitFlushLimit);
    throw;
  }
  sentry::Flush(sentry::kExitFlushLimit);
  return status;
}

}  // namespace ferry::hidferry
