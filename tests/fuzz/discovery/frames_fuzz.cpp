// Frame reassembly and status decoding on arbitrary service bytes. The first byte picks
// how the rest is cut into reads; whatever the cuts, the frames found must be the same as
// when everything arrives in one read, and decoding must never misbehave.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "discovery/wire.hpp"

using ferry::discovery::DecodeQueryStatus;
using ferry::discovery::FrameReader;

namespace {

std::vector<std::string> drain(FrameReader& r) {
  std::vector<std::string> out;
  std::string p;
  std::uint32_t len;
  for (FrameReader::Got g; (g = r.Next(p, len)) != FrameReader::Got::Nothing;) {
    if (g == FrameReader::Got::Payload) {
      (void)DecodeQueryStatus(p);
      out.push_back(p);
    } else {
      out.push_back("oversized " + std::to_string(len));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 16 + 1;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const std::size_t n = size - 1;

  FrameReader whole;
  whole.Append(bytes, n);
  std::vector<std::string> expected = drain(whole);

  FrameReader pieces;
  std::vector<std::string> got;
  for (std::size_t off = 0; off < n; off += step) {
    pieces.Append(bytes + off, std::min(step, n - off));
    for (auto& p : drain(pieces)) got.push_back(std::move(p));
  }
  if (got != expected || pieces.Buffered() != whole.Buffered()) std::abort();
  if (pieces.Buffered() > n) std::abort();
  return 0;
}
