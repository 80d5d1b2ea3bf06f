// The byte stream a relay client sends, cut into packets and decoded the way the relay
// does. The first input byte picks how the stream is split into reads, the rest is the
// stream. Whatever arrives, the packets must add up to the stream, and no decode may
// look past its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hidferry/relay/client_reader.hpp"
#include "hidferry/relay/packet.hpp"

using namespace ferry::hidferry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t segment = 1 + data[0] % 64;
  const std::uint8_t* stream = data + 1;
  const std::size_t streamSize = size - 1;
  std::size_t pos = 0;
  ClientReader reader(
      [&](std::uint8_t* buf, std::size_t n) -> ssize_t {
        std::size_t take = std::min({n, segment, streamSize - pos});
        std::memcpy(buf, stream + pos, take);
        pos += take;
        return static_cast<ssize_t>(take);
      },
      // A small buffer so refills happen inside headers and payloads.
      1 + data[0] % 200);

  std::size_t consumed = 0;
  for (;;) {
    std::uint8_t header[kHeaderSize];
    if (!reader.ReadHeader(header).Ok()) break;
    Packet p;
    bool dropped = false;
    if (!reader.ReadPacket(header, p, dropped).Ok()) break;
    const std::size_t length = HeaderLength(header);
    if (dropped) {
      if (length <= kMaxPayload) std::abort();
    } else {
      if (p.size() != kHeaderSize + length || p.size() > 0xFFFF) std::abort();
      if (std::memcmp(p.data(), stream + consumed, p.size()) != 0) std::abort();
      DecodedPacket d = DecodePacket(p);
      if (d.kind == DecodedPacket::Kind::Truncated) std::abort();
      if (d.kind == DecodedPacket::Kind::Ok &&
          (d.payload.size() != length || d.payload.data() != p.data() + kHeaderSize))
        std::abort();
    }
    consumed += kHeaderSize + length;
  }
  if (consumed > streamSize) std::abort();
  // Decoding arbitrary queued buffers must stay inside them as well.
  std::vector<std::uint8_t> raw(stream, stream + std::min<std::size_t>(streamSize, 0xFFFF));
  DecodedPacket d = DecodePacket(raw);
  if (d.kind == DecodedPacket::Kind::Ok && d.payload.data() + d.payload.size() > raw.data() + raw.size()) std::abort();
  return 0;
}
