#pragma once
// A relay child under test: the real hidferry binary in the child role, its device
// simulated, run inside a network namespace next to the suite stand-in; and a plain TCP
// client that speaks the relay's packet protocol.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/tcp.hpp"
#include "fakehid/fakehid_control.hpp"
#include "netns/netns.hpp"
#include "standin.hpp"
#include "subprocess.hpp"

namespace ferry::test {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Whether something listens on the port, judged without connecting (a connection
// would be a client of the relay).
bool IsListening(int port);
bool WaitListening(int port, std::chrono::milliseconds timeout, bool listening = true);

Bytes Frame(std::uint8_t command, const Bytes& payload);

class Client {
 public:
  // One attempt; nullopt when refused.
  static std::optional<Client> Connect(int port);
  // Tries again every poll until the relay accepts or the timeout has passed.
  static std::optional<Client> ConnectWithin(int port, std::chrono::milliseconds timeout,
                                             std::chrono::milliseconds poll = 10ms);
  Client(Client&& o) noexcept;
  ~Client();
  void Send(const Bytes& bytes);
  void SendSlowly(const Bytes& bytes);  // byte by byte, each in a segment of its own
  // Exactly n bytes, or nullopt when they do not arrive in time or the stream ends.
  std::optional<Bytes> Read(std::size_t n, std::chrono::milliseconds timeout = 3s);
  // The next packet: header and payload.
  std::optional<Bytes> ReadPacket(std::chrono::milliseconds timeout = 3s);
  // True when the relay closes the connection within the time (bytes before are dropped).
  bool ClosedWithin(std::chrono::milliseconds timeout);
  // True when nothing arrives for the whole time and the connection stays open.
  bool QuietFor(std::chrono::milliseconds d);
  void Close();
  int fd() const { return fd_; }

 private:
  explicit Client(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// How the supervisor starts a relay child: build/bin/hidferry "child" with DEVICE_PATH,
// PORT, DEBUG_MODE and WATCHDOG_ADDRESS; with hid, on the simulated hidapi. Run it inside
// a network namespace (Subprocess::Options::netns or a NetnsScope): it sends multicast.
Subprocess::Options RelayChildOptions(const std::string& watchdogAddress, const std::string& devicePath,
                                      std::int64_t port, const std::string& debugMode = "log");
Subprocess::Options RelayChildOptions(const fakehid::FakeHid& hid, const std::string& watchdogAddress,
                                      const std::string& devicePath, std::int64_t port,
                                      const std::string& debugMode = "log");

class RelayChild {
 public:
  // extraEnv is added last; an LD_PRELOAD in it is loaded after the simulated hidapi.
  RelayChild(const fakehid::FakeHid& hid, const SuiteStandin& standin, const std::string& devicePath,
             std::int64_t port, const std::string& debugMode = "log",
             const std::map<std::string, std::string>& extraEnv = {}, bool stallOutput = false);
  Subprocess& process() { return *proc_; }
  // The debug line appeared in the child's log (message text without its line feed).
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 5s);
  std::string Log() { return proc_->Stdout(); }

 private:
  std::unique_ptr<Subprocess> proc_;
};

}  // namespace ferry::test
