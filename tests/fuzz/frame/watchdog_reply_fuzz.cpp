// What a watchdog may answer, served from loopback to the real requests: the first byte
// picks the request (port look-up, machine identity, or one bare GET of the built-in
// client), the rest is the whole reply, status line to body. Redirects are followed the
// way the programs follow them, back to the same peer.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "frame/http_client.hpp"
#include "frame/log.hpp"
#include "frame/sentry.hpp"
#include "frame/watchdog.hpp"
#include "support/loopback_peer.hpp"

using namespace ferry;

namespace {

fuzz::LoopbackPeer& peer() {
  static fuzz::LoopbackPeer* p = [] {
    log::Setup("fuzz");
    log::SetOutputFdForTest(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    // Requests that would leave loopback go to a proxy that is not there.
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"})
      ::setenv(name, "http://127.0.0.1:1", 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    return new fuzz::LoopbackPeer();
  }();
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fuzz::LoopbackPeer& p = peer();
  std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
  p.SetReply(reply);
  const std::string address = "http://127.0.0.1:" + std::to_string(p.Port());

  switch (data[0] % 3) {
    case 0: {
      auto found = GetDiscoveryAddress(address, "discovery");
      if (found && found->host != "127.0.0.1") std::abort();
      if (!found && found.error().empty()) std::abort();
      break;
    }
    case 1: {
      auto id = sentry::FetchIdentity(address);
      if (id && id->machineId.size() > 32) std::abort();
      if (!id && id.error().empty()) std::abort();
      break;
    }
    case 2: {
      auto url = http::ParseUrl(address + "/machine-id");
      auto r = http::GetOnce(url.value(), std::chrono::steady_clock::now() + std::chrono::seconds(5));
      if (!r) break;
      if (r->status < 100 || r->status > 999) std::abort();
      // Nothing is made up: the body comes from the reply and is never larger.
      if (r->body.size() > reply.size()) std::abort();
      if (http::IsRedirect(r->status) && !r->location.empty() && !r->body.empty()) std::abort();
      break;
    }
  }
  return 0;
}
