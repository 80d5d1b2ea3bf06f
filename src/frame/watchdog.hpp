#pragma once
// The link to the suite's watchdog: the form of its address, and the port look-up of
// another process of the suite.
//
// The address is an absolute URL: scheme "://" host [":" port] [path]. Request URLs are
// the address text with a path appended unchanged, so the address carries no trailing
// slash. A missing, empty or "0" port means 8089 for http and 8090 for https.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace ferry {

struct WatchdogAddressComponents {
  std::string scheme;  // lower case
  std::string host;    // without port; an IPv6 literal without its brackets
  std::int64_t port = 0;
};

// Takes the address apart. An unusable address ends the process (log-fatal) with
// "Error parsing watchdog address: %v", "Error: invalid watchdog address" or
// "Error parsing port %s: %v"; on success logs the components.
WatchdogAddressComponents GetWatchdogAddressComponents(std::string_view address);

// The same without ending the process or logging: the error is the text the process
// would end with.
Result<WatchdogAddressComponents> ParseWatchdogAddress(std::string_view address);

struct DiscoveryAddress {
  std::string host;  // the watchdog's host
  std::int64_t port = -1;
};

// GET address + "/process/" + processName + "/ports" and the first listed port, at the
// watchdog's own host. Errors: the transport error, "Error: received status code %d",
// the decoder's error, "Error: no ports found".
Result<DiscoveryAddress> GetDiscoveryAddress(std::string_view watchdogAddress, std::string_view processName);

}  // namespace ferry
