#include "hidferry/relay/tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/failure.hpp"

namespace ferry::hidferry {
namespace {

// "bind: address already in use": the system's text, in lower case like the rest.
std::string sysError(const char* op) {
  const int err = errno;  // before anything else can touch it
  return std::string(op) + ": " + ErrnoText(err, FirstLetter::Lower);
}

}  // namespace

Status CheckPort(std::int64_t port) {
  if (port < 0 || port > 65535) return Error{"listen tcp4: address " + std::to_string(port) + ": invalid port"};
  return Ok{};
}

Result<Fd> OpenListener(std::int64_t port) {
  const std::string addr = ":" + std::to_string(port);
  // Checked before any conversion: a 64-bit port must never wrap onto another one.
  if (Status valid = CheckPort(port); !valid) return Error{valid.error()};
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error{"listen tcp4 " + addr + ": " + sysError("socket")};
  constexpr int kOn = 1;
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &kOn, sizeof kOn) != 0)
    return Error{"listen tcp4 " + addr + ": " + sysError("setsockopt")};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return Error{"listen tcp4 " + addr + ": " + sysError("bind")};
  if (::listen(fd.Get(), SOMAXCONN) != 0) return Error{"listen tcp4 " + addr + ": " + sysError("listen")};
  return fd;
}

Result<Fd> AcceptClient(const Fd& listener, std::string& clientAddress) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int c;
  do c = ::accept4(listener.Get(), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  while (c < 0 && errno == EINTR);
  if (c < 0) return Error{sysError("accept")};
  Fd fd(c);
  constexpr int kOn = 1, kKeepIdleSeconds = 15, kKeepIntervalSeconds = 15, kKeepProbes = 9;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &kOn, sizeof kOn);
  ::setsockopt(c, SOL_SOCKET, SO_KEEPALIVE, &kOn, sizeof kOn);
  ::setsockopt(c, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSeconds, sizeof kKeepIdleSeconds);
  ::setsockopt(c, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSeconds, sizeof kKeepIntervalSeconds);
  ::setsockopt(c, IPPROTO_TCP, TCP_KEEPCNT, &kKeepProbes, sizeof kKeepProbes);
  char host[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &sa.sin_addr, host, sizeof host);
  clientAddress = std::string(host) + ":" + std::to_string(ntohs(sa.sin_port));
  return fd;
}

}  // namespace ferry::hidferry
