#include "hidferry/relay/packet.hpp"

#include <cstring>

#include "core/tape.hpp"

namespace ferry::hidferry {

std::uint16_t HeaderLength(const std::uint8_t (&header)[kHeaderSize]) noexcept {
  Tape tape = TapeFromBuf(header);
  tape.ForwardBy(1);
  return tape.ReadUInt16LE();
}

void FramePacketInto(Packet& p, std::uint8_t command, std::span<const std::uint8_t> payload) {
  p.resize(kHeaderSize + payload.size());
  p[0] = command;
  p[1] = static_cast<std::uint8_t>(payload.size() & 0xFF);
  p[2] = static_cast<std::uint8_t>(payload.size() >> 8);
  if (!payload.empty()) std::memcpy(p.data() + kHeaderSize, payload.data(), payload.size());
}

Packet FramePacket(std::uint8_t command, std::span<const std::uint8_t> payload) {
  Packet p;
  FramePacketInto(p, command, payload);
  return p;
}

Packet ErrorAnswer(std::uint8_t command) { return Packet{command, 0, 0}; }

DecodedPacket DecodePacket(std::span<std::uint8_t> packet) {
  DecodedPacket d;
  Tape tape = TapeFromBuf(packet);
  d.command = tape.ReadByte();
  d.length = tape.ReadUInt16LE();
  // Sizes are compared as the 16-bit quantities the wire can express; a buffer that
  // cannot hold its declared payload is never read past.
  if (packet.size() < kHeaderSize || packet.size() - kHeaderSize < d.length) {
    d.kind = DecodedPacket::Kind::Truncated;
    return d;
  }
  if (d.length == 0) {
    d.kind = DecodedPacket::Kind::Empty;
    return d;
  }
  d.payload = packet.subspan(kHeaderSize, d.length);
  return d;
}

}  // namespace ferry::hidferry
