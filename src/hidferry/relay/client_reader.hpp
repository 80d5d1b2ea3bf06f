#pragma once
// Cuts a client's byte stream into packets. Reads are buffered, so a burst of small
// packets costs one system call, while a packet split over many segments is assembled
// exactly as if it had arrived whole.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hidferry/relay/packet.hpp"

namespace ferry::hidferry {

struct ReadOutcome {
  enum class Kind {
    Ok,
    Error,  // the stream ended or failed; text says how ("EOF" for an orderly close)
  };
  Kind kind = Kind::Ok;
  std::string text;
  bool Ok() const noexcept { return kind == Kind::Ok; }
};

class ClientReader {
 public:
  // source fills up to n bytes: > 0 bytes read, 0 at the end of the stream, -1 on
  // failure with errno set.
  using Source = std::function<ssize_t(std::uint8_t* buf, std::size_t n)>;
  explicit ClientReader(Source source, std::size_t bufferSize = 64 * 1024);

  // The 3-byte header of the next packet.
  ReadOutcome ReadHeader(std::uint8_t (&header)[kHeaderSize]);

  // The payload after a header: the packet (header included) in a buffer of exactly its
  // size. A payload too long for a 16-bit packet size is read and thrown away, and
  // dropped is set; the stream stays in step.
  ReadOutcome ReadPacket(const std::uint8_t (&header)[kHeaderSize], Packet& out, bool& dropped);

 private:
  ReadOutcome readFull(std::uint8_t* dst, std::size_t n);
  ReadOutcome discard(std::size_t n);
  // One read from the source into the buffer; false at the end or on failure.
  bool fill(ReadOutcome& failure, bool midRecord);

  Source source_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0, end_ = 0;
};

}  // namespace ferry::hidferry
