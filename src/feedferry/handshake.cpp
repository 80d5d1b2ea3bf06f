#include "feedferry/handshake.hpp"

namespace ferry::feedferry {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

bool TokenListContains(std::string_view list, std::string_view token) {
  while (true) {
    std::size_t comma = list.find(',');
    if (equalFold(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

bool IsChallengeKey(std::string_view key) {
  // 16 bytes are 22 Base64 digits and two pad characters.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22))
    if (!isBase64(c)) return false;
  return true;
}

bool SameOrigin(const std::optional<std::string_view>& origin, std::string_view host) {
  if (!origin) return true;
  std::string_view o = *origin;
  for (char c : o)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  // scheme ":" "//" authority; an origin without an authority ("null") has no host.
  std::string_view authority;
  if (std::size_t colon = o.find(':'); colon != std::string_view::npos && colon > 0 &&
                                         o.substr(0, colon).find_first_of("/?#") == std::string_view::npos) {
    std::string_view rest = o.substr(colon + 1);
    if (rest.substr(0, 2) == "//") {
      rest.remove_prefix(2);
      authority = rest.substr(0, rest.find_first_of("/?#"));
    }
  } else if (o.substr(0, 2) == "//") {
    authority = o.substr(2, o.find_first_of("/?#", 2) - 2);
  }
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return equalFold(authority, host);
}

std::optional<Refusal> CheckUpgrade(const UpgradeHeaders& h) {
  constexpr Refusal kBadRequest{400, "Bad Request"};
  if (!TokenListContains(h.connection, "upgrade") || !TokenListContains(h.upgrade, "websocket")) return kBadRequest;
  if (h.method != "GET") return Refusal{405, "Method Not Allowed"};
  if (!TokenListContains(h.version, "13")) return kBadRequest;
  if (!SameOrigin(h.origin, h.host)) return Refusal{403, "Forbidden"};
  if (!IsChallengeKey(h.key)) return kBadRequest;
  return std::nullopt;
}

}  // namespace ferry::feedferry
