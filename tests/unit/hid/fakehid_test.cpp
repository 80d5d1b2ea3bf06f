// The simulated hidapi library as a program sees it through plain hidapi calls.
#include <hidapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "fakehid/fakehid_control.hpp"

namespace ferry::test {
namespace {

using namespace ferry::fakehid;

using ::testing::ElementsAre;

std::string narrow(const wchar_t* w) {
  std::string out;
  for (; w && *w; ++w) out += static_cast<char>(*w);
  return out;
}

struct Listed {
  std::string path;
  std::uint16_t vid, pid;
  std::string serial;
  bool operator==(const Listed&) const = default;
};

std::vector<Listed> listDevices(unsigned short vid = 0, unsigned short pid = 0) {
  std::vector<Listed> out;
  hid_device_info* devs = hid_enumerate(vid, pid);
  for (auto* d = devs; d; d = d->next) {
    out.push_back({d->path, d->vendor_id, d->product_id, narrow(d->serial_number)});
  }
  hid_free_enumeration(devs);
  return out;
}

class FakeHidTest : public ::testing::Test {
 protected:
  void SetUp() override { hid_.ExportEnv(); }
  FakeHid hid_;
};

TEST_F(FakeHidTest, DeviceListFollowsPlugAndUnplug) {
  EXPECT_TRUE(listDevices().empty());
  EXPECT_STREQ(hid_error(nullptr), L"No HID devices found in the system.");

  DeviceSpec other;
  other.path = "/dev/hidraw-x";
  other.vendorId = 1;
  other.productId = 2;
  other.serial = "X1";
  hid_.Plug(PanelSpec("A1"));
  hid_.Plug(other);
  EXPECT_THAT(listDevices(), ElementsAre(Listed{"/dev/hidraw-sim-A1", 0x0FD9, 0x0080, "A1"},
                                  Listed{"/dev/hidraw-x", 1, 2, "X1"}));
  EXPECT_THAT(listDevices(1, 2), ElementsAre(Listed{"/dev/hidraw-x", 1, 2, "X1"}));

  hid_device_info* devs = hid_enumerate(0x0FD9, 0);
  ASSERT_NE(devs, nullptr);
  EXPECT_STREQ(devs->manufacturer_string, L"Simulated Devices");
  EXPECT_EQ(devs->release_number, 0x0200);
  EXPECT_EQ(devs->usage_page, 0x000C);
  EXPECT_EQ(devs->interface_number, 0);
  EXPECT_EQ(devs->bus_type, HID_API_BUS_USB);
  hid_free_enumeration(devs);

  hid_.Unplug("/dev/hidraw-sim-A1");
  EXPECT_THAT(listDevices(), ElementsAre(Listed{"/dev/hidraw-x", 1, 2, "X1"}));
}

TEST_F(FakeHidTest, StringsKeepCodePointsThatNoConversionAccepts) {
  DeviceSpec d = PanelSpec("S\xED\xA0\x80" "1");
  d.product = "Pan\xC3\xA9l";
  hid_.Plug(d);
  hid_device_info* devs = hid_enumerate(0, 0);
  ASSERT_NE(devs, nullptr);
  EXPECT_EQ(std::wstring(devs->serial_number), std::wstring(L"S\xD800" L"1"));
  EXPECT_EQ(std::wstring(devs->product_string), std::wstring(L"Pan\u00E9l"));
  hid_free_enumeration(devs);
}

TEST_F(FakeHidTest, InputReachesEveryOpenHandle) {
  hid_.Plug(PanelSpec("A1"));
  const std::string path = "/dev/hidraw-sim-A1";
  hid_device* a = hid_open_path(path.c_str());
  hid_device* b = hid_open_path(path.c_str());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(hid_.OpenHandles(path), 2);

  unsigned char buf[64];
  EXPECT_EQ(hid_read_timeout(a, buf, sizeof buf, 0), 0);
  EXPECT_EQ(hid_.PushInput(path, {1, 2, 3}), 2);
  for (hid_device* h : {a, b}) {
    ASSERT_EQ(hid_read_timeout(h, buf, sizeof buf, 1000), 3);
    EXPECT_EQ(buf[2], 3);
  }
  // A report longer than the caller's buffer is cut, as hidraw does.
  hid_.PushInput(path, std::vector<std::uint8_t>(100, 7));
  EXPECT_EQ(hid_read_timeout(a, buf, 10, 1000), 10);

  hid_close(a);
  hid_close(b);
  EXPECT_EQ(hid_.OpenHandles(path), 0);
  EXPECT_EQ(hid_.PushInput(path, {1}, std::chrono::milliseconds(10)), 0);
}

TEST_F(FakeHidTest, CallsAreLoggedInOrderWithTheirBytes) {
  DeviceSpec d = PanelSpec("A1");
  d.featureAnswers[5] = {5, 'v', '2'};
  hid_.Plug(d);
  hid_device* h = hid_open_path(d.path.c_str());
  ASSERT_NE(h, nullptr);

  const unsigned char out[] = {0, 7, 8};
  EXPECT_EQ(hid_write(h, out, sizeof out), 3);
  const unsigned char reset[] = {3, 2, 0, 0};
  EXPECT_EQ(hid_send_feature_report(h, reset, sizeof reset), 4);
  unsigned char fw[32] = {4};
  EXPECT_EQ(hid_get_feature_report(h, fw, sizeof fw), 32);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(fw) + 6), "1.00.000");
  unsigned char configured[8] = {5};
  EXPECT_EQ(hid_get_feature_report(h, configured, sizeof configured), 3);
  EXPECT_EQ(configured[2], '2');
  ASSERT_NE(hid_get_device_info(h), nullptr);
  hid_close(h);

  auto calls = hid_.Calls();
  std::vector<CallKind> kinds;
  for (const auto& c : calls) {
    kinds.push_back(c.kind);
    EXPECT_EQ(c.path, d.path);
    EXPECT_EQ(c.pid, getpid());
  }
  EXPECT_THAT(kinds, ElementsAre(CallKind::Open, CallKind::Write, CallKind::SendFeature,
                                 CallKind::GetFeature, CallKind::GetFeature, CallKind::DeviceInfo,
                                 CallKind::Close));
  EXPECT_THAT(calls[1].data, ElementsAre(0, 7, 8));
  EXPECT_THAT(calls[2].data, ElementsAre(3, 2, 0, 0));
  EXPECT_EQ(calls[3].data.size(), 32u);
  EXPECT_EQ(calls[3].data[6], '1');

  hid_.SetLogPayloads(false);
  h = hid_open_path(d.path.c_str());
  hid_write(h, out, sizeof out);
  auto write = hid_.WaitForCall(IsWrite(), std::chrono::seconds(1), calls.size());
  ASSERT_TRUE(write);
  EXPECT_TRUE(write->data.empty());
  EXPECT_EQ(write->length, 3u);
  hid_close(h);
}

// Each injected failure, the text hidapi 0.13 leaves behind, and that the call after it
// succeeds again.
TEST_F(FakeHidTest, InjectedFailuresGiveTheLibrarysTexts) {
  const std::string path = "/dev/hidraw-sim-A1";
  hid_.Plug(PanelSpec("A1"));

  EXPECT_EQ(hid_open_path("/dev/none"), nullptr);
  EXPECT_STREQ(hid_error(nullptr),
               L"Failed to open a device with path '/dev/none': No such file or directory");
  hid_.FailOpen(path);
  EXPECT_EQ(hid_open_path(path.c_str()), nullptr);
  EXPECT_STREQ(hid_error(nullptr),
               L"Failed to open a device with path '/dev/hidraw-sim-A1': Permission denied");
  hid_device* h = hid_open_path(path.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(hid_error(h), L"Success");

  const unsigned char data[] = {0, 1};
  unsigned char buf[16] = {1};
  hid_.FailWrite(path, 2);
  EXPECT_EQ(hid_write(h, data, 2), -1);
  EXPECT_STREQ(hid_error(h), L"Input/output error");
  EXPECT_EQ(hid_write(h, data, 2), -1);
  EXPECT_EQ(hid_write(h, data, 2), 2);
  EXPECT_STREQ(hid_error(h), L"Success");

  hid_.RefuseSendFeature(path);
  EXPECT_EQ(hid_send_feature_report(h, data, 2), -1);
  EXPECT_STREQ(hid_error(h), L"ioctl (SFEATURE): Broken pipe");
  hid_.RefuseGetFeature(path);
  EXPECT_EQ(hid_get_feature_report(h, buf, sizeof buf), -1);
  EXPECT_STREQ(hid_error(h), L"ioctl (GFEATURE): Broken pipe");
  hid_.FailDeviceInfo(path);
  EXPECT_EQ(hid_get_device_info(h), nullptr);
  EXPECT_STREQ(hid_error(h), L"Failed to stat device handle");
  EXPECT_NE(hid_get_device_info(h), nullptr);

  EXPECT_EQ(hid_.InjectReadError(path), 1);
  EXPECT_EQ(hid_read_timeout(h, buf, sizeof buf, 1000), -1);
  EXPECT_STREQ(hid_error(h), L"Input/output error");

  // 0.13's flaw, kept on purpose: a read wipes the text of a failed send on the handle.
  hid_.FailWrite(path);
  hid_write(h, data, 2);
  EXPECT_EQ(hid_read_timeout(h, buf, sizeof buf, 0), 0);
  EXPECT_STREQ(hid_error(h), L"Success");

  hid_device* fresh = hid_open_path(path.c_str());
  ASSERT_NE(fresh, nullptr);
  hid_.Unplug(path);
  EXPECT_EQ(hid_read_timeout(h, buf, sizeof buf, 1000), -1);
  EXPECT_STREQ(hid_error(h), L"hid_read_timeout: unexpected poll error (device disconnected)");
  EXPECT_EQ(hid_write(h, data, 2), -1);
  EXPECT_STREQ(hid_error(h), L"No such device");
  // As on a real hidraw device: the record fetched before the unplug is kept, a first
  // fetch after it fails.
  EXPECT_NE(hid_get_device_info(h), nullptr);
  EXPECT_EQ(hid_get_device_info(fresh), nullptr);
  EXPECT_STREQ(hid_error(fresh), L"Couldn't create hid_device_info");
  hid_close(fresh);
  hid_close(h);

  // A re-plug is a new device: new handles work, no failure carries over.
  hid_.Plug(PanelSpec("A1"));
  h = hid_open_path(path.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(hid_write(h, data, 2), 2);
  hid_close(h);
}

TEST_F(FakeHidTest, UnplugWakesABlockedReader) {
  const std::string path = "/dev/hidraw-sim-A1";
  hid_.Plug(PanelSpec("A1"));
  hid_device* h = hid_open_path(path.c_str());
  ASSERT_NE(h, nullptr);
  std::thread unplug([&] {
    hid_.WaitForCall(IsOpen());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    hid_.Unplug(path);
  });
  unsigned char buf[8];
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(hid_read_timeout(h, buf, sizeof buf, 5000), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  unplug.join();
  hid_close(h);
}

}  // namespace
}  // namespace ferry::test
