#pragma once
// A file's modification time and the text the page hands to its script, which the script
// sends back in its feed request.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferry::feedferry {

// A file's modification time. Seconds and nanoseconds are kept apart so that every time a
// file system can record compares correctly, including those outside the 64-bit
// nanosecond range.
struct ModTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;  // 0..999999999
  auto operator<=>(const ModTime&) const = default;
};

// Earlier than any time a file can carry: compared against it, every existing file is new.
constexpr ModTime kEarliest{INT64_MIN, 0};
constexpr ModTime kEpoch{0, 0};

// Nanoseconds since the Unix epoch in lower-case hexadecimal, "-" before the epoch.
std::string FormatLastMod(ModTime t);
// A signed 64-bit base-16 count of nanoseconds (optional sign, digits of either case, no
// prefix); nothing when the text is not one.
std::optional<ModTime> ParseLastMod(std::string_view text);

}  // namespace ferry::feedferry
