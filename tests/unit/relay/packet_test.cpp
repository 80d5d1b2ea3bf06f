#include "hidferry/relay/packet.hpp"

#include <gtest/gtest.h>

namespace ferry::test {
namespace {

using namespace ferry::hidferry;

using Bytes = std::vector<std::uint8_t>;

TEST(Packet, FramingPutsTheLengthLittleEndian) {
  Bytes report64(64, 7), report512(512, 9);
  Packet a = FramePacket(SDNetUSBCommandReport, report64);
  Packet b = FramePacket(SDNetUSBCommandReport, report512);
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 3), (Bytes{1, 64, 0}));
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 3), (Bytes{1, 0, 2}));
  EXPECT_EQ(Bytes(b.begin() + 3, b.end()), report512);
  EXPECT_EQ(ErrorAnswer(SDNetUSBCommandFeatureReportError), (Bytes{254, 0, 0}));
  EXPECT_EQ(ErrorAnswer(SDNetUSBCommandDeviceInfoError), (Bytes{253, 0, 0}));
}

TEST(Packet, Decoding) {
  using K = DecodedPacket::Kind;
  struct Case {
    const char* name;
    Bytes packet;
    K kind;
    std::uint8_t command;
    Bytes payload;
  } cases[] = {
      {"output report", {1, 2, 0, 0, 7}, K::Ok, 1, {0, 7}},
      {"device info request", {3, 1, 0, 0}, K::Ok, 3, {0}},
      {"empty payload", {3, 0, 0}, K::Empty, 3, {}},
      {"undefined command still decodes", {9, 1, 0, 5}, K::Ok, 9, {5}},
      {"shorter than its header says", {1, 5, 0, 1, 2}, K::Truncated, 1, {}},
      {"header cut", {1, 5}, K::Truncated, 1, {}},
      {"nothing", {}, K::Truncated, 0, {}},
      {"largest length on a short buffer", {1, 0xFF, 0xFF, 1}, K::Truncated, 1, {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedPacket d = DecodePacket(c.packet);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.command, c.command);
    EXPECT_EQ(Bytes(d.payload.begin(), d.payload.end()), c.payload);
  }
}

}  // namespace
}  // namespace ferry::test
