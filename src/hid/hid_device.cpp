#include "hid/hid_device.hpp"

#include <hidapi.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "core/failure.hpp"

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
std::mutex& globalMutex() {
  static std::mutex mu;
  return mu;
}

void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { hid_init(); });
}

// For a call that failed. hidapi answers "Success" when the failure left no text, which
// would read as no failure at all.
std::string errorText(const wchar_t* text) {
  if (!text || !*text || std::wcscmp(text, L"Success") == 0) return kUnspecified;
  return WideToUtf8(text);
}

DeviceInfo fromHidapi(const hid_device_info& d) {
  DeviceInfo info;
  info.path = d.path ? d.path : "";
  info.vendorId = d.vendor_id;
  info.productId = d.product_id;
  info.serial = WideToUtf8(d.serial_number);
  info.release = d.release_number;
  info.manufacturer = WideToUtf8(d.manufacturer_string);
  info.product = WideToUtf8(d.product_string);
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

Result<Handle> openOne(const std::string& path) {
  std::lock_guard lock(globalMutex());
  Handle h(hid_open_path(path.c_str()));
  if (!h) return Error{errorText(hid_error(nullptr))};
  return h;
}

}  // namespace

std::string WideToUtf8(const wchar_t* s) {
  if (!s) return "[N/A]";
  std::string out;
  for (; *s; ++s) {
    auto c = static_cast<std::uint32_t>(*s);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

namespace {

// Descriptors that listing the bus takes at once (directories walked, attribute files
// read), with a margin. With fewer free, the library skips what it cannot open and
// reports a short or empty list as if that were the bus.
constexpr int kEnumerationDescriptors = 8;

// An error text when the process cannot open that many descriptors now.
std::string descriptorShortage() {
  int fds[kEnumerationDescriptors];
  int n = 0, err = 0;
  for (; n < kEnumerationDescriptors; ++n) {
    fds[n] = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fds[n] < 0 && errno == EBADF) fds[n] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fds[n] < 0) {
      err = errno;
      break;
    }
  }
  for (int i = 0; i < n; ++i) ::close(fds[i]);
  if (err == EMFILE || err == ENFILE || err == ENOMEM) return ErrnoText(err);
  return "";
}

}  // namespace

Result<std::vector<DeviceInfo>> Enumerate() {
  initOnce();
  if (std::string shortage = descriptorShortage(); !shortage.empty()) return Error{shortage};
  std::vector<DeviceInfo> out;
  std::string failure;
  {
    std::lock_guard lock(globalMutex());
    hid_device_info* list = hid_enumerate(0, 0);
    for (hid_device_info* d = list; d; d = d->next) out.push_back(fromHidapi(*d));
    hid_free_enumeration(list);
    // An empty list comes with the library's "No HID devices found" text; any other
    // text means it could not look.
    if (!list) {
      const wchar_t* text = hid_error(nullptr);
      if (text && *text && std::wcscmp(text, L"Success") != 0 && std::wcsncmp(text, L"No HID devices", 14) != 0)
        failure = WideToUtf8(text);
    }
  }
  if (!failure.empty()) return Error{failure};
  // Descriptors may have run out while the library was listing.
  if (std::string shortage = descriptorShortage(); !shortage.empty()) return Error{shortage};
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

  hid_device* readHandle() {
#if FERRY_HID_SPLIT_HANDLES
    return read.get();
#else
    return send.get();
#endif
  }

  // Must hold sendMu.
  void noteSend(bool failed) {
    std::string text = failed ? errorText(hid_error(send.get())) : "Success";
    std::lock_guard lock(textMu);
    sendError = std::move(text);
  }
};

HidDevice::HidDevice(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HidDevice::~HidDevice() = default;

Result<std::unique_ptr<HidDevice>> HidDevice::Open(const std::string& path) {
  initOnce();
  auto impl = std::make_unique<Impl>();
  auto send = openOne(path);
  if (!send) return Error{send.error()};
  impl->send = std::move(send.value());
#if FERRY_HID_SPLIT_HANDLES
  auto read = openOne(path);
  if (!read) return Error{read.error()};
  impl->read = std::move(read.value());
#endif
  return std::unique_ptr<HidDevice>(new HidDevice(std::move(impl)));
}

Result<DeviceInfo> HidDevice::GetDeviceInfo() {
  std::lock_guard lock(impl_->sendMu);
  const hid_device_info* info = hid_get_device_info(impl_->send.get());
  if (!info) {
    impl_->noteSend(true);
    return Error{errorText(hid_error(impl_->send.get()))};
  }
  impl_->noteSend(false);
  return fromHidapi(*info);
}

int HidDevice::Write(std::span<const std::uint8_t> data) {
  std::lock_guard lock(impl_->sendMu);
  int n = hid_write(impl_->send.get(), data.data(), data.size());
  impl_->noteSend(n < 0);
  return n;
}

int HidDevice::SendFeatureReport(std::span<const std::uint8_t> data) {
  std::lock_guard lock(impl_->sendMu);
  int n = hid_send_feature_report(impl_->send.get(), data.data(), data.size());
  impl_->noteSend(n < 0);
  return n;
}

int HidDevice::GetFeatureReport(std::span<std::uint8_t> buf) {
  std::lock_guard lock(impl_->sendMu);
  int n = hid_get_feature_report(impl_->send.get(), buf.data(), buf.size());
  impl_->noteSend(n < 0);
  return n;
}

int HidDevice::ReadTimeout(std::span<std::uint8_t> buf, int milliseconds) {
  std::lock_guard lock(impl_->readMu);
  hid_device* h = impl_->readHandle();
  int n = hid_read_timeout(h, buf.data(), buf.size(), milliseconds);
  std::string text = "Success";
  if (n < 0) {
#if FERRY_HID_SPLIT_HANDLES
    text = errorText(hid_error(h));
#else
    text = errorText(hid_read_error(h));
#endif
  }
  std::lock_guard textLock(impl_->textMu);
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
