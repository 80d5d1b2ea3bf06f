#include "catalogue/catalogue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ferry::test {
namespace {

using namespace ferry::catalogue;

using ::testing::HasSubstr;

class CatalogueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto loaded = Load();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
  }
  static const SurfaceDevice& Row(int number) { return surfaceDevices().at(number - 1); }
};

// A grid numbered 0.. in reading order.
std::vector<std::vector<std::int64_t>> grid(int rows, int cols) {
  std::vector<std::vector<std::int64_t>> g(rows);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) g[r].push_back(r * cols + c);
  return g;
}

struct RowFacts {
  int number;
  const char* id;
  const char* label;
  const char* type;
  const char* category;
  std::uint16_t vendor;
  std::uint16_t product;
  const char* driver;
  bool usb;
  int keyRows, keyCols;
  std::uint64_t width, height;
};

const RowFacts kRows[] = {
    {1, "StreamDeckStudio", "Stream Deck Studio", "streamdeck", "streamdeck", 4057, 0x00AA, "studio_gen1", false, 2, 16, 144, 112},
    {2, "StreamDeckMini", "Stream Deck Mini", "streamdeck", "streamdeck", 4057, 0x0063, "base_gen1", true, 2, 3, 80, 80},
    {3, "StreamDeckXL", "Stream Deck XL 2019", "streamdeck", "streamdeck", 4057, 0x006C, "base_gen2", true, 4, 8, 96, 96},
    {4, "StreamDeckXLV2", "Stream Deck XL 2022", "streamdeck", "streamdeck", 4057, 0x008F, "base_gen2", true, 4, 8, 96, 96},
    {5, "StreamDeckOriginal", "Stream Deck 15 2017", "streamdeck", "streamdeck", 4057, 0x0060, "base_gen1", true, 3, 5, 72, 72},
    {6, "StreamDeckOriginalMK2", "Stream Deck 15 MK.2", "streamdeck", "streamdeck", 4057, 0x0080, "base_gen2", true, 3, 5, 72, 72},
    {7, "StreamDeckOriginalV2", "Stream Deck 15 2019", "streamdeck", "streamdeck", 4057, 0x006D, "base_gen2", true, 3, 5, 72, 72},
    {8, "StreamDeckSK", "Stream Deck Scissor Keys", "streamdeck", "streamdeck", 4057, 0x00A5, "base_gen2", true, 3, 5, 72, 72},
    {9, "StreamDeckPlus", "Stream Deck Plus", "streamdeck", "streamdeck", 4057, 0x0084, "base_gen2", true, 3, 4, 120, 120},
    {10, "StreamDeckPedal", "Stream Deck Pedal", "streamdeck-pedal", "streamdeck", 4057, 0x0086, "pedal_gen1", true, 1, 3, 0, 0},
    {11, "StreamDeckNetworkDock", "Stream Deck Network Dock", "streamdeck-dock", "streamdeck-dock", 0, 0, "cora_gen1", false, 0, 0, 0, 0},
    {12, "StreamDeckMiniV2", "Stream Deck Mini", "streamdeck", "streamdeck", 4057, 0x0090, "base_gen1", true, 2, 3, 80, 80},
    {13, "StreamDeckXLV2", "Stream Deck 32 Module", "streamdeck", "streamdeck", 4057, 0x00BA, "base_gen2", true, 4, 8, 96, 96},
    {14, "StreamDeck15Module", "Stream Deck 15 Module", "streamdeck", "streamdeck", 4057, 0x00B9, "base_gen2", true, 4, 8, 96, 96},
    {15, "StreamDeck6Module", "Stream Deck 6 Module", "streamdeck", "streamdeck", 4057, 0x00B8, "base_gen1", true, 2, 3, 80, 80},
    {16, "StreamDeckMiniDiscord", "Stream Deck Mini Discord", "streamdeck", "streamdeck", 4057, 0x00B3, "base_gen1", true, 2, 3, 80, 80},
    {17, "StreamDeckNeo", "Stream Deck Neo", "streamdeck", "streamdeck", 4057, 0x009A, "base_gen2", true, 3, 4, 96, 96},
    {18, "AppleIpadMini", "iPad Mini", "streamdeck", "apple", 0, 0, "ipad", false, 6, 8, 144, 112},
    {19, "Custom", "Custom", "streamdeck", "custom", 0, 0, "custom", false, 0, 0, 0, 0},
    {20, "densitron-2ru", "Densitron 2 RU Panel (54 Tactile)", "streamdeck", "densitron", 0, 0, "densitron", false, 3, 18, 74, 74},
    {21, "densitron-pd40", "Densitron ProDeck (40 Tactile)", "streamdeck", "densitron", 0, 0, "densitron", false, 5, 8, 100, 100},
    {22, "densitron-2ru-touch", "Densitron 2 RU Panel (72 Touch)", "streamdeck", "densitron", 0, 0, "densitron", false, 4, 18, 106, 70},
    {23, "densitron-4ru-touch", "Densitron 4 RU Panel (144 Touch)", "streamdeck", "densitron", 0, 0, "densitron", false, 8, 18, 106, 78},
    {24, "densitron-pd48", "Densitron ProDeck (48 Touch)", "streamdeck", "densitron", 0, 0, "densitron", false, 6, 8, 159, 132},
};

TEST_F(CatalogueTest, EveryRowHasItsIdentityGridAndResolution) {
  ASSERT_EQ(surfaceDevices().size(), 24u);
  for (const RowFacts& f : kRows) {
    SCOPED_TRACE("row " + std::to_string(f.number));
    const SurfaceDevice& d = Row(f.number);
    EXPECT_EQ(d.Id, f.id);
    EXPECT_EQ(d.Label, f.label);
    EXPECT_EQ(d.Type, f.type);
    EXPECT_EQ(d.CategoryId, f.category);
    EXPECT_EQ(d.VendorId, f.vendor);
    EXPECT_EQ(d.ProductId, f.product);
    EXPECT_EQ(d.Driver, f.driver);
    EXPECT_EQ(d.UsbSupported, f.usb);
    EXPECT_TRUE(d.TcpSupported);
    if (f.number != 17) {
      EXPECT_EQ(d.Keys, grid(f.keyRows, f.keyCols));
    }
    EXPECT_EQ(d.Resolution, (SurfaceDeviceResolution{f.height, f.width}));
    if (f.number != 1 && f.number != 9) {
      EXPECT_TRUE(d.EncoderMap.empty());
    }
  }
}

// Whole rows compared field by field, chosen to cover every kind of unset optional,
// the encoders, the odd key grid and the nulls of the custom row.
TEST_F(CatalogueTest, RepresentativeRowsDecodeExactly) {
  SurfaceDevice studio;
  studio.CategoryId = "streamdeck";
  studio.Driver = "studio_gen1";
  studio.Editor = {5343, std::nullopt, std::nullopt, true, false, true, true, true, true, false, true, true, true, true, std::nullopt};
  studio.EncoderMap = {{true, true, 0, 0}, {true, true, 15, 0}};
  studio.Id = "StreamDeckStudio";
  studio.Keys = grid(2, 16);
  studio.Label = "Stream Deck Studio";
  studio.ModelNumber = "20GBO9901";
  studio.ProductId = 170;
  studio.Resolution = {112, 144};
  studio.ShortId = "SDS";
  studio.ShowTilt = true;
  studio.TcpSupported = true;
  studio.Type = "streamdeck";
  studio.VendorId = 4057;
  studio.VisibleInCreateList = true;
  EXPECT_EQ(Row(1), studio);

  SurfaceDevice original;
  original.CategoryId = "streamdeck";
  original.Driver = "base_gen1";
  original.Editor = {20001, std::nullopt, std::nullopt, true, false, true, true, true, true, true, true, true, std::nullopt, false, std::nullopt};
  original.Id = "StreamDeckOriginal";
  original.Keys = grid(3, 5);
  original.Label = "Stream Deck 15 2017";
  original.ModelNumber = "20GAA9901";
  original.ProductId = 96;
  original.Resolution = {72, 72};
  original.TcpSupported = true;
  original.Type = "streamdeck";
  original.Unsupported = true;
  original.UsbSupported = true;
  original.VendorId = 4057;
  original.VisibleInCreateList = false;
  original.VisibleInCreateListSecondPage = false;
  EXPECT_EQ(Row(5), original);
  EXPECT_FALSE(Row(5).ShortId.has_value());

  SurfaceDevice plus = Row(9);
  EXPECT_EQ(plus.EncoderMap, (std::vector<SurfaceDeviceEncoderMapElem>{
                                 {std::nullopt, std::nullopt, 0, 2},
                                 {std::nullopt, std::nullopt, 1, 2},
                                 {std::nullopt, std::nullopt, 2, 2},
                                 {std::nullopt, std::nullopt, 3, 2}}));
  EXPECT_EQ(plus.VisibleInCreateListSecondPage, true);

  SurfaceDevice pedal = Row(10);
  EXPECT_EQ(pedal.Editor, (SurfaceDeviceEditor{20001, std::nullopt, std::nullopt, false, false, true, true, false, true, true,
                                               false, true, std::nullopt, false, std::nullopt}));

  SurfaceDevice dock;
  dock.CategoryId = "streamdeck-dock";
  dock.CustomId = "txt:dt=215";
  dock.Driver = "cora_gen1";
  dock.Editor = {5343, std::nullopt, true, false, false, true, true, false, true, false, true, true, true, false, std::nullopt};
  dock.Id = "StreamDeckNetworkDock";
  dock.Label = "Stream Deck Network Dock";
  dock.ModelNumber = "10GBW9901";
  dock.ShortId = "SDND";
  dock.ShowTilt = false;
  dock.TcpSupported = true;
  dock.Type = "streamdeck-dock";
  dock.VisibleInCreateList = true;
  EXPECT_EQ(Row(11), dock);

  EXPECT_EQ(Row(17).Keys, (std::vector<std::vector<std::int64_t>>{{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 10, -1, 9}}));

  SurfaceDevice ipad = Row(18);
  EXPECT_EQ(ipad.Editor, (SurfaceDeviceEditor{std::nullopt, "apple", std::nullopt, false, false, false, false, true, false,
                                              false, false, false, std::nullopt, false, true}));
  EXPECT_FALSE(ipad.ModelNumber.has_value());

  SurfaceDevice custom;
  custom.CategoryId = "custom";
  custom.Driver = "custom";
  custom.Editor = {std::nullopt, "web", std::nullopt, false, true, false, false, true, false, false, false, false, std::nullopt, false, true};
  custom.Id = "Custom";
  custom.Label = "Custom";
  custom.ShortId = "Custom";
  custom.TcpSupported = true;
  custom.Type = "streamdeck";
  custom.VisibleInCreateList = true;
  EXPECT_EQ(Row(19), custom);

  SurfaceDevice pd48 = Row(24);
  EXPECT_EQ(pd48.CustomId, "txt:type=DensitronProDeck48");
  EXPECT_EQ(pd48.ShortId, "DT-PD48");
  EXPECT_EQ(pd48.Editor, (SurfaceDeviceEditor{5343, std::nullopt, std::nullopt, true, false, true, true, true, true, false,
                                              true, true, std::nullopt, false, std::nullopt}));
  EXPECT_EQ(Row(20).Editor.ShowBrightness, false);
}

TEST_F(CatalogueTest, FifteenUsbRowsAllWithTheSameVendor) {
  int usb = 0;
  for (const SurfaceDevice& d : surfaceDevices()) {
    if (!d.UsbSupported) continue;
    ++usb;
    EXPECT_EQ(d.VendorId, 0x0FD9) << d.Id;
  }
  EXPECT_EQ(usb, 15);
}

TEST_F(CatalogueTest, LookupTakesTheFirstRowMatchingBothIds) {
  struct Case {
    std::uint16_t product, vendor;
    int expectedRow;  // 0: none
  };
  const Case cases[] = {
      {99, 4057, 2},    // the first "Stream Deck Mini"
      {144, 4057, 12},  // the second one, by its own product id
      {170, 4057, 1},   // found although not usable over USB
      {186, 4057, 13},  // shares its id with row 4
      {0, 0, 11},       // the first of the rows without USB identity
      {99, 0, 0},       // no wildcard on either id
      {0, 4057, 0},
      {4057, 99, 0},    // ids in the wrong order
      {0x1234, 4057, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.product) + "/" + std::to_string(c.vendor));
    auto found = GetSurfaceByPidVid(c.product, c.vendor);
    if (c.expectedRow == 0) {
      EXPECT_FALSE(found.has_value());
    } else {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, Row(c.expectedRow));
    }
  }
}

TEST_F(CatalogueTest, LookupHandsOutACopy) {
  auto found = GetSurfaceByPidVid(99, 4057);
  ASSERT_TRUE(found.has_value());
  found->Driver = "changed";
  found->Keys.clear();
  EXPECT_EQ(Row(2).Driver, "base_gen1");
  EXPECT_EQ(Row(2).Keys, grid(2, 3));
}

TEST(CatalogueDecode, UnknownKeysIgnoredAndNullOrAbsentKeepZero) {
  auto decoded = Decode(R"([{"id":"a","future":{"x":[1,"y"]},"product_id":null,"short_id":null,
                              "custom_id":"txt:k=v","editor":{"defaultPort":null,"icon":"web","other":1},
                              "keys":[[1,null],null],"resolution":{"width":3},"encoderMap":[null,{"x":-2}]},
                             null])");
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  ASSERT_EQ(decoded->size(), 2u);
  const SurfaceDevice& a = decoded->at(0);
  EXPECT_EQ(a.Id, "a");
  EXPECT_EQ(a.ProductId, 0);
  EXPECT_FALSE(a.ShortId.has_value());
  EXPECT_EQ(a.CustomId, "txt:k=v");
  EXPECT_FALSE(a.ModelNumber.has_value());
  EXPECT_FALSE(a.Editor.DefaultPort.has_value());
  EXPECT_EQ(a.Editor.Icon, "web");
  EXPECT_EQ(a.Keys, (std::vector<std::vector<std::int64_t>>{{1, 0}, {}}));
  EXPECT_EQ(a.Resolution, (SurfaceDeviceResolution{0, 3}));
  EXPECT_EQ(a.EncoderMap, (std::vector<SurfaceDeviceEncoderMapElem>{{}, {std::nullopt, std::nullopt, -2, 0}}));
  EXPECT_EQ(decoded->at(1), SurfaceDevice{});

  auto empty = Decode("[]");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(CatalogueDecode, NumbersMustFitTheirField) {
  struct Case {
    const char* json;
    const char* errorPath;  // nullptr: decodes
  };
  const Case cases[] = {
      {R"([{"product_id":65535,"vendor_id":0}])", nullptr},
      {R"([{"product_id":65536}])", "rows[0].product_id"},
      {R"([{"vendor_id":-1}])", "rows[0].vendor_id"},
      {R"([{"product_id":1.5}])", "rows[0].product_id"},
      {R"([{"product_id":1e2}])", "rows[0].product_id"},
      {R"([{"product_id":"99"}])", "rows[0].product_id"},
      {R"([{"editor":{"defaultPort":18446744073709551615}}])", nullptr},
      {R"([{"editor":{"defaultPort":18446744073709551616}}])", "rows[0].editor.defaultPort"},
      {R"([{"editor":{"defaultPort":-1}}])", "rows[0].editor.defaultPort"},
      {R"([{"resolution":{"height":-5}}])", "rows[0].resolution.height"},
      {R"([{"keys":[[-9223372036854775808, 9223372036854775807]]}])", nullptr},
      {R"([{},{"keys":[[0],[1,9223372036854775808]]}])", "rows[1].keys[1][1]"},
      {R"([{"encoderMap":[{"y":-9223372036854775809}]}])", "rows[0].encoderMap[0].y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto decoded = Decode(c.json);
    if (c.errorPath == nullptr) {
      EXPECT_TRUE(decoded.ok()) << decoded.error();
    } else {
      ASSERT_FALSE(decoded.ok());
      EXPECT_THAT(decoded.error(), HasSubstr(std::string(c.errorPath) + ":"));
    }
  }
}

TEST(CatalogueDecode, WrongKindsAndBrokenTextAreErrors) {
  const char* cases[] = {
      R"({"id":"a"})",                     // not a list of rows
      R"([1])",                            // a row that is not an object
      R"([{"usb_supported":"true"}])",     // text for a boolean
      R"([{"showTilt":1}])",               // number for an optional boolean
      R"([{"id":7}])",                     // number for a text
      R"([{"keys":[1,2]}])",               // a grid row that is not a list
      R"([{"encoderMap":{"x":1}}])",       // an object for a list
      R"([{"editor":[]}])",                // a list for an object
      R"([{"id":"a"})",                    // truncated
      "",                                  // empty
      "[{\"id\":\"\xff\"}]",               // invalid UTF-8
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto decoded = Decode(text);
    ASSERT_FALSE(decoded.ok());
    EXPECT_FALSE(decoded.error().empty());
  }
}

}  // namespace
}  // namespace ferry::test
