#include "hidferry/entry.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

#include "core/bounded_queue.hpp"
#include "core/cancel.hpp"
#include "frame/flags.hpp"
#include "frame/log.hpp"
#include "hidferry/debug/board.hpp"

namespace ferry::hidferry {
namespace {

constexpr const char* kVersion = FERRY_VERSION;

// Signals become queue items instead of ending the process. A handler only writes a
// byte to a pipe; a forwarding thread turns it into a non-blocking TryPush, so a
// delivery that finds the queue full is dropped.
class SignalSubscription {
 public:
  explicit SignalSubscription(std::size_t capacity) : queue_(capacity) {
    if (::pipe(pipe_) != 0) log::Fatalf("signal pipe: %s", std::strerror(errno));
    writeEnd() = pipe_[1];
    struct sigaction sa {};
    sa.sa_handler = &onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    forwarder_ = std::thread([this] {
      unsigned char sig;
      while (::read(pipe_[0], &sig, 1) == 1 || errno == EINTR) queue_.TryPush(sig);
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

int runParent(bool debugFlag) {
  CancelToken root = CancelToken::Root();
  // Process title and banner join here.
  log::Info("> Corvane Panelry - Hidferry");
  log::Info("> Version: 1.4.13");
  log::Info("");
  if (debugFlag) {
    debug::SetDebugMode("table");
    // The debug table view joins here, started with the root token.
  } else {
    debug::SetDebugMode("log");
  }
  debug::debugTag("MAIN", "init");
  // Deliberately leaked: the forwarder thread outlives this function by design.
  auto* signals = new SignalSubscription(2);
  debug::debugTag("MAIN", "new usb scanner");
  // The USB scanner joins here: created with the root token ...
  debug::debugTag("MAIN", "usb scanner start");
  // ... and started in a task of its own.
  int sig = signals->Next();
  debug::debugLine("Received '%s' signal, shutting down\n", signalName(sig));
  debug::debugTag("MAIN", "TERM signal received");
  root.Cancel();
  // Stopping every device's child handle joins here.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return 0;
}

int runChild() {
  log::Info("Child process started\n");
  static constexpr char kStarted[] = "Child process started\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, kStarted, sizeof kStarted - 1);
  const char* path = std::getenv("DEVICE_PATH");
  if (path == nullptr || *path == '\0') log::Fatal("no device path provided");
  const char* portText = std::getenv("PORT");
  if (portText == nullptr || *portText == '\0') log::Fatal("no port provided");
  PortParse port = ParsePort(portText);
  if (!port.error.empty())
    log::Fatalf("invalid port value: %lld %s", static_cast<long long>(port.value), port.error.c_str());
  const char* mode = std::getenv("DEBUG_MODE");
  debug::SetDebugMode(mode ? mode : "");
  auto* signals = new SignalSubscription(1);
  CancelToken root = CancelToken::Root();
  std::thread([signals, root] {
    signals->Next();
    root.Cancel();
  }).detach();
  // The device handler joins here, with the root token, a device record holding only
  // the path, and the port.
  root.Wait();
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
  // 1. The catalogue is decoded before anything else (joins with the catalogue).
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
  // 5. Process title "panelry-hidferry" joins here.
  // 6. Start-up lines.
  log::Info("hidferry - Corvane Panelry\n");
  log::Infof("Version: %s\n", kVersion);
  // 7. Error reporting joins here, followed by "Sentry initialized\n".
  // 8-10. Discovery client: created with the watchdog address, waited for, then
  //       "Connected to discovery".
  // 11. From here every normal way out flushes pending error reports (at most 2 s).
  bool child = !args.empty() && args[0] == "child";
  int status = child ? runChild() : runParent(debugFlag);
  return status;
}

}  // namespace ferry::hidferry
