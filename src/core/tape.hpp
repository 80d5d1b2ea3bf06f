#pragma once
// Read cursor over a byte buffer for decoding packet headers. Reads never fail: a read
// that would pass the end gives 0 and leaves the position where it was.
#include <cstddef>
#include <cstdint>
#include <span>

namespace ferry {

class Tape {
 public:
  explicit Tape(std::span<const std::uint8_t> buf) noexcept : buf_(buf) {}

  std::uint8_t ReadByte() noexcept {
    if (pos_ >= buf_.size()) return 0;
    return buf_[pos_++];
  }
  std::uint16_t ReadUInt16LE() noexcept {
    if (pos_ >= buf_.size() || buf_.size() - pos_ < 2) return 0;
    std::uint16_t v = static_cast<std::uint16_t>(buf_[pos_] | (buf_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
  }
  void ForwardBy(std::size_t n) noexcept { pos_ += n; }
  std::size_t Position() const noexcept { return pos_; }

 private:
  std::span<const std::uint8_t> buf_;
  std::size_t pos_ = 0;
};

inline Tape TapeFromBuf(std::span<const std::uint8_t> buf) noexcept { return Tape(buf); }

}  // namespace ferry
