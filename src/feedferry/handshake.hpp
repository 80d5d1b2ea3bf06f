#pragma once
// Acceptance checks for a WebSocket upgrade request, in the order that decides which
// refusal a viewer sees first.
#include <optional>
#include <string>
#include <string_view>

namespace ferry::feedferry {

struct UpgradeHeaders {
  std::string_view method;
  std::string connection;  // every Connection header, joined with ","
  std::string upgrade;     // every Upgrade header, joined with ","
  std::string version;     // every Sec-WebSocket-Version header, joined with ","
  std::optional<std::string_view> origin;  // the first Origin header, if any
  std::string_view host;                   // the request's Host
  std::string_view key;                    // the first Sec-WebSocket-Key header
};

struct Refusal {
  unsigned status;
  std::string_view text;  // the status text, which is also the response body
  bool operator==(const Refusal&) const = default;
};

// Nothing when the request may be upgraded.
std::optional<Refusal> CheckUpgrade(const UpgradeHeaders& h);

// Whether a comma-separated header value holds token, ignoring ASCII case.
bool TokenListContains(std::string_view list, std::string_view token);
// Whether key is the standard Base64 form of exactly 16 bytes.
bool IsChallengeKey(std::string_view key);
// A request without Origin is accepted; one with it only when the origin's host (and port)
// equals the request's Host, ignoring ASCII case.
bool SameOrigin(const std::optional<std::string_view>& origin, std::string_view host);

}  // namespace ferry::feedferry
