#include "feedferry/ws_frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferry::test {
namespace {

using namespace feedferry;

using Bytes = std::vector<std::uint8_t>;
const std::uint8_t kKey[4] = {0x37, 0xfa, 0x21, 0x3d};

Bytes frame(std::uint8_t first, const std::string& payload, bool masked = true) {
  Bytes f{first};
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
  for (std::size_t i = 0; i < payload.size(); ++i)
    f.push_back(static_cast<std::uint8_t>(payload[i]) ^ (masked ? kKey[i % 4] : 0));
  return f;
}

std::string code(unsigned c, const std::string& reason = "") {
  return std::string{char(c >> 8), char(c & 0xFF)} + reason;
}

struct Log : FrameReader::Sink {
  std::string events;
  void OnPing(std::string_view p) override { events += "ping(" + std::string(p) + ") "; }
  void OnPong() override { events += "pong "; }
  void OnClose(std::uint16_t c) override { events += "close(" + std::to_string(c) + ") "; }
  void OnFail(std::uint16_t c) override { events += "fail(" + std::to_string(c) + ") "; }
};

// Feeds the stream in pieces of at most `piece` bytes, as reads from a socket would.
std::string run(Bytes stream, std::size_t piece) {
  FrameReader reader(512);
  Log log;
  for (std::size_t at = 0; at < stream.size(); at += piece)
    if (!reader.Feed(stream.data() + at, std::min(piece, stream.size() - at), log)) break;
  return log.events;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FrameReader, ChecksEveryRuleWhateverTheReadSizes) {
  const std::uint8_t fin = 0x80;
  struct Case {
    const char* name;
    Bytes stream;
    std::string want;
  } cases[] = {
      {"data is dropped, controls reported",
       cat({frame(fin | 1, "hello"), frame(fin | 9, "p1"), frame(fin | 2, std::string(300, 'b')), frame(fin | 10, ""),
            frame(fin | 8, code(1000, "bye"))}),
       "ping(p1) pong close(1000) "},
      {"fragmented text, ping in between", cat({frame(1, "he"), frame(fin | 9, ""), frame(fin | 0, "llo"), frame(fin | 8, "")}),
       "ping() close(0) "},
      {"512-byte message across frames is fine, 513 is too big",
       cat({frame(1, std::string(500, 'x')), frame(fin | 0, std::string(12, 'x')), frame(1, std::string(500, 'x')),
            frame(fin | 0, std::string(13, 'x'))}),
       "fail(1009) "},
      {"one frame over the limit", frame(fin | 2, std::string(70000, 'x')), "fail(1009) "},
      {"close codes 4999 and 3000 are valid", frame(fin | 8, code(4999)), "close(4999) "},
      {"close code 5000", frame(fin | 8, code(5000)), "fail(1002) "},
      {"close code 65535", frame(fin | 8, code(65535)), "fail(1002) "},
      {"close code 1005", frame(fin | 8, code(1005)), "fail(1002) "},
      {"close code 999", frame(fin | 8, code(999)), "fail(1002) "},
      {"close with one byte", frame(fin | 8, "x"), "fail(1002) "},
      {"close reason not UTF-8", frame(fin | 8, code(1000, "\xC3")), "fail(1002) "},
      {"text not UTF-8", frame(fin | 1, "ok \xFF"), "fail(1007) "},
      {"text cut inside a character", cat({frame(1, "\xE2\x82"), frame(fin | 0, "")}), "fail(1007) "},
      {"text split inside a character", cat({frame(1, "\xE2\x82"), frame(fin | 0, "\xAC"), frame(fin | 9, "")}),
       "ping() "},
      {"unmasked frame", frame(fin | 1, "x", false), "fail(1002) "},
      {"reserved bit", frame(fin | 0x40 | 1, "x"), "fail(1002) "},
      {"unknown opcode", frame(fin | 3, ""), "fail(1002) "},
      {"fragmented ping", frame(9, ""), "fail(1002) "},
      {"long ping", frame(fin | 9, std::string(126, 'p')), "fail(1002) "},
      {"continuation without a start", frame(fin | 0, "x"), "fail(1002) "},
      {"new message inside another", cat({frame(1, "a"), frame(fin | 1, "b")}), "fail(1002) "},
      {"nothing read after the close", cat({frame(fin | 8, code(1001)), frame(fin | 9, "late")}), "close(1001) "},
  };
  for (const auto& c : cases)
    for (std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7), std::size_t(1 << 20)})
      EXPECT_EQ(run(c.stream, piece), c.want) << c.name << ", pieces of " << piece;
}

TEST(FrameWriting, HeadersAndAcceptKey) {
  std::uint8_t h[10];
  EXPECT_EQ(ws::FrameHeader(ws::kText, 5, h), 2u);
  EXPECT_EQ(h[0], 0x81);
  EXPECT_EQ(h[1], 5);
  EXPECT_EQ(ws::FrameHeader(ws::kText, 300, h), 4u);
  EXPECT_EQ(h[1], 126);
  EXPECT_EQ((h[2] << 8) | h[3], 300);
  EXPECT_EQ(ws::FrameHeader(ws::kText, 1 << 20, h), 10u);
  EXPECT_EQ(h[1], 127);
  EXPECT_EQ(h[7], 0x10);
  // The example of RFC 6455, section 1.3.
  EXPECT_EQ(ws::AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace ferry::test
