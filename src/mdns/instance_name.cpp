#include "mdns/instance_name.hpp"

#include "mdns/dns.hpp"

namespace ferry::mdns {
namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string Utf8Prefix(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  // Step back to the start of the character that the cut would split, if any: a UTF-8
  // character has at most three continuation bytes after its lead byte.
  std::size_t start = maxBytes;
  for (int back = 0; back < 3 && start > 0 && continuation(static_cast<unsigned char>(text[start])); ++back) --start;
  const unsigned char lead = static_cast<unsigned char>(text[start]);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  const bool splits = !continuation(lead) && start < maxBytes && start + length > maxBytes;
  return std::string(text.substr(0, splits ? start : maxBytes));
}

std::string NumberedInstanceName(std::string_view base, unsigned n) {
  if (n <= 1) return Utf8Prefix(base, kMaxLabel);
  const std::string suffix = " (" + std::to_string(n) + ")";
  return Utf8Prefix(base, kMaxLabel - suffix.size()) + suffix;
}

}  // namespace ferry::mdns
