#include "feedferry/target.hpp"

#include <algorithm>

namespace ferry::feedferry {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    std::string_view pair = rawQuery.substr(0, rawQuery.find('&'));
    rawQuery.remove_prefix(std::min(rawQuery.size(), pair.size() + 1));
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view k = pair.substr(0, pair.find('=')), v;
    if (k.size() < pair.size()) v = pair.substr(k.size() + 1);
    auto dk = PercentDecode(k, true);
    auto dv = PercentDecode(v, true);
    if (!dk || !dv) continue;
    if (*dk == key) return dv;
  }
  return std::nullopt;
}

std::optional<Target> ParseTarget(std::string_view target) {
  if (target.empty()) return std::nullopt;
  if (target[0] != '/') {
    std::size_t sep = target.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    std::string_view rest = target.substr(sep + 3);
    std::size_t start = rest.find_first_of("/?");
    if (start == std::string_view::npos) return Target{"/", {}};
    target = rest.substr(start);
    if (target[0] == '?') return Target{"/", target.substr(1)};
  }
  if (target.find('#') != std::string_view::npos) target = target.substr(0, target.find('#'));
  std::size_t q = target.find('?');
  auto path = PercentDecode(target.substr(0, q), false);
  if (!path) return std::nullopt;
  Target t{std::move(*path), {}};
  if (q != std::string_view::npos) t.rawQuery = target.substr(q + 1);
  return t;
}

}  // namespace ferry::feedferry
