#include "mdns/datagram.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace ferry::mdns {

std::string IpAddress::Text() const {
  if (Size() == 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  return inet_ntop(family, bytes.data(), text, sizeof text);
}

std::optional<Datagram> ReceiveDatagram(int fd, std::span<std::uint8_t> buffer, int flags) {
  Datagram d;
  alignas(cmsghdr) char control[256];
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_name = &d.from;
  msg.msg_namelen = sizeof d.from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, flags);
  if (n < 0) return std::nullopt;
  d.length = static_cast<std::size_t>(n);
  d.truncated = d.length > buffer.size() || (msg.msg_flags & MSG_TRUNC) != 0;
  d.fromLength = msg.msg_namelen;

  if (d.from.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&d.from);
    d.sender.family = AF_INET;
    std::memcpy(d.sender.bytes.data(), &a->sin_addr, 4);
    d.senderPort = ntohs(a->sin_port);
  } else if (d.from.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&d.from);
    d.sender.family = AF_INET6;
    std::memcpy(d.sender.bytes.data(), &a->sin6_addr, 16);
    d.senderPort = ntohs(a->sin6_port);
  }

  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      d.interfaceIndex = static_cast<unsigned>(info.ipi_ifindex);
      d.destination.family = AF_INET;
      std::memcpy(d.destination.bytes.data(), &info.ipi_addr, 4);
      d.toGroup = IN_MULTICAST(ntohl(info.ipi_addr.s_addr));
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      d.interfaceIndex = info.ipi6_ifindex;
      d.destination.family = AF_INET6;
      std::memcpy(d.destination.bytes.data(), &info.ipi6_addr, 16);
      d.toGroup = IN6_IS_ADDR_MULTICAST(&info.ipi6_addr);
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec arrived;
      std::memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
      d.arrival = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(arrived.tv_sec) + std::chrono::nanoseconds(arrived.tv_nsec)));
    }
  }
  return d;
}

}  // namespace ferry::mdns
