#include "hidferry/relay/device_info_doc.hpp"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferry::test {
namespace {

using namespace ferry::hidferry;

hid::DeviceInfo sample() {
  hid::DeviceInfo i;
  i.path = "/dev/hidraw3";
  i.vendorId = 0x0fd9;
  i.productId = 0x0080;
  i.serial = "CL12345";
  i.release = 0x0100;
  i.manufacturer = "Maker";
  i.product = "Panel \xC3\xA9";  // UTF-8 beyond ASCII is fine
  i.usagePage = 0x000C;
  i.usage = 0x0001;
  i.interfaceNumber = 0;
  i.busType = 1;
  return i;
}

struct Element {
  std::string key;
  bson_type_t type;
  std::string text;
  std::int32_t number = 0;
};

// Decodes with libbson's strict checks, so a peer that validates accepts the document.
std::vector<Element> elements(const std::vector<std::uint8_t>& doc) {
  bson_t b;
  EXPECT_TRUE(bson_init_static(&b, doc.data(), doc.size()));
  size_t offset = 0;
  EXPECT_TRUE(bson_validate(&b, BSON_VALIDATE_UTF8, &offset)) << "invalid at " << offset;
  std::vector<Element> out;
  bson_iter_t it;
  EXPECT_TRUE(bson_iter_init(&it, &b));
  while (bson_iter_next(&it)) {
    Element e{bson_iter_key(&it), bson_iter_type(&it), "", 0};
    if (e.type == BSON_TYPE_UTF8) e.text = bson_iter_utf8(&it, nullptr);
    if (e.type == BSON_TYPE_INT32) e.number = bson_iter_int32(&it);
    out.push_back(e);
  }
  return out;
}

TEST(DeviceInfoDoc, ElevenElementsInOrderWithTheirTypes) {
  auto doc = EncodeDeviceInfo(sample());
  ASSERT_TRUE(doc) << doc.error();
  std::uint32_t declared = doc.value()[0] | doc.value()[1] << 8 | doc.value()[2] << 16 | doc.value()[3] << 24;
  EXPECT_EQ(declared, doc.value().size());
  const std::vector<Element> want = {
      {"path", BSON_TYPE_UTF8, "/dev/hidraw3"},   {"vendorid", BSON_TYPE_INT32, "", 0x0fd9},
      {"productid", BSON_TYPE_INT32, "", 0x80},   {"serialnbr", BSON_TYPE_UTF8, "CL12345"},
      {"releasenbr", BSON_TYPE_INT32, "", 0x100}, {"mfrstr", BSON_TYPE_UTF8, "Maker"},
      {"productstr", BSON_TYPE_UTF8, "Panel \xC3\xA9"}, {"usagepage", BSON_TYPE_INT32, "", 0x0C},
      {"usage", BSON_TYPE_INT32, "", 1},          {"interfacenbr", BSON_TYPE_INT32, "", 0},
      {"bustype", BSON_TYPE_INT32, "", 1},
  };
  auto got = elements(doc.value());
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].key);
    EXPECT_EQ(got[i].key, want[i].key);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].text, want[i].text);
    EXPECT_EQ(got[i].number, want[i].number);
  }
}

TEST(DeviceInfoDoc, EdgeValues) {
  hid::DeviceInfo i = sample();
  i.vendorId = 0xFFFF;     // stays positive in a 32-bit integer
  i.interfaceNumber = -1;  // hidapi's "unknown"
  i.busType = 7;           // not one of the four known buses
  i.serial = "";
  auto got = elements(EncodeDeviceInfo(i).value());
  EXPECT_EQ(got[1].number, 0xFFFF);
  EXPECT_EQ(got[3].text, "");
  EXPECT_EQ(got[9].number, -1);
  EXPECT_EQ(got[10].number, 0);
}

TEST(DeviceInfoDoc, RefusesWhatAPeerCouldNotDecode) {
  hid::DeviceInfo bad = sample();
  bad.path = "/dev/\xFF\xFE";
  auto r = EncodeDeviceInfo(bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("path"), std::string::npos);

  hid::DeviceInfo huge = sample();
  huge.product.assign(70000, 'x');  // the answer's length field has 16 bits
  EXPECT_FALSE(EncodeDeviceInfo(huge));
}

}  // namespace
}  // namespace ferry::test
