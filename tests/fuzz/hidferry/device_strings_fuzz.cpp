// Device strings as the HID library hands them over (wide characters, any values), turned
// into the texts a relay publishes: the device-information document, the DNS-SD instance
// and TXT items, the discovery entry. Input: three wide strings (serial, manufacturer,
// product) of 4-byte units separated by a zero unit, each cut to USB's 126 characters.
// Every text that comes out is valid UTF-8, every document validates and carries those
// texts, and the announcement can always be made.
#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/wire.hpp"
#include "hid/hid_device.hpp"
#include "hidferry/device.hpp"
#include "hidferry/publisher/mdns_publisher.hpp"
#include "hidferry/relay/device_info_doc.hpp"
#include "mdns/service.hpp"

using namespace ferry;

namespace {

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || s.size() - i < n) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    unsigned char d = static_cast<unsigned char>(s[i + 1 < s.size() ? i + 1 : i]);
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F))
      return false;
    i += n;
  }
  return true;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += cp;
    i += n;
  }
  return out;
}

std::u32string expected(const std::wstring& w) {
  std::u32string out;
  for (wchar_t c : w) {
    auto u = static_cast<std::uint32_t>(c);
    out += (u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF ? U'\uFFFD' : static_cast<char32_t>(u);
  }
  return out;
}

std::vector<std::wstring> wideStrings(const std::uint8_t* data, std::size_t size) {
  std::vector<std::wstring> out(1);
  for (std::size_t i = 0; i + 4 <= size && out.size() <= 3; i += 4) {
    std::uint32_t u;
    std::memcpy(&u, data + i, 4);
    if (u == 0) {
      out.emplace_back();
      continue;
    }
    if (out.back().size() < 126) out.back() += static_cast<wchar_t>(u);
  }
  out.resize(3);
  return out;
}

std::string utf8Element(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, key) || !BSON_ITER_HOLDS_UTF8(&it)) std::abort();
  std::uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  return std::string(s, len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto w = wideStrings(data, size);
  hid::DeviceInfo info;
  info.path = "/dev/hidraw-fuzz";
  info.vendorId = 0x0fd9;
  info.productId = 0x0080;
  info.serial = hid::WideToUtf8(w[0].c_str());
  info.manufacturer = hid::WideToUtf8(w[1].c_str());
  info.product = hid::WideToUtf8(w[2].c_str());
  const std::string* texts[] = {&info.serial, &info.manufacturer, &info.product};
  for (int k = 0; k < 3; ++k) {
    if (!validUtf8(*texts[k])) std::abort();
    // Every scalar value comes through unchanged, anything else as U+FFFD.
    if (decode(*texts[k]) != expected(w[k])) std::abort();
  }

  auto doc = hidferry::EncodeDeviceInfo(info);
  if (!doc) std::abort();  // 3 x 126 characters always fit a packet
  bson_t b;
  if (!bson_init_static(&b, doc->data(), doc->size()) || !bson_validate(&b, BSON_VALIDATE_UTF8, nullptr)) std::abort();
  if (utf8Element(&b, "serialnbr") != info.serial || utf8Element(&b, "mfrstr") != info.manufacturer ||
      utf8Element(&b, "productstr") != info.product)
    std::abort();

  hidferry::Device d;
  d.path = info.path;
  d.vendorId = info.vendorId;
  d.productId = info.productId;
  d.serial = info.serial;
  d.manufacturer = info.manufacturer;
  d.product = info.product;
  d.port = 21001;

  auto entry = hidferry::BuildDiscoveryEntry(d, "10.77.0.1", 21001, "10.77.0.2:9000");
  auto encoded = discovery::EncodeEntry(entry);
  if (!encoded) std::abort();
  bson_t e;
  if (!bson_init_static(&e, reinterpret_cast<const std::uint8_t*>(encoded->data()), encoded->size()) ||
      !bson_validate(&e, BSON_VALIDATE_UTF8, nullptr))
    std::abort();

  const std::string instance = hidferry::ServiceInstanceName(d.serial);
  if (instance.size() > 63 || !validUtf8(instance)) std::abort();
  mdns::Service service{instance, hidferry::kServiceType, "local.", 21001, hidferry::ServiceTxt(d)};
  auto records = mdns::NewServiceRecords(service, "box", 120);
  // A device nobody can find is a device never served (devices without a serial are not relayed).
  if (!records && !d.serial.empty()) std::abort();
  return 0;
}
