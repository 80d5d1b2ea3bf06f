#include "feedferry/close_code_guard.hpp"

#include <algorithm>

namespace ferry::feedferry {
namespace {
constexpr std::uint8_t kOpClose = 0x8;
constexpr unsigned kFirstInvalidHighCode = 5000;
}  // namespace

std::size_t CloseCodeGuard::scan(std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (payloadLeft_ > 0) {
      if (closeCodeNext_) {
        if (i + 1 == n) return i;  // hold the lone first byte back
        closeCodeNext_ = false;
        unsigned code = unsigned(p[i] ^ key_[0]) << 8 | unsigned(p[i + 1] ^ key_[1]);
        if (code >= kFirstInvalidHighCode) {
          p[i] = key_[0];
          p[i + 1] = key_[1];
        }
      }
      auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, n - i));
      payloadLeft_ -= skip;
      i += skip;
      continue;
    }
    head_[headHave_++] = p[i++];
    if (headHave_ == 2) {
      std::uint8_t len7 = head_[1] & 0x7F;
      headNeed_ = static_cast<std::uint8_t>(2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (head_[1] & 0x80 ? 4 : 0));
    }
    if (headHave_ < headNeed_) continue;
    std::uint8_t len7 = head_[1] & 0x7F;
    std::size_t at = 2;
    std::uint64_t len = len7;
    if (len7 >= 126) {
      std::size_t bytes = len7 == 126 ? 2 : 8;
      len = 0;
      for (std::size_t k = 0; k < bytes; ++k) len = len << 8 | head_[at + k];
      at += bytes;
    }
    for (std::size_t k = 0; k < 4; ++k) key_[k] = head_[1] & 0x80 ? head_[at + k] : 0;
    payloadLeft_ = len;
    closeCodeNext_ = (head_[0] & 0x0F) == kOpClose && len >= 2;
    headHave_ = 0;
    headNeed_ = 2;
  }
  return n;
}

}  // namespace ferry::feedferry
