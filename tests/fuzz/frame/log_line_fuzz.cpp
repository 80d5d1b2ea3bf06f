// Any bytes as a log message: the encoded entry is exactly one line of valid JSON and
// UTF-8, '<', '>' and '&' never appear raw, and decoding it gives back the message with
// every byte that does not start a valid UTF-8 sequence replaced by U+FFFD.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "frame/log.hpp"
#include "frame/log_line.hpp"

namespace {

// An independent reading of the replacement rule: shortest forms only, no surrogates,
// nothing past U+10FFFF; one U+FFFD per byte that cannot start a sequence.
std::size_t validAt(std::string_view s, std::size_t i) {
  auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = u(0);
  if (c < 0x80) return 1;
  std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((u(k) & 0xC0) != 0x80) return 0;
  if (c == 0xE0 && u(1) < 0xA0) return 0;   // overlong
  if (c == 0xED && u(1) > 0x9F) return 0;   // surrogate
  if (c == 0xF0 && u(1) < 0x90) return 0;   // overlong
  if (c == 0xF4 && u(1) > 0x8F) return 0;   // past U+10FFFF
  return n;
}

std::string expected(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = validAt(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = validAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  // A short prefix up to the first NUL plays the app name, so both fields see hostile text.
  std::size_t cut = all.find('\0');
  std::string_view app = cut == std::string_view::npos || cut > 16 ? std::string_view("app") : all.substr(0, cut);
  std::string_view msg = cut == std::string_view::npos || cut > 16 ? all : all.substr(cut + 1);

  std::string line = ferry::log::EncodeEntry(app, "info", msg, 1700000000);
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
  if (line.find_first_of("<>&") != std::string::npos) std::abort();
  for (unsigned char c : line)
    if (c < 0x20 && c != '\n') std::abort();
  if (!validUtf8(line)) std::abort();

  nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object() || j.size() != 4) std::abort();
  if (j["msg"] != expected(msg) || j["app"] != expected(app) || j["level"] != "info") std::abort();
  if (!j["time"].is_string()) std::abort();
  // Keys in sorted order, as the line layout promises.
  if (line.rfind("{\"app\":", 0) != 0) std::abort();
  return 0;
}
