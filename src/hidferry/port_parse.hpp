#pragma once
#include <cstdint>
#include <string>

namespace ferry::hidferry {

// PORT of a child: a signed 64-bit decimal with an optional sign. On failure, value is
// what the parse produced (0 for malformed text, the nearest limit when out of range)
// and error the parse error's text.
struct PortParse {
  std::int64_t value = 0;
  std::string error;  // empty on success
};
PortParse ParsePort(const std::string& text);

}  // namespace ferry::hidferry
