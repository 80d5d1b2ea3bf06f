#include "hidferry/relay/client_reader.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ferry::test {
namespace {

using namespace ferry::hidferry;

using Bytes = std::vector<std::uint8_t>;

// Hands out a byte stream in the given segment sizes (the last one repeats), then the
// end of the stream or a failure.
struct SegmentedSource {
  Bytes data;
  std::vector<std::size_t> segments;
  int endErrno = 0;  // 0: orderly end
  std::size_t pos = 0, seg = 0;
  ssize_t operator()(std::uint8_t* buf, std::size_t n) {
    if (pos == data.size()) {
      if (endErrno == 0) return 0;
      errno = endErrno;
      return -1;
    }
    std::size_t size = segments.empty() ? data.size() : segments[std::min(seg, segments.size() - 1)];
    ++seg;
    std::size_t take = std::min({n, size, data.size() - pos});
    std::memcpy(buf, data.data() + pos, take);
    pos += take;
    return static_cast<ssize_t>(take);
  }
};

struct Read {
  std::vector<Bytes> packets;
  std::vector<unsigned> droppedLengths;
  std::string end;  // text of the outcome that ended the stream
  bool endedInHeader = false;
};

Read readAll(SegmentedSource src, std::size_t bufferSize = 64 * 1024) {
  auto shared = std::make_shared<SegmentedSource>(std::move(src));
  ClientReader reader([shared](std::uint8_t* b, std::size_t n) { return (*shared)(b, n); }, bufferSize);
  Read out;
  for (;;) {
    std::uint8_t header[kHeaderSize];
    ReadOutcome r = reader.ReadHeader(header);
    if (!r.Ok()) {
      out.end = r.text;
      out.endedInHeader = true;
      return out;
    }
    Packet p;
    bool dropped = false;
    r = reader.ReadPacket(header, p, dropped);
    if (!r.Ok()) {
      out.end = r.text;
      return out;
    }
    if (dropped) out.droppedLengths.push_back(HeaderLength(header));
    else out.packets.push_back(p);
  }
}

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes packet(std::uint8_t cmd, std::size_t len, std::uint8_t fill = 0xAB) {
  Bytes p{cmd, static_cast<std::uint8_t>(len & 0xFF), static_cast<std::uint8_t>(len >> 8)};
  p.resize(3 + len, fill);
  return p;
}

TEST(ClientReader, SegmentationNeverChangesThePackets) {
  const std::vector<Bytes> sent = {Bytes{1, 2, 0, 0, 7}, packet(1, 1024), packet(3, 1), packet(3, 0),
                                   packet(2, 17, 0x11), packet(0, 32, 0x22), packet(9, 1)};
  struct Case {
    const char* name;
    std::vector<std::size_t> segments;
    std::size_t bufferSize;
  } cases[] = {
      {"one segment", {}, 64 * 1024},
      {"byte by byte", {1}, 64 * 1024},
      {"two-byte segments split every header", {2}, 64 * 1024},
      {"odd segments", {5, 1, 1030, 7}, 64 * 1024},
      {"buffer smaller than a packet", {}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Read r = readAll({concat(sent), c.segments}, c.bufferSize);
    EXPECT_EQ(r.packets, sent);
    EXPECT_EQ(r.end, "EOF");
    EXPECT_TRUE(r.endedInHeader);
  }
}

TEST(ClientReader, HowAStreamEnds) {
  struct Case {
    const char* name;
    Bytes data;
    int endErrno;
    std::string text;
    bool inHeader;
    std::size_t packets;
  } cases[] = {
      {"between packets", Bytes{1, 1, 0, 9}, 0, "EOF", true, 1},
      {"inside a header", Bytes{1, 1}, 0, "unexpected EOF", true, 0},
      {"right after a header", Bytes{1, 4, 0}, 0, "unexpected EOF", false, 0},
      {"inside a payload", Bytes{1, 4, 0, 1, 2}, 0, "unexpected EOF", false, 0},
      {"connection reset", Bytes{1, 4, 0, 1}, ECONNRESET, std::string("read: ") + std::strerror(ECONNRESET), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Read r = readAll({c.data, {}, c.endErrno});
    EXPECT_EQ(r.end, c.text);
    EXPECT_EQ(r.endedInHeader, c.inHeader);
    EXPECT_EQ(r.packets.size(), c.packets);
  }
}

TEST(ClientReader, LengthsBeyondAPacketAreSkippedAndTheStreamStaysInStep) {
  std::vector<Bytes> parts;
  for (std::size_t len : {65532u, 65533u, 65534u, 65535u}) {
    parts.push_back(packet(1, len, 0x5A));
    parts.push_back(Bytes{1, 1, 0, static_cast<std::uint8_t>(len & 0xFF)});
  }
  Read r = readAll({concat(parts), {4096}}, 1000);
  EXPECT_EQ(r.droppedLengths, (std::vector<unsigned>{65533, 65534, 65535}));
  ASSERT_EQ(r.packets.size(), 5u);  // the largest legal packet and the four markers
  EXPECT_EQ(r.packets[0].size(), 65535u);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(r.packets[i].size(), 4u);
  EXPECT_EQ(r.packets[4][3], 65535 & 0xFF);
  EXPECT_EQ(r.end, "EOF");
}

TEST(ClientReader, OversizedPayloadCutShortEndsTheStream) {
  Bytes data = packet(1, 65535);
  data.resize(1000);
  Read r = readAll({data, {}});
  EXPECT_TRUE(r.droppedLengths.empty());
  EXPECT_EQ(r.end, "unexpected EOF");
  EXPECT_FALSE(r.endedInHeader);
}

}  // namespace
}  // namespace ferry::test
