#pragma once
// The network interfaces a responder can serve: up, multicast-capable, not loopback.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "mdns/service.hpp"

namespace ferry::mdns {

struct Interface {
  unsigned index = 0;
  std::string name;
  HostAddresses addresses;
  std::vector<std::array<std::uint8_t, 4>> v4Masks;   // one per v4 address
  std::vector<std::uint8_t> v6PrefixLengths;          // one per v6 address
};

// Every up, multicast-capable, non-loopback interface, with or without addresses.
Result<std::vector<Interface>> MulticastInterfaces();

// Whether a peer's address lies on the interface's link: one of its subnets, or a
// link-local address (169.254/16, fe80::/10). Packets from anywhere else are not answered.
bool OnLink(const Interface& in, const std::array<std::uint8_t, 4>& v4);
bool OnLink(const Interface& in, const std::array<std::uint8_t, 16>& v6);

}  // namespace ferry::mdns
