#include "frame/watchdog.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <nlohmann/json.hpp>

#include "frame/http_get.hpp"
#include "frame/log.hpp"

namespace ferry {
namespace {

// The parts of an absolute URL that the watchdog address needs. The rules are those of
// the URL parser the suite's other programs use, so that every program reads the same
// address the same way: a scheme is letters first, then letters, digits, "+", "-" or
// "."; without "//" after it there is no host; any run of digits is a port.
struct UrlParts {
  std::string scheme;
  std::string hostname;
  std::string port;  // digits only, possibly empty
};

Result<UrlParts> parseUrl(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Error{"parse \"" + std::string(text) + "\": " + std::string(why)};
  };
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  std::string_view rest = text.substr(0, text.find('#'));

  UrlParts parts;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      parts.scheme = std::string(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    break;
  }
  for (char& c : parts.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  rest = rest.substr(0, rest.find('?'));

  if (rest.empty() || rest[0] != '/') {
    if (parts.scheme.empty() && rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return fail("first path segment in URL cannot contain colon");
    return parts;  // no authority: no host and no port
  }
  if (rest.substr(0, 2) != "//" || (parts.scheme.empty() && rest.substr(0, 3) == "///")) return parts;

  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  auto validPort = [](std::string_view colonPort) {
    if (colonPort.empty()) return true;
    if (colonPort[0] != ':') return false;
    for (char c : colonPort.substr(1))
      if (c < '0' || c > '9') return false;
    return true;
  };
  std::string_view name, colonPort;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    name = authority.substr(1, close - 1);
    colonPort = authority.substr(close + 1);
  } else {
    auto colon = authority.rfind(':');
    name = authority.substr(0, colon);
    colonPort = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
  }
  if (!validPort(colonPort)) return fail("invalid port \"" + std::string(colonPort) + "\" after host");
  static constexpr std::string_view kAllowed = "-_.~!$&'()*+,;=:<>\"%";
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80 || std::isalnum(u) || kAllowed.find(c) != std::string_view::npos) continue;
    return fail("invalid character \"" + std::string(1, c) + "\" in host name");
  }
  parts.hostname = std::string(name);
  if (!colonPort.empty()) parts.port = std::string(colonPort.substr(1));
  return parts;
}

std::string describe(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    default: return "number " + j.dump();
  }
}

struct PortRecord {
  std::string name;
  std::int64_t port = 0;
};

// The reply is a list of {"name", "port"} records; other keys are ignored and a member
// given as null keeps its zero value. Only the first value of the body is read.
Result<std::vector<PortRecord>> decodePorts(const std::string& body) {
  nlohmann::json j;
  try {
    std::istringstream in(body);
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    return Error{e.what()};
  }
  std::vector<PortRecord> records;
  if (j.is_null()) return records;
  if (!j.is_array()) return Error{"cannot decode " + describe(j) + " as a list of port records"};
  for (const auto& item : j) {
    PortRecord r;
    if (item.is_null()) {
      records.push_back(r);
      continue;
    }
    if (!item.is_object()) return Error{"cannot decode " + describe(item) + " as a port record"};
    if (auto it = item.find("name"); it != item.end() && !it->is_null()) {
      if (!it->is_string()) return Error{"cannot decode " + describe(*it) + " as the text of \"name\""};
      r.name = it->get<std::string>();
    }
    if (auto it = item.find("port"); it != item.end() && !it->is_null()) {
      if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX)) {
        r.port = it->get<std::int64_t>();
      } else {
        return Error{"cannot decode " + describe(*it) + " as the integer of \"port\""};
      }
    }
    records.push_back(r);
  }
  return records;
}

}  // namespace

Result<WatchdogAddressComponents> ParseWatchdogAddress(std::string_view address) {
  Result<UrlParts> url = parseUrl(address);
  if (!url) return Error{"Error parsing watchdog address: " + url.error()};
  WatchdogAddressComponents c;
  c.scheme = url->scheme;
  c.host = url->hostname;
  if (url->port.empty() || url->port == "0") {
    if (c.scheme == "http") c.port = 8089;
    else if (c.scheme == "https") c.port = 8090;
    else return Error{"Error: invalid watchdog address"};
    return c;
  }
  std::int64_t port = 0;
  for (char d : url->port) {
    if (port > (INT64_MAX - (d - '0')) / 10)
      return Error{"Error parsing port " + url->port + ": strconv.Atoi: parsing \"" + url->port + "\": value out of range"};
    port = port * 10 + (d - '0');
  }
  c.port = port;
  return c;
}

WatchdogAddressComponents GetWatchdogAddressComponents(std::string_view address) {
  Result<WatchdogAddressComponents> c = ParseWatchdogAddress(address);
  if (!c) log::Fatal(c.error());
  log::Infof("(GetWatchdogAddressComponents) Found proto %s, host %s and port %lld\n", c->scheme.c_str(),
             c->host.c_str(), static_cast<long long>(c->port));
  return std::move(c).value();
}

Result<DiscoveryAddress> GetDiscoveryAddress(std::string_view watchdogAddress, std::string_view processName) {
  std::string url = std::string(watchdogAddress) + "/process/" + std::string(processName) + "/ports";
  Result<HttpReply> reply = HttpGet(url);
  if (!reply) return Error{reply.error()};
  if (reply->status != 200) return Error{log::Sprintf("Error: received status code %ld", reply->status)};
  Result<std::vector<PortRecord>> ports = decodePorts(reply->body);
  if (!ports) return Error{ports.error()};
  if (ports->empty()) return Error{"Error: no ports found"};
  WatchdogAddressComponents c = GetWatchdogAddressComponents(watchdogAddress);
  std::int64_t port = ports->front().port;
  log::Infof("(GetDiscoveryAddress) Found port %lld and host %s\n", static_cast<long long>(port), c.host.c_str());
  return DiscoveryAddress{c.host, port};
}

}  // namespace ferry
