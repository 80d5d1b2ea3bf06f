#include "hidferry/relay/device_info_doc.hpp"

#include <bson/bson.h>

#include <memory>
#include <string>
#include <utility>

#include "hidferry/relay/packet.hpp"

namespace ferry::hidferry {
namespace {

struct BsonDoc {
  bson_t doc;
  BsonDoc() { bson_init(&doc); }
  ~BsonDoc() { bson_destroy(&doc); }
  BsonDoc(const BsonDoc&) = delete;
  BsonDoc& operator=(const BsonDoc&) = delete;
};

// Only USB, Bluetooth, I2C and SPI are known bus types; anything else reads as 0.
std::int32_t busType(int t) { return t >= 1 && t <= 4 ? t : 0; }

}  // namespace

Result<std::vector<std::uint8_t>> EncodeDeviceInfo(const hid::DeviceInfo& info) {
  // A client decodes strictly; a string that is not UTF-8 would make the whole answer
  // unreadable, so it is refused here instead.
  const std::pair<const char*, const std::string*> texts[] = {
      {"path", &info.path}, {"serialnbr", &info.serial}, {"mfrstr", &info.manufacturer}, {"productstr", &info.product}};
  for (const auto& [key, text] : texts) {
    if (!bson_utf8_validate(text->data(), text->size(), false))
      return Error{std::string("device info \"") + key + "\" is not valid UTF-8"};
  }
  BsonDoc d;
  bson_t* b = &d.doc;
  bool ok = bson_append_utf8(b, "path", -1, info.path.data(), static_cast<int>(info.path.size())) &&
            bson_append_int32(b, "vendorid", -1, info.vendorId) &&
            bson_append_int32(b, "productid", -1, info.productId) &&
            bson_append_utf8(b, "serialnbr", -1, info.serial.data(), static_cast<int>(info.serial.size())) &&
            bson_append_int32(b, "releasenbr", -1, info.release) &&
            bson_append_utf8(b, "mfrstr", -1, info.manufacturer.data(), static_cast<int>(info.manufacturer.size())) &&
            bson_append_utf8(b, "productstr", -1, info.product.data(), static_cast<int>(info.product.size())) &&
            bson_append_int32(b, "usagepage", -1, info.usagePage) &&
            bson_append_int32(b, "usage", -1, info.usage) &&
            bson_append_int32(b, "interfacenbr", -1, info.interfaceNumber) &&
            bson_append_int32(b, "bustype", -1, busType(info.busType));
  if (!ok) return Error{"device info document could not be built"};
  if (b->len > kMaxPayload) return Error{"device info document too large: " + std::to_string(b->len) + " bytes"};
  const std::uint8_t* data = bson_get_data(b);
  return std::vector<std::uint8_t>(data, data + b->len);
}

}  // namespace ferry::hidferry
