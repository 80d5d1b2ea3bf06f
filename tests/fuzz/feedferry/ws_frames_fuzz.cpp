// What a WebSocket client sends, read by the server's frame reader. The first input byte
// picks how the stream is split into reads, the rest is the stream. Whatever arrives, the
// reader ends in at most one close or failure, after which it takes nothing more, a ping's
// payload is never longer than a control frame may be, and a failure names a close code
// the server may send.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "feedferry/ws_frames.hpp"

using namespace ferry::feedferry;

namespace {

struct Sink : FrameReader::Sink {
  int ends = 0;
  void OnPing(std::string_view payload) override {
    if (payload.size() > 125 || ends) std::abort();
  }
  void OnPong() override {
    if (ends) std::abort();
  }
  void OnClose(std::uint16_t code) override {
    if (code != 0 && !ws::ValidCloseCode(code)) std::abort();
    ++ends;
  }
  void OnFail(std::uint16_t code) override {
    if (code != ws::kProtocolError && code != ws::kBadPayload && code != ws::kTooBig) std::abort();
    ++ends;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t segment = 1 + data[0] % 64;
  std::vector<std::uint8_t> stream(data + 1, data + size);
  FrameReader reader(512);
  Sink sink;
  bool open = true;
  for (std::size_t at = 0; at < stream.size(); at += segment) {
    bool more = reader.Feed(stream.data() + at, std::min(segment, stream.size() - at), sink);
    if (!open && more) std::abort();  // nothing is taken after the end
    open = open && more;
  }
  if (sink.ends > 1 || (sink.ends == 1) == open) std::abort();
  return 0;
}
