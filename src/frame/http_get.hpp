#pragma once
#include <chrono>
#include <string>

#include "core/result.hpp"

namespace ferry {

// One plain HTTP GET as the suite expects it: no headers of our own, redirects followed
// (at most 10), http and https only. Plain http is served by the built-in client; https,
// a proxy from the environment (for a host other than loopback) and URLs with credentials
// go through libcurl, loaded on first such request. Both are held to the same bounds: a
// few seconds to connect, kRequestTimeout for the whole request with its redirects, and
// http::kMaxReplyBytes for everything the replies bring. Errors start with "Get \"URL\": ".
inline constexpr std::chrono::milliseconds kRequestTimeout{15000};
struct HttpReply {
  long status = 0;
  std::string body;
};
Result<HttpReply> HttpGet(const std::string& url);

}  // namespace ferry
