#include "feedferry/close_code_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ferry::feedferry;

namespace {

using Bytes = std::vector<std::uint8_t>;
const std::uint8_t kKey[4] = {0x37, 0xfa, 0x21, 0x3d};

Bytes frame(std::uint8_t opcode, const Bytes& payload, bool masked = true) {
  Bytes f{static_cast<std::uint8_t>(0x80 | opcode)};
  std::uint8_t maskBit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    f.push_back(static_cast<std::uint8_t>(maskBit | payload.size()));
  } else if (payload.size() < 65536) {
    f.push_back(maskBit | 126);
    f.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    f.push_back(static_cast<std::uint8_t>(payload.size()));
  } else {
    f.push_back(maskBit | 127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<std::uint8_t>(std::uint64_t(payload.size()) >> (8 * i)));
  }
  if (masked) f.insert(f.end(), kKey, kKey + 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(payload[i] ^ (masked ? kKey[i % 4] : 0));
  return f;
}

Bytes closePayload(unsigned code, const std::string& reason = "") {
  Bytes p{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
  p.insert(p.end(), reason.begin(), reason.end());
  return p;
}

// Feeds the stream in pieces of the given sizes the way the socket wrapper does: a held-back
// byte goes in front of the next piece. Returns everything passed on.
Bytes feed(const Bytes& stream, const std::vector<std::size_t>& pieces) {
  CloseCodeGuard guard;
  Bytes out, held;
  std::size_t at = 0;
  for (std::size_t size : pieces) {
    Bytes chunk = held;
    chunk.insert(chunk.end(), stream.begin() + at, stream.begin() + at + size);
    at += size;
    std::size_t pass = guard.scan(chunk.data(), chunk.size());
    out.insert(out.end(), chunk.begin(), chunk.begin() + pass);
    held.assign(chunk.begin() + pass, chunk.end());
    EXPECT_LE(held.size(), 1u);
  }
  EXPECT_TRUE(held.empty()) << "a byte stayed held at the end";
  return out;
}

}  // namespace

TEST(CloseCodeGuard, HighCodesBecomeZeroUnderEverySplitOthersPassUnchanged) {
  struct Case {
    const char* name;
    Bytes stream;
    Bytes want;  // the stream as the WebSocket layer must see it
  };
  Bytes text = frame(0x1, Bytes(300, 'x'));
  Bytes big = frame(0x2, Bytes(70000, 0x88));  // 64-bit length; payload bytes look like close codes
  std::vector<Case> cases = {
      {"1000", frame(0x8, closePayload(1000, "bye")), frame(0x8, closePayload(1000, "bye"))},
      {"4999", frame(0x8, closePayload(4999)), frame(0x8, closePayload(4999))},
      {"5000", frame(0x8, closePayload(5000, "r")), frame(0x8, closePayload(0, "r"))},
      {"65535", frame(0x8, closePayload(65535)), frame(0x8, closePayload(0))},
      {"no code", frame(0x8, {}), frame(0x8, {})},
      {"ping then 6000", frame(0x9, closePayload(6000)), frame(0x9, closePayload(6000))},
      {"unmasked 5000", frame(0x8, closePayload(5000), false), frame(0x8, closePayload(0), false)},
  };
  // Data frames first, so lengths of every width are followed across.
  for (auto& c : cases) {
    c.stream.insert(c.stream.begin(), big.begin(), big.end());
    c.stream.insert(c.stream.begin(), text.begin(), text.end());
    c.want.insert(c.want.begin(), big.begin(), big.end());
    c.want.insert(c.want.begin(), text.begin(), text.end());
  }
  for (const auto& c : cases) {
    EXPECT_EQ(feed(c.stream, {c.stream.size()}), c.want) << c.name;
    // Two pieces, cut at every place around the close frame.
    std::size_t closeAt = text.size() + big.size();
    for (std::size_t cut = closeAt - 3; cut < c.stream.size(); ++cut)
      EXPECT_EQ(feed(c.stream, {cut, c.stream.size() - cut}), c.want) << c.name << " cut at " << cut;
    std::vector<std::size_t> ones(c.stream.size() - closeAt, 1);
    ones.insert(ones.begin(), closeAt);
    EXPECT_EQ(feed(c.stream, ones), c.want) << c.name << " byte by byte";
  }
}
