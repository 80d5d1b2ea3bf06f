#include "fakehid_state.hpp"

#include <cstdio>
#include <cstdlib>

namespace ferry::fakehid::detail {
namespace {

void AppendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      out += n == 't' ? '\t' : n == 'n' ? '\n' : n;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::vector<std::uint8_t> Unhex(std::string_view s) {
  std::vector<std::uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::strtoul(std::string(s.substr(i, 2)).c_str(), nullptr, 16)));
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

long Num(std::string_view s) { return std::strtol(std::string(s).c_str(), nullptr, 10); }

}  // namespace

std::string EncodeDevices(const std::vector<DeviceRecord>& devices) {
  std::string out;
  for (const auto& d : devices) {
    out += std::to_string(d.slot) + '\t';
    AppendEscaped(out, d.path);
    out += '\t' + std::to_string(d.vendorId) + '\t' + std::to_string(d.productId) + '\t';
    AppendEscaped(out, d.serial);
    out += '\t' + std::to_string(d.release) + '\t';
    AppendEscaped(out, d.manufacturer);
    out += '\t';
    AppendEscaped(out, d.product);
    out += '\t' + std::to_string(d.usagePage) + '\t' + std::to_string(d.usage) + '\t' +
           std::to_string(d.interfaceNumber) + '\t' + std::to_string(d.busType) + '\t' +
           (d.answerFeatures ? "1" : "0") + '\t';
    bool first = true;
    for (const auto& [id, bytes] : d.featureAnswers) {
      if (!first) out += ',';
      first = false;
      out += std::to_string(id) + ':' + Hex(bytes);
    }
    out += '\t';
    out += d.noSerial ? '1' : '0';
    out += d.noManufacturer ? '1' : '0';
    out += d.noProduct ? '1' : '0';
    out += '\n';
  }
  return out;
}

std::vector<DeviceRecord> DecodeDevices(std::string_view text) {
  std::vector<DeviceRecord> devices;
  for (auto line : Split(text, '\n')) {
    if (line.empty()) continue;
    auto f = Split(line, '\t');
    if (f.size() < 14) continue;
    DeviceRecord d;
    d.slot = static_cast<std::uint32_t>(Num(f[0]));
    d.path = Unescape(f[1]);
    d.vendorId = static_cast<std::uint16_t>(Num(f[2]));
    d.productId = static_cast<std::uint16_t>(Num(f[3]));
    d.serial = Unescape(f[4]);
    d.release = static_cast<std::uint16_t>(Num(f[5]));
    d.manufacturer = Unescape(f[6]);
    d.product = Unescape(f[7]);
    d.usagePage = static_cast<std::uint16_t>(Num(f[8]));
    d.usage = static_cast<std::uint16_t>(Num(f[9]));
    d.interfaceNumber = static_cast<int>(Num(f[10]));
    d.busType = static_cast<int>(Num(f[11]));
    d.answerFeatures = f[12] == "1";
    if (!f[13].empty()) {
      for (auto item : Split(f[13], ',')) {
        auto colon = item.find(':');
        if (colon == std::string_view::npos) continue;
        d.featureAnswers[static_cast<std::uint8_t>(Num(item.substr(0, colon)))] =
            Unhex(item.substr(colon + 1));
      }
    }
    if (f.size() > 14 && f[14].size() == 3) {
      d.noSerial = f[14][0] == '1';
      d.noManufacturer = f[14][1] == '1';
      d.noProduct = f[14][2] == '1';
    }
    devices.push_back(std::move(d));
  }
  return devices;
}

std::u32string DecodeLenientUtf8(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int extra = b >= 0xF0 && b < 0xF8 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    if (b >= 0xF8) extra = 0;
    char32_t cp = extra == 3 ? b & 0x07 : extra == 2 ? b & 0x0F : extra == 1 ? b & 0x1F : b;
    bool ok = i + extra < s.size() || extra == 0;
    for (int k = 1; ok && k <= extra; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      out += static_cast<char32_t>(b);
      ++i;
      continue;
    }
    out += cp;
    i += 1 + extra;
  }
  return out;
}

std::string SlotPrefix(std::uint32_t slot) { return std::to_string(slot) + "-"; }

}  // namespace ferry::fakehid::detail
