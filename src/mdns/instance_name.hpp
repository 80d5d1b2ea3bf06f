#pragma once
// Instance labels within the 63 bytes a DNS label holds, cut only between UTF-8
// characters, and the numbered names a responder moves to when its name is taken.
#include <cstddef>
#include <string>
#include <string_view>

namespace ferry::mdns {

// The longest start of text of at most maxBytes that does not end inside a UTF-8
// sequence. Bytes that are not UTF-8 count as characters of their own.
std::string Utf8Prefix(std::string_view text, std::size_t maxBytes);

// Name number n of a service whose first choice is base: base itself for n <= 1, else
// "base (n)", with base shortened so that the whole fits one label.
std::string NumberedInstanceName(std::string_view base, unsigned n);

}  // namespace ferry::mdns
