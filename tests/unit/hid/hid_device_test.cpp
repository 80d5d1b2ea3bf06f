// HidDevice against the simulated library: identity, every call's texts, and reading on one
// thread while another sends.
#include "hid/hid_device.hpp"

#include <hidapi.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <thread>

#include "fakehid/fakehid_control.hpp"

#if defined(__SANITIZE_THREAD__)
// The bypass test below relies on the first race ending the process.
extern "C" const char* __tsan_default_options() { return "halt_on_error=1"; }
#endif

namespace ferry::test {
namespace {

using namespace ferry::hid;

using fakehid::CallKind;
using fakehid::FakeHid;
using fakehid::PanelSpec;

const std::string kPath = "/dev/hidraw-sim-A1";

class HidDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hid_.ExportEnv();
    hid_.Plug(PanelSpec("A1"));
  }
  std::unique_ptr<HidDevice> OpenPanel() {
    auto dev = HidDevice::Open(kPath);
    EXPECT_TRUE(dev.ok()) << dev.error();
    return dev.ok() ? std::move(dev.value()) : nullptr;
  }
  FakeHid hid_;
};

TEST(WideToUtf8, SameTextUnderEveryLocale) {
  struct Case {
    const wchar_t* wide;
    std::string utf8;
  } cases[] = {
      {L"SER-01", "SER-01"},
      {L"", ""},
      {nullptr, "[N/A]"},  // the library gave no string at all
      {L"caf\u00E9 \u00C4\u03A9\u4E2D", "caf\xC3\xA9 \xC3\x84\xCE\xA9\xE4\xB8\xAD"},
      {L"\U0001F3B9", "\xF0\x9F\x8E\xB9"},
      {L"\x7F\x80\x7FF\x800\xFFFF", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},  // edges of each length
      {L"bad\xD800!", "bad\xEF\xBF\xBD!"},                                      // lone surrogate
      {L"x\xDFFF\x110000\x7FFFFFFF", "x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // no scalar values
  };
  for (const char* locale : {"C", "C.UTF-8"}) {
    ASSERT_NE(std::setlocale(LC_CTYPE, locale), nullptr);
    for (const Case& c : cases) EXPECT_EQ(WideToUtf8(c.wide), c.utf8) << locale << " " << c.utf8;
  }
  std::setlocale(LC_CTYPE, "C");
}

TEST_F(HidDeviceTest, EnumerateAndDeviceInfoGiveTheIdentity) {
  fakehid::DeviceSpec odd = PanelSpec("S\xED\xA0\x80", 0x006D, "/dev/hidraw-odd");
  odd.interfaceNumber = 2;
  odd.busType = 2;
  odd.noManufacturer = true;
  hid_.Plug(odd);

  auto listed = Enumerate();
  ASSERT_TRUE(listed.ok()) << listed.error();
  const auto& all = listed.value();
  ASSERT_EQ(all.size(), 2u);
  const DeviceInfo& a = all[0];
  EXPECT_EQ(a.path, kPath);
  EXPECT_EQ(a.vendorId, 0x0FD9);
  EXPECT_EQ(a.productId, 0x0080);
  EXPECT_EQ(a.serial, "A1");
  EXPECT_EQ(a.release, 0x0200);
  EXPECT_EQ(a.manufacturer, "Simulated Devices");
  EXPECT_EQ(a.product, "Simulated 15-key panel");
  EXPECT_EQ(a.usagePage, 0x000C);
  EXPECT_EQ(a.usage, 0x0001);
  EXPECT_EQ(a.interfaceNumber, 0);
  EXPECT_EQ(a.busType, 1);
  EXPECT_EQ(all[1].serial, "S\xEF\xBF\xBD");
  EXPECT_EQ(all[1].manufacturer, "[N/A]");

  auto dev = HidDevice::Open("/dev/hidraw-odd");
  ASSERT_TRUE(dev.ok()) << dev.error();
  auto info = dev.value()->GetDeviceInfo();
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->path, "/dev/hidraw-odd");
  EXPECT_EQ(info->productId, 0x006D);
  EXPECT_EQ(info->serial, "S\xEF\xBF\xBD");
  EXPECT_EQ(info->manufacturer, "[N/A]");
  EXPECT_EQ(info->interfaceNumber, 2);
  EXPECT_EQ(info->busType, 2);
}

// Out of descriptors the library lists nothing without a word; that must not read as an
// empty bus, while a bus that is really empty is one.
TEST_F(HidDeviceTest, ShortOfDescriptorsIsAFailureNotAnEmptyBus) {
  hid_.Plug(PanelSpec("B2"));  // the list changed: the next listing must read it
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(highest, 0);
  ::close(highest);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(highest + 2);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto starved = Enumerate();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(starved.ok());
  EXPECT_EQ(starved.error(), "Too many open files");

  auto listed = Enumerate();
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(listed.value().size(), 2u);
  hid_.Unplug(kPath);
  hid_.Unplug("/dev/hidraw-sim-B2");
  auto empty = Enumerate();
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty.value().empty());
}

TEST_F(HidDeviceTest, OpenFailuresCarryTheLibrarysText) {
  auto missing = HidDevice::Open("/dev/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Failed to open a device with path '/dev/none': No such file or directory");

  hid_.FailOpen(kPath, 1, EBUSY);
  auto busy = HidDevice::Open(kPath);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), "Failed to open a device with path '/dev/hidraw-sim-A1': Device or resource busy");
  EXPECT_EQ(hid_.OpenHandles(kPath), 0);

  // Opening takes two handles on some hidapi versions; a failure of the second one must
  // not leave the first open. Without a text the error reads "unspecified error".
  for (int after : {0, 1}) {
    SCOPED_TRACE(after);
    hid_.FailOpen(kPath, 1, 0, after);
    {
      auto dev = HidDevice::Open(kPath);
      if (after == 0 || !dev.ok()) {
        ASSERT_FALSE(dev.ok());
        EXPECT_EQ(dev.error(), "unspecified error");
      }
    }
    hid_.FailOpen(kPath, 0);
    EXPECT_EQ(hid_.OpenHandles(kPath), 0);
  }
}

struct SendCase {
  const char* name;
  std::function<void(FakeHid&)> inject;
  std::function<int(HidDevice&)> call;
  const char* failure;
};

// Every sending call: success leaves "Success", failure leaves the text, and the next
// success clears it again.
TEST_F(HidDeviceTest, SendCallsSetAndClearTheSendError) {
  auto dev = OpenPanel();
  ASSERT_TRUE(dev);
  const std::vector<std::uint8_t> report = {0, 1, 2};
  std::vector<SendCase> cases = {
      {"write", [](FakeHid& h) { h.FailWrite(kPath); },
       [&](HidDevice& d) { return d.Write(report); }, "Input/output error"},
      {"write without text", [](FakeHid& h) { h.FailWrite(kPath, 1, 0); },
       [&](HidDevice& d) { return d.Write(report); }, "unspecified error"},
      {"send feature", [](FakeHid& h) { h.RefuseSendFeature(kPath); },
       [&](HidDevice& d) { return d.SendFeatureReport(report); }, "ioctl (SFEATURE): Broken pipe"},
      {"get feature", [](FakeHid& h) { h.RefuseGetFeature(kPath); },
       [&](HidDevice& d) {
         std::vector<std::uint8_t> buf(32, 0);
         buf[0] = 4;
         return d.GetFeatureReport(buf);
       },
       "ioctl (GFEATURE): Broken pipe"},
      {"device info", [](FakeHid& h) { h.FailDeviceInfo(kPath); },
       [&](HidDevice& d) { return d.GetDeviceInfo().ok() ? 0 : -1; }, "Failed to stat device handle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_GE(c.call(*dev), 0);
    EXPECT_EQ(dev->SendError(), "Success");
    c.inject(hid_);
    EXPECT_EQ(c.call(*dev), -1);
    EXPECT_EQ(dev->SendError(), c.failure);
    EXPECT_GE(c.call(*dev), 0);
    EXPECT_EQ(dev->SendError(), "Success");
  }
}

TEST_F(HidDeviceTest, FeatureReportsAndDeviceInfoReachTheDevice) {
  auto dev = OpenPanel();
  ASSERT_TRUE(dev);
  std::vector<std::uint8_t> reset(32, 0);
  reset[0] = 3;
  reset[1] = 2;
  EXPECT_EQ(dev->SendFeatureReport(reset), 32);
  std::vector<std::uint8_t> fw(32, 0);
  fw[0] = 5;
  EXPECT_EQ(dev->GetFeatureReport(fw), 32);
  EXPECT_EQ(fw[0], 5);
  EXPECT_EQ(std::string(fw.begin() + 6, fw.begin() + 14), "1.00.000");
  auto sent = hid_.WaitForCall(fakehid::IsKind(CallKind::SendFeature, kPath));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->data, reset);
}

TEST_F(HidDeviceTest, ReadErrorsStayApartFromTheSendError) {
  auto dev = OpenPanel();
  ASSERT_TRUE(dev);
  std::vector<std::uint8_t> buf(512);

  hid_.FailWrite(kPath);
  EXPECT_EQ(dev->Write(std::vector<std::uint8_t>{0, 1}), -1);
  // A read, good or bad, leaves the failed send's text in place.
  EXPECT_EQ(dev->ReadTimeout(buf, 0), 0);
  EXPECT_EQ(dev->SendError(), "Input/output error");
  ASSERT_EQ(hid_.PushInput(kPath, {1, 0, 15}), 2);  // both handles get it, as with hidraw
  EXPECT_EQ(dev->ReadTimeout(buf, 1000), 3);
  EXPECT_EQ(buf[2], 15);
  EXPECT_EQ(dev->ReadError(), "Success");
  hid_.InjectReadError(kPath, ETIMEDOUT);
  EXPECT_EQ(dev->ReadTimeout(buf, 1000), -1);
  EXPECT_EQ(dev->ReadError(), "Connection timed out");
  EXPECT_EQ(dev->SendError(), "Input/output error");

  // And a send leaves the read error alone.
  EXPECT_EQ(dev->Write(std::vector<std::uint8_t>{0, 1}), 2);
  EXPECT_EQ(dev->SendError(), "Success");
  EXPECT_EQ(dev->ReadError(), "Connection timed out");

  hid_.Unplug(kPath);
  EXPECT_EQ(dev->ReadTimeout(buf, 1000), -1);
  EXPECT_EQ(dev->ReadError(), "hid_read_timeout: unexpected poll error (device disconnected)");
  EXPECT_EQ(dev->Write(std::vector<std::uint8_t>{0, 1}), -1);
  EXPECT_EQ(dev->SendError(), "No such device");
}

TEST_F(HidDeviceTest, ClosingReleasesEveryHandle) {
  {
    auto dev = OpenPanel();
    ASSERT_TRUE(dev);
    EXPECT_GE(hid_.OpenHandles(kPath), 1);
  }
  EXPECT_EQ(hid_.OpenHandles(kPath), 0);
}

// The relay's shape: one thread reads without a lock while another sends, failures
// included. Must be clean under ASan and TSan.
TEST_F(HidDeviceTest, ReadingWhileSendingIsSafe) {
  auto dev = OpenPanel();
  ASSERT_TRUE(dev);
  constexpr int kReports = 2000;
  std::atomic<bool> stop{false};
  std::atomic<int> got{0};
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(512);
    while (!stop) {
      int n = dev->ReadTimeout(buf, 10);
      if (n > 0) ++got;
      (void)dev->SendError();
    }
  });
  std::thread pusher([&] {
    for (int i = 0; i < kReports; ++i) hid_.PushInput(kPath, {1, static_cast<std::uint8_t>(i)});
  });
  std::vector<std::uint8_t> out(1024, 0);
  std::vector<std::uint8_t> feature(32, 0);
  for (int i = 0; i < kReports; ++i) {
    if (i % 50 == 0) hid_.FailWrite(kPath);
    dev->Write(out);
    if (i % 100 == 0) {
      dev->SendFeatureReport(feature);
      dev->GetFeatureReport(feature);
    }
    (void)dev->ReadError();
  }
  pusher.join();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got < kReports && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  reader.join();
  // The unread send handle fills up and misses reports; the read handle misses none.
  EXPECT_EQ(got.load(), kReports);
  EXPECT_EQ(hid_.CountersOf(kPath).writes, static_cast<std::uint64_t>(kReports - kReports / 50));
  EXPECT_EQ(dev->SendError(), "Success");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The same traffic on one raw hidapi 0.13 handle, the wrapper bypassed: both threads free
// and replace the handle's one error string, and the sanitizer stops the process.
void readAndSendOnOneHandle(FakeHid& fake) {
  hid_device* h = hid_open_path(kPath.c_str());
  fake.Unplug(kPath);  // from now on every call fails and replaces the string
  std::thread reader([h] {
    unsigned char buf[64];
    for (;;) hid_read_timeout(h, buf, sizeof buf, 0);
  });
  const unsigned char data[] = {0, 1};
  for (int i = 0; i < 10000000; ++i) {
    hid_write(h, data, sizeof data);
    (void)std::wcslen(hid_error(h));
  }
  reader.detach();
}

// The default ("fast") death test style forks this process, so the child shares the
// fixture's state directory and the parent removes it afterwards.
TEST_F(HidDeviceTest, BypassingTheWrapperTripsTheSanitizer) {
  EXPECT_DEATH(readAndSendOnOneHandle(hid_), "Sanitizer");
}
#endif

}  // namespace
}  // namespace ferry::test
