#pragma once
// Watches the frames a WebSocket client sends, as raw bytes on their way in, for close frames
// whose status code is 5000 or more. Such codes are not valid on the wire, yet the WebSocket
// layer we use accepts and echoes them. The guard rewrites the code, under the frame's mask,
// to 0, which the layer refuses with 1002 like every other invalid code.
#include <cstddef>
#include <cstdint>

namespace ferry::feedferry {

class CloseCodeGuard {
 public:
  // Scans the next n bytes of the stream, rewriting in place. Returns how many of them may be
  // passed on: when the first byte of a close code ends the range, it is held back (the code
  // cannot be judged before the second byte arrives, and the first may be long gone by
  // then), and the caller offers it again at the front of the next range.
  std::size_t scan(std::uint8_t* p, std::size_t n);

 private:
  std::uint8_t head_[14]{};
  std::uint8_t headHave_ = 0, headNeed_ = 2;
  std::uint8_t key_[4]{};
  std::uint64_t payloadLeft_ = 0;
  bool closeCodeNext_ = false;  // the payload now starting holds a close code
};

}  // namespace ferry::feedferry
