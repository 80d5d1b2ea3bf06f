#include "feedferry/mod_time.hpp"

namespace ferry::feedferry {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::int64_t kNano = 1'000'000'000;

}  // namespace

std::string FormatLastMod(ModTime t) {
  __int128 ns = static_cast<__int128>(t.sec) * kNano + t.nsec;
  bool negative = ns < 0;
  unsigned __int128 v = negative ? -static_cast<unsigned __int128>(ns) : static_cast<unsigned __int128>(ns);
  std::string digits;
  do {
    digits += kHex[static_cast<unsigned>(v & 0xF)];
    v >>= 4;
  } while (v != 0);
  if (negative) digits += '-';
  return {digits.rbegin(), digits.rend()};
}

std::optional<ModTime> ParseLastMod(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : text) {
    int d = hexDigit(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
    if (v > (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
  }
  if (!negative && v == (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
  __int128 ns = negative ? -static_cast<__int128>(v) : static_cast<__int128>(v);
  __int128 sec = ns / kNano, rem = ns % kNano;
  if (rem < 0) rem += kNano, sec -= 1;
  return ModTime{static_cast<std::int64_t>(sec), static_cast<std::int64_t>(rem)};
}

}  // namespace ferry::feedferry
