#pragma once
// The -addr value: "host:port", "[v6host]:port" or ":port" (every interface).
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace ferry::feedferry {

struct ListenAddress {
  std::string host;  // empty: every interface
  std::uint16_t port = 0;
};

// The address, or the text of why it cannot be listened on.
std::variant<ListenAddress, std::string> ParseListenAddress(std::string_view addr);

}  // namespace ferry::feedferry
