#include "mdns/interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/failure.hpp"

namespace ferry::mdns {
namespace {

std::uint8_t prefixLength(const sockaddr_in6* mask) {
  if (mask == nullptr) return 128;
  std::uint8_t n = 0;
  for (std::uint8_t b : mask->sin6_addr.s6_addr) {
    for (int bit = 7; bit >= 0 && (b >> bit & 1); --bit) ++n;
    if (b != 0xFF) break;
  }
  return n;
}

}  // namespace

Result<std::vector<Interface>> MulticastInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Error{"listing interfaces: " + ErrnoText(errno)};
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);

  std::vector<Interface> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    const unsigned flags = a->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK)) continue;
    const unsigned index = if_nametoindex(a->ifa_name);
    if (index == 0) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const Interface& i) { return i.index == index; });
    if (it == out.end()) {
      out.push_back(Interface{index, a->ifa_name, {}, {}, {}});
      it = out.end() - 1;
    }
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      std::array<std::uint8_t, 4> addr{}, mask{255, 255, 255, 255};
      std::memcpy(addr.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      if (a->ifa_netmask != nullptr) {
        std::memcpy(mask.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr, 4);
      }
      it->addresses.v4.push_back(addr);
      it->v4Masks.push_back(mask);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      std::array<std::uint8_t, 16> addr{};
      std::memcpy(addr.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      it->addresses.v6.push_back(addr);
      it->v6PrefixLengths.push_back(prefixLength(reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask)));
    }
  }
  return out;
}

bool OnLink(const Interface& in, const std::array<std::uint8_t, 4>& peer) {
  if (peer[0] == 169 && peer[1] == 254) return true;  // IPv4 link-local: on whichever link it arrives
  for (std::size_t i = 0; i < in.addresses.v4.size(); ++i) {
    bool same = true;
    for (int b = 0; b < 4; ++b) same &= (in.addresses.v4[i][b] & in.v4Masks[i][b]) == (peer[b] & in.v4Masks[i][b]);
    if (same) return true;
  }
  return false;
}

bool OnLink(const Interface& in, const std::array<std::uint8_t, 16>& peer) {
  if (peer[0] == 0xFE && (peer[1] & 0xC0) == 0x80) return true;  // fe80::/10
  for (std::size_t i = 0; i < in.addresses.v6.size(); ++i) {
    const auto& mine = in.addresses.v6[i];
    const unsigned bits = in.v6PrefixLengths[i];
    bool same = true;
    for (unsigned b = 0; b < bits && same; ++b) {
      const unsigned byte = b / 8, shift = 7 - b % 8;
      same = ((mine[byte] >> shift) & 1) == ((peer[byte] >> shift) & 1);
    }
    if (same) return true;
  }
  return false;
}

}  // namespace ferry::mdns
