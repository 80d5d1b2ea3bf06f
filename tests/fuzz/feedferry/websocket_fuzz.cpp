// What a viewer may send after a good upgrade, handled by the real feedferry server in
// this process. The first byte picks the form: raw bytes as they are, or a list of frames
// that this target masks and frames properly (so the fuzzer reaches the message layer):
// each frame is a first header byte, a length byte (254: 16-bit length follows, 255: 64-bit
// length follows, claimed lengths may exceed what is there) and the payload.
// The server's frames must be well formed and unmasked, a close must carry a valid code,
// the connection must end once the viewer has ended its side, and the page still comes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "server_harness.hpp"

using namespace ferry::fuzz;

namespace {

constexpr std::string_view kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

std::string frames(const std::uint8_t* d, std::size_t n) {
  std::string out;
  std::size_t i = 0;
  while (i + 2 <= n) {
    std::uint8_t first = d[i], len = d[i + 1];
    i += 2;
    std::uint64_t claimed = len;
    std::string ext;
    if (len >= 254) {
      std::size_t bytes = len == 254 ? 2 : 8;
      claimed = 0;
      for (std::size_t k = 0; k < bytes && i < n; ++k, ++i) claimed = claimed << 8 | d[i];
      for (std::size_t k = 0; k < bytes; ++k) ext += static_cast<char>(claimed >> (8 * (bytes - 1 - k)));
    } else if (len > 125) {
      len = 125;
      claimed = len;
    }
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(claimed, n - i));
    out += static_cast<char>(first);
    out += static_cast<char>(0x80 | (len >= 254 ? (len == 254 ? 126 : 127) : len));
    out += ext;
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    out.append(key, 4);
    for (std::size_t k = 0; k < take; ++k) out += static_cast<char>(d[i + k] ^ key[k % 4]);
    i += take;
  }
  return out;
}

bool validCloseCode(unsigned code) {
  return (code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006) || (code >= 3000 && code <= 4999);
}

// The server's side: complete frames, never masked, known opcodes, one close at most and
// nothing after it.
void checkServerFrames(std::string_view s) {
  bool closed = false;
  while (!s.empty()) {
    if (closed || s.size() < 2) std::abort();
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned op = b(0) & 0x0F;
    if ((b(0) & 0x70) != 0 || (b(1) & 0x80) != 0) std::abort();
    if (op != 0 && op != 1 && op != 2 && op != 8 && op != 9 && op != 10) std::abort();
    std::uint64_t len = b(1) & 0x7F;
    std::size_t at = 2;
    if (len == 126 || len == 127) {
      std::size_t bytes = len == 126 ? 2 : 8;
      if (s.size() < 2 + bytes) std::abort();
      len = 0;
      for (std::size_t k = 0; k < bytes; ++k) len = len << 8 | b(2 + k);
      at += bytes;
    }
    if (s.size() - at < len) std::abort();
    if (op == 8) {
      if (len == 1) std::abort();
      if (len >= 2 && !validCloseCode(b(at) << 8 | b(at + 1))) std::abort();
      closed = true;
    }
    s.remove_prefix(at + static_cast<std::size_t>(len));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static unsigned runs = 0;
  FeedServer& srv = Server();
  int s = DialPatiently(srv.port);
  SendAll(s, kUpgrade);
  std::string reply;
  std::string header = ReadHeader(s, reply);
  if (header.rfind("HTTP/1.1 101 ", 0) != 0) {
    std::fprintf(stderr, "upgrade refused: \"%s\"\n", header.c_str());
    std::abort();
  }

  std::string payload = data[0] & 1 ? frames(data + 1, size - 1)
                                     : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  SendAll(s, payload);
  ::shutdown(s, SHUT_WR);
  if (!ReadToEnd(s, reply)) std::abort();
  ::close(s);
  checkServerFrames(reply);
  if (++runs % 16 == 0) srv.CheckAlive();
  return 0;
}
