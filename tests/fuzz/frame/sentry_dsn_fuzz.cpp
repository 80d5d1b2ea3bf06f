// Error-report address and envelope. Input fields are separated by NUL: DSN, error type,
// message, user id, tag name, tag value, environment. A DSN that parses names a usable
// upload address and an auth header that cannot split the request; the envelope built
// for any texts is three lines, each valid JSON, and its length item counts the event.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/http_client.hpp"
#include "frame/sentry_client.hpp"
#include "frame/version.hpp"

using namespace ferry;

namespace {

std::vector<std::string_view> fields(std::string_view s, std::size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    std::size_t cut = s.find('\0');
    if (cut == std::string_view::npos) break;
    out.push_back(s.substr(0, cut));
    s.remove_prefix(cut + 1);
  }
  out.push_back(s);
  out.resize(n);
  return out;
}

void checkDsn(std::string_view text) {
  auto dsn = sentry::ParseDsn(text);
  if (!dsn) {
    // The key is secret: an error must never quote it.
    std::size_t from = text.find("://"), at = text.rfind('@');
    if (from != std::string_view::npos && at != std::string_view::npos && at > from + 3) {
      std::string_view key = text.substr(from + 3, at - from - 3);
      if (key.size() >= 6 && dsn.error().find(key) != std::string::npos) std::abort();
    }
    return;
  }
  const sentry::Dsn& d = dsn.value();
  if (d.scheme != "http" && d.scheme != "https") std::abort();
  if (d.publicKey.empty() || d.host.empty() || d.projectId.empty()) std::abort();
  for (char c : d.projectId)
    if (c < '0' || c > '9') std::abort();
  if (d.port < 0 || d.port > 65535) std::abort();
  if (!d.pathPrefix.empty() && d.pathPrefix[0] != '/') std::abort();
  std::string auth = d.AuthHeader();
  if (auth.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) std::abort();
  if (auth.find("sentry_key=" + d.publicKey) == std::string::npos) std::abort();

  // The upload goes to the address the DSN names, read back the way the client reads URLs.
  auto url = http::ParseUrl(d.EnvelopeUrl());
  if (!url) std::abort();
  if (url->scheme != d.scheme || !url->userinfo.empty()) std::abort();
  if (url->port != (d.port != 0 ? d.port : d.scheme == "https" ? 443 : 80)) std::abort();
  std::string host = d.host.front() == '[' ? d.host.substr(1, d.host.size() - 2) : d.host;
  if (url->host != host) std::abort();
  if (url->target != d.pathPrefix + "/api/" + d.projectId + "/envelope/") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto f = fields(std::string_view(reinterpret_cast<const char*>(data), size), 7);
  checkDsn(f[0]);

  sentry::ClientOptions options;
  options.release = std::string(kVersion) + "+fuzz";
  options.environment = std::string(f[6]);
  auto client = sentry::Client::New(options).value();  // no DSN: disabled, never sends
  client->SetScope(sentry::Scope{std::string(f[3]), {{std::string(f[4]), std::string(f[5])}}});
  const std::string id = "0123456789abcdef0123456789abcdef";
  std::string event = client->BuildEvent(id, f[1], f[2]);
  std::string envelope = sentry::Client::BuildEnvelope(id, event);

  std::vector<std::string_view> lines;
  std::string_view rest = envelope;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) std::abort();  // every item ends with a line feed
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  if (lines.size() != 3 || lines[2] != event) std::abort();
  auto header = nlohmann::json::parse(lines[0], nullptr, false);
  auto item = nlohmann::json::parse(lines[1], nullptr, false);
  auto body = nlohmann::json::parse(lines[2], nullptr, false);
  if (header.is_discarded() || item.is_discarded() || body.is_discarded()) std::abort();
  if (header["event_id"] != id || item["type"] != "event" || item["length"] != event.size()) std::abort();
  const auto& value = body["exception"]["values"][0];
  if (!value["type"].is_string() || !value["value"].is_string()) std::abort();
  // Valid UTF-8 survives unchanged; anything else is at least still text.
  try {
    if (nlohmann::json(std::string(f[2])).dump() != nlohmann::json(value["value"].get<std::string>()).dump()) std::abort();
  } catch (const nlohmann::json::type_error&) {
    // invalid UTF-8 in the message: replaced, checked by the parse above
  }
  if (!f[3].empty() && !body.contains("user")) std::abort();
  if (f[6].empty() == body.contains("environment")) std::abort();
  return 0;
}
