#pragma once
// The request target of an HTTP request: its path for routing and its query.
#include <optional>
#include <string>
#include <string_view>

namespace ferry::feedferry {

struct Target {
  std::string path;           // percent-decoded
  std::string_view rawQuery;  // as received, without "?"
};

// Origin form ("/p?q") and absolute form ("http://host/p?q"); nothing for anything else
// or for a path with a broken escape.
std::optional<Target> ParseTarget(std::string_view target);

// Percent-decodes s; nothing when an escape is broken.
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace);

// The first value of key in a raw query ("a=1&b=2"), percent-decoded with "+" as a blank;
// pairs with a broken escape or a ";" are skipped.
std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view key);

}  // namespace ferry::feedferry
