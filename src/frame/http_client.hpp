#pragma once
// A small blocking HTTP/1.1 client for plain-http GETs to the suite's watchdog, so that a
// process talking to a local watchdog needs no HTTP library at all (see curl_loader.hpp
// for why that matters). One request per connection ("Connection: close"); bodies framed
// by Content-Length, chunked transfer coding or the end of the connection. No proxy, no
// TLS: callers hand anything else to libcurl. Every wait ends at the caller's deadline and
// every reply is bounded in size, so a peer that stalls or talks without end costs a
// failed request, never a stuck or swollen process.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace ferry::http {

struct Url {
  std::string scheme;     // lower case
  std::string userinfo;   // before "@", usually empty
  std::string host;       // an IPv6 literal without its brackets
  std::string authority;  // host[:port] as written, for the Host header
  int port = 0;           // the scheme's default when the URL names none
  std::string target;     // path and query, at least "/"; the fragment is dropped
};

// scheme "://" [userinfo "@"] host [":" port] [path] ["?" query] ["#" fragment], with
// http (port 80) or https (port 443). Errors: "unsupported protocol scheme \"x\"",
// "missing protocol scheme", "malformed URL", "missing host", "invalid port".
Result<Url> ParseUrl(std::string_view text);

// Where a Location value points, taken relative to the URL that answered with it.
std::string ResolveReference(const Url& base, std::string_view location);

struct Response {
  long status = 0;
  std::string location;  // the Location header, if any
  std::string body;      // empty for redirects: their bodies are not read
};

// Replies larger than these are refused rather than buffered: the header section (and
// any single line: status, field, chunk size with its extensions, trailer), and all the
// bytes a reply brings, framing included. Watchdog replies are a few hundred bytes.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

// Connecting gets at most this long, within the request's deadline.
inline constexpr std::chrono::milliseconds kConnectTimeout{5000};

using Deadline = std::chrono::steady_clock::time_point;

// One GET of an http URL; redirects are returned, not followed. Errors describe the
// failing step: resolving, connecting, sending, a time-out, or the reply's framing or size.
Result<Response> GetOnce(const Url& url, Deadline deadline);

inline bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace ferry::http
