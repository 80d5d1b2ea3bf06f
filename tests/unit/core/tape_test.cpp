#include "core/tape.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace ferry::test {
namespace {

TEST(Tape, ReadsLittleEndianAndGivesZeroPastTheEndWithoutMoving) {
  const std::array<std::uint8_t, 4> buf{0x01, 0x34, 0x12, 0xff};
  auto t = TapeFromBuf(buf);
  EXPECT_EQ(t.ReadByte(), 0x01);
  EXPECT_EQ(t.ReadUInt16LE(), 0x1234);
  EXPECT_EQ(t.ReadUInt16LE(), 0) << "one byte left is not enough for a 16-bit value";
  EXPECT_EQ(t.Position(), 3u);
  EXPECT_EQ(t.ReadByte(), 0xff);
  EXPECT_EQ(t.ReadByte(), 0);
  EXPECT_EQ(t.Position(), 4u);

  auto header = TapeFromBuf(buf);
  header.ForwardBy(1);
  EXPECT_EQ(header.ReadUInt16LE(), 0x1234);

  auto empty = TapeFromBuf(std::span<const std::uint8_t>{});
  EXPECT_EQ(empty.ReadByte(), 0);
  EXPECT_EQ(empty.ReadUInt16LE(), 0);

  auto skipped = TapeFromBuf(buf);
  skipped.ForwardBy(10);
  EXPECT_EQ(skipped.ReadByte(), 0);
  EXPECT_EQ(skipped.ReadUInt16LE(), 0);
}

}  // namespace
}  // namespace ferry::test
