#pragma once
// Relay packets: a command byte, a 16-bit little-endian payload length, the payload.
// The same framing is used in both directions of a client connection.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ferry::hidferry {

enum SDNetUSBCommandId : std::uint8_t {
  SDNetUSBCommandSendFeatureReport = 0,
  SDNetUSBCommandReport = 1,
  SDNetUSBCommandGetFeatureReport = 2,
  SDNetUSBCommandGetDeviceInfo = 3,
  SDNetUSBCommandDeviceInfoError = 253,
  SDNetUSBCommandFeatureReportError = 254,
};

using Packet = std::vector<std::uint8_t>;

constexpr std::size_t kHeaderSize = 3;
// The whole packet (header + payload) must fit a 16-bit size.
constexpr std::size_t kMaxPayload = 0xFFFF - kHeaderSize;
// Longest input report read from the device.
constexpr std::size_t kInputReportSize = 512;

// Payload length announced by a header.
std::uint16_t HeaderLength(const std::uint8_t (&header)[kHeaderSize]) noexcept;

// A packet of its own buffer; the payload must not exceed kMaxPayload.
Packet FramePacket(std::uint8_t command, std::span<const std::uint8_t> payload);
// The same into out, reusing its storage.
void FramePacketInto(Packet& out, std::uint8_t command, std::span<const std::uint8_t> payload);
// Buffers that go round between two tasks keep their storage, but one that an unusually
// large packet has grown is let go, so that a few big packets do not pin their size for
// the rest of a client's service.
constexpr std::size_t kRecycledCapacity = 4096;
inline void ReleaseIfLarge(Packet& p) {
  if (p.capacity() > kRecycledCapacity) Packet().swap(p);
}
// An error answer: the command and an empty payload.
Packet ErrorAnswer(std::uint8_t command);

// How handleNetToUsb sees one queued packet.
struct DecodedPacket {
  enum class Kind {
    Ok,         // command and a non-empty payload
    Truncated,  // the buffer is shorter than its header says: dropped
    Empty,      // length 0: only logged
  };
  Kind kind = Kind::Ok;
  std::uint8_t command = 0;
  std::uint16_t length = 0;
  std::span<std::uint8_t> payload;  // a view into the decoded buffer
};
DecodedPacket DecodePacket(std::span<std::uint8_t> packet);

}  // namespace ferry::hidferry
