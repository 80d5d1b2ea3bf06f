// The texts a process takes from its command line and environment: the watchdog address,
// the listen address, the URLs of the built-in HTTP client, and flags. The first byte
// picks the parser, the rest is the text (for flags: arguments separated by NUL). What
// parses must make sense and read the same when written back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "feedferry/listen_address.hpp"
#include "frame/flags.hpp"
#include "frame/http_client.hpp"
#include "frame/watchdog.hpp"

using namespace ferry;

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

void watchdogAddress(std::string_view text) {
  auto c = ParseWatchdogAddress(text);
  if (!c) {
    if (!startsWith(c.error(), "Error parsing watchdog address: ") && c.error() != "Error: invalid watchdog address" &&
        !startsWith(c.error(), "Error parsing port "))
      std::abort();
    return;
  }
  if (c->port < 0) std::abort();
  for (char ch : c->scheme)
    if (ch >= 'A' && ch <= 'Z') std::abort();
}

void listenAddress(std::string_view text) {
  auto parsed = feedferry::ParseListenAddress(text);
  if (std::holds_alternative<std::string>(parsed)) {
    if (std::get<std::string>(parsed).empty()) std::abort();
    return;
  }
  const auto& a = std::get<feedferry::ListenAddress>(parsed);
  std::string again = (a.host.find_first_of(":[]") != std::string::npos ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port);
  auto back = feedferry::ParseListenAddress(again);
  auto* b = std::get_if<feedferry::ListenAddress>(&back);
  if (b == nullptr || b->host != a.host || b->port != a.port) std::abort();
}

void url(std::string_view text) {
  auto u = http::ParseUrl(text);
  if (!u) return;
  if (u->scheme != "http" && u->scheme != "https") std::abort();
  if (u->port < 1 || u->port > 65535 || u->host.empty()) std::abort();
  if (u->target.empty() || u->target[0] != '/' || u->target.find('#') != std::string::npos) std::abort();
  std::string written = u->scheme + "://" + (u->userinfo.empty() ? "" : u->userinfo + "@") + u->authority + u->target;
  auto v = http::ParseUrl(written);
  if (!v || v->host != u->host || v->port != u->port || v->target != u->target || v->userinfo != u->userinfo)
    std::abort();
  // A redirect never leaves the http(s) schemes silently: whatever it resolves to is
  // parsed again before use, so it only has to be text.
  (void)http::ResolveReference(u.value(), text.substr(text.size() / 2));
}

void flags(std::string_view text) {
  std::vector<std::string> args;
  while (true) {
    std::size_t cut = text.find('\0');
    args.emplace_back(text.substr(0, cut));
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  std::string watchdog, addr;
  bool debug = false;
  FlagSet set("prog");
  set.String("watchdog", &watchdog, "", "watchdog address");
  set.String("addr", &addr, ":8080", "http service address");
  set.Bool("debug", &debug, false, "debug table");
  FlagSet::Result r = set.Parse(args);
  if (set.Usage().rfind("Usage of prog:\n", 0) != 0) std::abort();
  if (r == FlagSet::Result::Error && set.Message().empty()) std::abort();
  if (r != FlagSet::Result::Ok) return;
  const auto& rest = set.Args();
  if (rest.size() > args.size() || !std::equal(rest.begin(), rest.end(), args.end() - rest.size())) std::abort();

  // The values written back in the long form parse to the same values and arguments.
  std::vector<std::string> canonical = {"--watchdog=" + watchdog, "-addr", addr,
                                        std::string("-debug=") + (debug ? "true" : "false"), "--"};
  canonical.insert(canonical.end(), rest.begin(), rest.end());
  std::string w2, a2;
  bool d2 = !debug;
  FlagSet again("prog");
  again.String("watchdog", &w2, "", "");
  again.String("addr", &a2, ":8080", "");
  again.Bool("debug", &d2, false, "");
  if (again.Parse(canonical) != FlagSet::Result::Ok || w2 != watchdog || a2 != addr || d2 != debug ||
      again.Args() != rest)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: watchdogAddress(text); break;
    case 1: listenAddress(text); break;
    case 2: url(text); break;
    case 3: flags(text); break;
  }
  return 0;
}
