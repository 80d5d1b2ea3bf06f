#include "hidferry/port_parse.hpp"

#include <limits>

namespace ferry::hidferry {

PortParse ParsePort(const std::string& text) {
  // Same texts as the strconv errors the suite's other programs print.
  auto syntax = [&] { return PortParse{0, "strconv.ParseInt: parsing \"" + text + "\": invalid syntax"}; };
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return syntax();
  unsigned long long magnitude = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return syntax();
    if (!overflow) {
      if (magnitude > (std::numeric_limits<unsigned long long>::max() - (c - '0')) / 10) overflow = true;
      else magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    }
  }
  const unsigned long long limit = negative ? 1ULL << 63 : (1ULL << 63) - 1;
  if (overflow || magnitude > limit) {
    return PortParse{negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max(),
                     "strconv.ParseInt: parsing \"" + text + "\": value out of range"};
  }
  std::int64_t v = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return PortParse{v, ""};
}

}  // namespace ferry::hidferry
