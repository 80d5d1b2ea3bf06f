#include "relay_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "common/proc.hpp"
#include "common/wait.hpp"

namespace ferry::test {

bool IsListening(int port) { return TcpTableListens("/proc/thread-self/net/tcp", port); }

bool WaitListening(int port, std::chrono::milliseconds timeout, bool listening) {
  return WaitUntil([&] { return IsListening(port) == listening; }, timeout);
}

Bytes Frame(std::uint8_t command, const Bytes& payload) {
  Bytes p{command, static_cast<std::uint8_t>(payload.size() & 0xFF), static_cast<std::uint8_t>(payload.size() >> 8)};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

std::optional<Client> Client::Connect(int port) {
  const int fd = DialLoopback(port);
  if (fd < 0) return std::nullopt;
  return Client(fd);
}

std::optional<Client> Client::ConnectWithin(int port, std::chrono::milliseconds timeout,
                                            std::chrono::milliseconds poll) {
  std::optional<Client> c;
  WaitUntil(
      [&] {
        auto attempt = Connect(port);
        if (attempt) c.emplace(std::move(*attempt));
        return c.has_value();
      },
      timeout, poll);
  return c;
}

Client::Client(Client&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
Client::~Client() { Close(); }

void Client::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Client::Send(const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void Client::SendSlowly(const Bytes& bytes) {
  for (std::uint8_t b : bytes) {
    Send(Bytes{b});
    std::this_thread::sleep_for(2ms);
  }
}

std::optional<Bytes> Client::Read(std::size_t n, std::chrono::milliseconds timeout) {
  Bytes out(n);
  std::size_t got = 0;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (got < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::optional<Bytes> Client::ReadPacket(std::chrono::milliseconds timeout) {
  auto header = Read(3, timeout);
  if (!header) return std::nullopt;
  std::size_t len = (*header)[1] | (*header)[2] << 8;
  auto payload = Read(len, timeout);
  if (!payload) return std::nullopt;
  header->insert(header->end(), payload->begin(), payload->end());
  return header;
}

bool Client::ClosedWithin(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  std::uint8_t buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
  }
}

bool Client::QuietFor(std::chrono::milliseconds d) {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
}

Subprocess::Options RelayChildOptions(const std::string& watchdogAddress, const std::string& devicePath,
                                      std::int64_t port, const std::string& debugMode) {
  Subprocess::Options o;
  o.argv = {FERRY_BIN_DIR "/hidferry", "child"};
  o.env = {{"DEVICE_PATH", devicePath},
           {"PORT", std::to_string(port)},
           {"DEBUG_MODE", debugMode},
           {"WATCHDOG_ADDRESS", watchdogAddress}};
  return o;
}

Subprocess::Options RelayChildOptions(const fakehid::FakeHid& hid, const std::string& watchdogAddress,
                                      const std::string& devicePath, std::int64_t port,
                                      const std::string& debugMode) {
  Subprocess::Options o = RelayChildOptions(watchdogAddress, devicePath, port, debugMode);
  for (const std::string& kv : hid.Env()) {
    auto eq = kv.find('=');
    o.env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return o;
}

RelayChild::RelayChild(const fakehid::FakeHid& hid, const SuiteStandin& standin, const std::string& devicePath,
                       std::int64_t port, const std::string& debugMode,
                       const std::map<std::string, std::string>& extraEnv, bool stallOutput) {
  Subprocess::Options o = RelayChildOptions(hid, standin.WatchdogAddress(), devicePath, port, debugMode);
  o.stallOutput = stallOutput;
  for (const auto& [name, value] : extraEnv) {
    std::string& slot = o.env[name];
    slot = name == "LD_PRELOAD" && !slot.empty() ? slot + " " + value : value;
  }
  proc_ = std::make_unique<Subprocess>(std::move(o));
}

bool RelayChild::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) {
  return proc_->WaitForStdout(text, timeout);
}

}  // namespace ferry::test
