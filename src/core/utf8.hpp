#pragma once
#include <cstddef>
#include <string_view>

namespace ferry {

// Decodes the UTF-8 sequence that starts at s[i] (i < s.size()): its length in bytes, with its
// code point in cp, or 0 when the bytes there are not one valid sequence (a stray continuation
// byte, an overlong form, a surrogate, a value past U+10FFFF, a truncated sequence).
std::size_t DecodeUtf8At(std::string_view s, std::size_t i, char32_t& cp);

}  // namespace ferry
