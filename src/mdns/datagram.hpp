#pragma once
// One UDP datagram as recvmsg gives it, with what the kernel says about it: who sent it,
// the interface it came in on and the address it was sent to (when the socket asks for
// packet information: IP_PKTINFO, IPV6_RECVPKTINFO), and when it arrived (when the socket
// asks for SO_TIMESTAMPNS). The responder, its tests and the flood benchmark all read
// their sockets through it.
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ferry::mdns {

// An IPv4 or IPv6 address; an IPv4 one fills the first 4 bytes.
struct IpAddress {
  int family = AF_UNSPEC;
  std::array<std::uint8_t, 16> bytes{};

  std::size_t Size() const { return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0; }
  // Printable form; empty for no address.
  std::string Text() const;
};

struct Datagram {
  // The datagram's length; with MSG_TRUNC among the flags, its whole length even when it
  // did not fit the buffer.
  std::size_t length = 0;
  bool truncated = false;  // the buffer holds only its start
  sockaddr_storage from{};  // the sender, ready for a reply by sendto
  socklen_t fromLength = 0;
  IpAddress sender;
  std::uint16_t senderPort = 0;
  // From the packet information; 0, no address and false without it.
  unsigned interfaceIndex = 0;
  IpAddress destination;  // the group, or our own unicast address
  bool toGroup = false;
  std::optional<std::chrono::system_clock::time_point> arrival;
};

// One recvmsg into buffer with the given flags; none when it fails (errno says why).
std::optional<Datagram> ReceiveDatagram(int fd, std::span<std::uint8_t> buffer, int flags = 0);

}  // namespace ferry::mdns
