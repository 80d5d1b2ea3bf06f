#include "hid/hid_device.hpp"

#include <hidapi.h>

#include <cstdlib>
#include <cwchar>
#include <mutex>

// hidapi before 0.15 keeps one error string per handle that every read, write and feature
// call frees and replaces, and has no separate read error. Reading on one thread while
// sending on another would race on that string, and every read would wipe the send error.
// Linux hidraw hands each input report to every open handle, so there we open the device
// twice: reads on one handle, sends on the other. From 0.15 one handle does both.
#if HID_API_VERSION >= HID_API_MAKE_VERSION(0, 15, 0)
#define FERRY_HID_SPLIT_HANDLES 0
#else
#define FERRY_HID_SPLIT_HANDLES 1
#endif

namespace ferry::hid {
namespace {

constexpr const char* kUnspecified = "unspecified error";

// hid_init once per process; enumerate and open also share hidapi's process-wide error
// string, so they run one at a time.
std::mutex& GlobalMutex() {
  static std::mutex mu;
  return mu;
}

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { hid_init(); });
}

// For a call that failed. hidapi answers "Success" when the failure left no text, which
// would read as no failure at all.
std::string ErrorText(const wchar_t* text) {
  if (!text || !*text || std::wcscmp(text, L"Success") == 0) return kUnspecified;
  return WideToMultibyte(text);
}

DeviceInfo FromHidapi(const hid_device_info& d) {
  DeviceInfo info;
  info.path = d.path ? d.path : "";
  info.vendorId = d.vendor_id;
  info.productId = d.product_id;
  info.serial = WideToMultibyte(d.serial_number);
  info.release = d.release_number;
  info.manufacturer = WideToMultibyte(d.manufacturer_string);
  info.product = WideToMultibyte(d.product_string);
  info.usagePage = d.usage_page;
  info.usage = d.usage;
  info.interfaceNumber = d.interface_number;
  info.busType = static_cast<int>(d.bus_type);
  return info;
}

struct HandleCloser {
  void operator()(hid_device* d) const {
    if (d) hid_close(d);
  }
};
using Handle = std::unique_ptr<hid_device, HandleCloser>;

Result<Handle> OpenOne(const std::string& path) {
  std::lock_guard lock(GlobalMutex());
  Handle h(hid_open_path(path.c_str()));
  if (!h) return Error{ErrorText(hid_error(nullptr))};
  return h;
}

}  // namespace

std::string WideToMultibyte(const wchar_t* s) {
  if (!s) return "";
  std::mbstate_t state{};
  const wchar_t* src = s;
  std::size_t n = std::wcsrtombs(nullptr, &src, 0, &state);
  if (n == static_cast<std::size_t>(-1)) return "[N/A]";
  std::string out(n, '\0');
  state = std::mbstate_t{};
  src = s;
  if (std::wcsrtombs(out.data(), &src, n + 1, &state) != n) return "[N/A]";
  return out;
}

std::vector<DeviceInfo> Enumerate() {
  InitOnce();
  std::vector<DeviceInfo> out;
  std::lock_guard lock(GlobalMutex());
  hid_device_info* list = hid_enumerate(0, 0);
  for (hid_device_info* d = list; d; d = d->next) out.push_back(FromHidapi(*d));
  hid_free_enumeration(list);
  return out;
}

struct HidDevice::Impl {
  // sendMu serialises calls on the send handle, readMu on the read handle; with one handle
  // (hidapi >= 0.15) the library itself keeps a read and a send apart. The texts have a
  // lock of their own so that asking for them never waits behind a 2-second read.
  std::mutex sendMu;
  std::mutex readMu;
  std::mutex textMu;
  Handle send;
#if FERRY_HID_SPLIT_HANDLES
  Handle read;
#endif
  std::string sendError = "Success";
  std::string readError = "Success";

  hid_device* ReadHandle() {
#if FERRY_HID_SPLIT_HANDLES
    return read.get();
#else
    return send.get();
#endif
  }

  // Must hold sendMu.
  void NoteSend(bool failed) {
    std::string text = failed ? ErrorText(hid_error(send.get())) : "Success";
    std::lock_guard lock(textMu);
    sendError = std::move(text);
  }
};

HidDevice::HidDevice(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HidDevice::~HidDevice() = default;

Result<std::unique_ptr<HidDevice>> HidDevice::Open(const std::string& path) {
  InitOnce();
  auto impl = std::make_unique<Impl>();
  auto send = OpenOne(path);
  if (!send) return Error{send.error()};
  impl->send = std::move(send.value());
#if FERRY_HID_SPLIT_HANDLES
  auto read = OpenOne(path);
  if (!read) return Error{read.error()};
  impl->read = std::move(read.value());
#endif
  return std::unique_ptr<HidDevice>(new HidDevice(std::move(impl)));
}

Result<DeviceInfo> HidDevice::GetDeviceInfo() {
  std::lock_guard lock(impl_->sendMu);
  const hid_device_info* info = hid_get_device_info(impl_->send.get());
  if (!info) {
    impl_->NoteSend(true);
    return Error{ErrorText(hid_error(impl_->send.get()))};
  }
  impl_->NoteSend(false);
  return FromHidapi(*info);
}

int HidDevice::Write(std::span<const std::uint8_t> data) {
  std::lock_guard lock(impl_->sendMu);
  int n = hid_write(impl_->send.get(), data.data(), data.size());
  impl_->NoteSend(n < 0);
  return n;
}

int HidDevice::SendFeatureReport(std::span<const std::uint8_t> data) {
  std::lock_guard lock(impl_->sendMu);
  int n = hid_send_feature_report(impl_->send.get(), data.data(), data.size());
  impl_->NoteSend(n < 0);
  return n;
}

int HidDevice::GetFeatureReport(std::span<std::uint8_t> buf) {
  std::lock_guard lock(impl_->sendMu);
  int n = hid_get_feature_report(impl_->send.get(), buf.data(), buf.size());
  impl_->NoteSend(n < 0);
  return n;
}

int HidDevice::ReadTimeout(std::span<std::uint8_t> buf, int milliseconds) {
  std::lock_guard lock(impl_->readMu);
  hid_device* h = impl_->ReadHandle();
  int n = hid_read_timeout(h, buf.data(), buf.size(), milliseconds);
  std::string text = "Success";
  if (n < 0) {
#if FERRY_HID_SPLIT_HANDLES
    text = ErrorText(hid_error(h));
#else
    text = ErrorText(hid_read_error(h));
#endif
  }
  std::lock_guard text_lock(impl_->textMu);
  impl_->readError = std::move(text);
  return n;
}

std::string HidDevice::SendError() {
  std::lock_guard lock(impl_->textMu);
  return impl_->sendError;
}

std::string HidDevice::ReadError() {
  std::lock_guard lock(impl_->textMu);
  return impl_->readError;
}

}  // namespace ferry::hid
