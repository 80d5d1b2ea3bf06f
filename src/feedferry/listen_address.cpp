#include "feedferry/listen_address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ferry::feedferry {
namespace {

std::string addressError(std::string_view addr, std::string_view why) {
  return "listen tcp: address " + std::string(addr) + ": " + std::string(why);
}

}  // namespace

std::variant<ListenAddress, std::string> ParseListenAddress(std::string_view addr) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return addressError(addr, "missing port in address");
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return addressError(addr, "missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return addressError(addr, host.find(':') != std::string_view::npos ? "too many colons in address"
                                                                       : "unexpected '[' in address");
  }
  ListenAddress out{std::string(host), 0};
  if (port.empty()) return out;
  if (port.find_first_not_of("0123456789") == std::string_view::npos) {
    unsigned long value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 65535) return addressError(addr, "invalid port");
    }
    out.port = static_cast<std::uint16_t>(value);
    return out;
  }
  // A service name such as "http".
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string service(port);
  if (::getaddrinfo(nullptr, service.c_str(), &hints, &found) != 0 || !found)
    return "listen tcp: lookup tcp/" + service + ": unknown port";
  out.port = ntohs(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_port);
  ::freeaddrinfo(found);
  return out;
}

}  // namespace ferry::feedferry
