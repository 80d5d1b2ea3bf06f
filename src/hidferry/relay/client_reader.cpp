#include "hidferry/relay/client_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ferry::hidferry {

ClientReader::ClientReader(Source source, std::size_t bufferSize)
    : source_(std::move(source)), buf_(bufferSize == 0 ? 1 : bufferSize) {}

bool ClientReader::fill(ReadOutcome& failure, bool midRecord) {
  begin_ = end_ = 0;
  for (;;) {
    ssize_t n = source_(buf_.data(), buf_.size());
    if (n > 0) {
      end_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    failure.kind = ReadOutcome::Kind::Error;
    if (n == 0) failure.text = midRecord ? "unexpected EOF" : "EOF";
    else failure.text = std::string("read: ") + std::strerror(errno);
    return false;
  }
}

ReadOutcome ClientReader::readFull(std::uint8_t* dst, std::size_t n) {
  ReadOutcome r;
  std::size_t got = 0;
  while (got < n) {
    if (begin_ == end_ && !fill(r, got > 0)) return r;
    std::size_t take = std::min(n - got, end_ - begin_);
    std::memcpy(dst + got, buf_.data() + begin_, take);
    begin_ += take;
    got += take;
  }
  return r;
}

ReadOutcome ClientReader::discard(std::size_t n) {
  ReadOutcome r;
  while (n > 0) {
    if (begin_ == end_ && !fill(r, true)) return r;
    std::size_t take = std::min(n, end_ - begin_);
    begin_ += take;
    n -= take;
  }
  return r;
}

ReadOutcome ClientReader::ReadHeader(std::uint8_t (&header)[kHeaderSize]) { return readFull(header, kHeaderSize); }

ReadOutcome ClientReader::ReadPacket(const std::uint8_t (&header)[kHeaderSize], Packet& out, bool& dropped) {
  std::uint16_t length = HeaderLength(header);
  dropped = length > kMaxPayload;
  if (dropped) {
    out.clear();
    ReadOutcome r = discard(length);
    // Ending mid-payload is "unexpected"; the header itself was whole.
    if (!r.Ok() && r.text == "EOF") r.text = "unexpected EOF";
    return r;
  }
  out.resize(kHeaderSize + length);
  std::memcpy(out.data(), header, kHeaderSize);
  ReadOutcome r = readFull(out.data() + kHeaderSize, length);
  if (!r.Ok() && r.text == "EOF") r.text = "unexpected EOF";
  return r;
}

}  // namespace ferry::hidferry
