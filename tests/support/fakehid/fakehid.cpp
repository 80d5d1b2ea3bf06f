// A stand-in for the hidapi shared library (Linux hidraw flavour, 0.13 ABI), loaded with
// LD_PRELOAD. Devices, input reports and failures come from the state directory named by
// FAKEHID_DIR (see fakehid_state.hpp); without it the bus is empty.
//
// Error texts follow 0.13's hidraw back end on purpose, including its weak spot: each
// handle has one error string that every read, write and feature call frees and
// replaces without a lock, and the global one used by enumerate/open is just as
// unguarded. Code that reads and sends on one handle at once trips ASan/TSan here the way
// it would corrupt memory on a real machine.
#include <hidapi/hidapi.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakehid_state.hpp"

#define FAKEHID_EXPORT extern "C" __attribute__((visibility("default")))

using namespace ferry::fakehid::detail;

namespace {

struct Device {
  DeviceRecord rec;
  std::wstring serial, manufacturer, product;
};

struct Bus {
  std::mutex mu;
  bool attached = false;
  std::string dir;
  Shared* shared = nullptr;
  int logFd = -1;
  std::uint64_t seenGeneration = ~0ull;
  std::vector<std::shared_ptr<const Device>> devices;
  std::atomic<std::uint32_t> handleSeq{0};
};

Bus& TheBus() {
  static Bus* bus = new Bus;  // never destroyed: handles may outlive static destruction
  return *bus;
}

wchar_t* last_global_error_str = nullptr;

std::wstring ToWide(const std::string& s) {
  std::wstring out;
  for (char32_t c : DecodeLenientUtf8(s)) out += static_cast<wchar_t>(c);
  return out;
}

wchar_t* WideDup(const char* msg) {
  if (!msg) return nullptr;
  std::wstring w = ToWide(msg);
  auto* p = static_cast<wchar_t*>(std::malloc((w.size() + 1) * sizeof(wchar_t)));
  std::wmemcpy(p, w.c_str(), w.size() + 1);
  return p;
}

wchar_t* WideDup(const std::wstring& w) {
  auto* p = static_cast<wchar_t*>(std::malloc((w.size() + 1) * sizeof(wchar_t)));
  std::wmemcpy(p, w.c_str(), w.size() + 1);
  return p;
}

// Deliberately unsynchronised, like the library being modelled.
void RegisterError(wchar_t** slot, const char* msg);

// An injected errno of 0 stands for a failure that leaves no text behind.
const char* ErrnoText(int err) { return err ? std::strerror(err) : nullptr; }

void RegisterError(wchar_t** slot, const char* msg) {
  std::free(*slot);
  *slot = WideDup(msg);
}

void RegisterErrorf(wchar_t** slot, int err, const char* fmt, ...) {
  if (!err) {
    RegisterError(slot, nullptr);
    return;
  }
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  RegisterError(slot, buf);
}

// Must hold bus.mu. A process that changes FAKEHID_DIR (a test binary running many cases)
// moves to the new directory at its next enumerate or open; handles already open keep the
// old mapping, which is never unmapped for that reason.
void AttachLocked(Bus& bus) {
  const char* env = std::getenv("FAKEHID_DIR");
  std::string dir = env ? env : "";
  if (bus.attached && dir == bus.dir) return;
  bus.attached = true;
  bus.dir = dir;
  bus.shared = nullptr;
  bus.devices.clear();
  bus.seenGeneration = ~0ull;
  if (bus.logFd >= 0) ::close(bus.logFd);
  bus.logFd = -1;
  if (dir.empty()) return;
  int fd = ::open((bus.dir + "/state").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    bus.attached = false;  // try again at the next call (a process short of descriptors)
    return;
  }
  void* p = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return;
  auto* shared = static_cast<Shared*>(p);
  if (shared->magic != kMagic || shared->layoutVersion != kLayoutVersion) {
    ::munmap(p, sizeof(Shared));
    return;
  }
  bus.shared = shared;
  bus.logFd = ::open((bus.dir + "/log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
}

// Must hold bus.mu. Re-reads the list only when a controller changed it.
void RefreshLocked(Bus& bus) {
  AttachLocked(bus);
  if (!bus.shared) return;
  std::uint64_t gen = bus.shared->generation.load(std::memory_order_acquire);
  if (gen == bus.seenGeneration) return;
  std::string text;
  FILE* f = std::fopen((bus.dir + "/devices").c_str(), "re");
  bus.devices.clear();
  // Like the real library when it cannot open the bus's directories: an empty list, with
  // nothing to tell it from an empty bus. The list is read again at the next call.
  if (!f) return;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  for (auto& rec : DecodeDevices(text)) {
    if (rec.slot >= kMaxSlots) continue;
    auto d = std::make_shared<Device>();
    d->serial = ToWide(rec.serial);
    d->manufacturer = ToWide(rec.manufacturer);
    d->product = ToWide(rec.product);
    d->rec = std::move(rec);
    bus.devices.push_back(std::move(d));
  }
  bus.seenGeneration = gen;
}

hid_device_info* MakeInfo(const Device& d) {
  auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
  info->path = strdup(d.rec.path.c_str());
  info->vendor_id = d.rec.vendorId;
  info->product_id = d.rec.productId;
  info->serial_number = d.rec.noSerial ? nullptr : WideDup(d.serial);
  info->release_number = d.rec.release;
  info->manufacturer_string = d.rec.noManufacturer ? nullptr : WideDup(d.manufacturer);
  info->product_string = d.rec.noProduct ? nullptr : WideDup(d.product);
  info->usage_page = d.rec.usagePage;
  info->usage = d.rec.usage;
  info->interface_number = d.rec.interfaceNumber;
  info->bus_type = static_cast<hid_bus_type>(d.rec.busType);
  return info;
}

void FreeInfo(hid_device_info* info) {
  while (info) {
    hid_device_info* next = info->next;
    std::free(info->path);
    std::free(info->serial_number);
    std::free(info->manufacturer_string);
    std::free(info->product_string);
    std::free(info);
    info = next;
  }
}

bool TakeOne(std::atomic<std::int32_t>& counter) {
  std::int32_t v = counter.load(std::memory_order_relaxed);
  while (v > 0) {
    if (counter.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace

struct hid_device_ {
  std::shared_ptr<const Device> device;
  // The directory's state as of the open: a later change of FAKEHID_DIR leaves it alone.
  Shared* shared = nullptr;
  int logFd = -1;
  Slot* slot = nullptr;
  int sock = -1;
  std::string sockPath;
  std::uint32_t id = 0;
  bool blocking = true;
  wchar_t* last_error_str = nullptr;
  hid_device_info* device_info = nullptr;
};

namespace {

void Log(hid_device* dev, Kind kind, bool failed, int result, const void* data, size_t len,
         bool payload = true) {
  if (dev->logFd < 0) return;
  const std::string& path = dev->device->rec.path;
  LogRecord r{};
  r.kind = kind;
  r.failed = failed ? 1 : 0;
  r.pathLen = static_cast<std::uint16_t>(path.size());
  r.slot = dev->device->rec.slot;
  r.pid = static_cast<std::int32_t>(::getpid());
  r.handle = dev->id;
  r.result = result;
  r.fullLen = static_cast<std::uint32_t>(len);
  r.dataLen = payload && data ? static_cast<std::uint32_t>(len) : 0;
  r.size = static_cast<std::uint32_t>(sizeof r + r.pathLen + r.dataLen);
  iovec iov[3] = {{&r, sizeof r},
                  {const_cast<char*>(path.data()), r.pathLen},
                  {const_cast<void*>(data), r.dataLen}};
  // One writev per record: O_APPEND keeps concurrent writers from interleaving.
  (void)!::writev(dev->logFd, iov, 3);
}

// A firmware-style answer for a report id nobody configured: the id, then a short
// version text further in, zeros elsewhere.
size_t DefaultFeatureAnswer(unsigned char* data, size_t length) {
  static const char version[] = "1.00.000";
  unsigned char id = data[0];
  std::memset(data, 0, length);
  data[0] = id;
  for (size_t i = 0; i < sizeof version - 1 && 6 + i < length; ++i) data[6 + i] = version[i];
  return length;
}

// Whether a feature report in either direction fails, and with which errno: a gone
// device, a bad buffer, an injected failure (taken from failCounter), or a device that
// does not answer feature reports at all.
bool FeatureReportFails(hid_device* dev, const unsigned char* data, size_t length,
                        std::atomic<std::int32_t>& failCounter, int* err) {
  if (dev->slot->unplugged.load()) {
    *err = ENODEV;
  } else if (!data || length == 0) {
    *err = EINVAL;
  } else if (TakeOne(failCounter)) {
    *err = dev->slot->featureErrno.load();
  } else if (!dev->device->rec.answerFeatures) {
    *err = EPIPE;
  } else {
    return false;
  }
  return true;
}

}  // namespace

FAKEHID_EXPORT int hid_init(void) {
  RegisterError(&last_global_error_str, nullptr);
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mu);
  AttachLocked(bus);
  return 0;
}

FAKEHID_EXPORT int hid_exit(void) {
  RegisterError(&last_global_error_str, nullptr);
  return 0;
}

FAKEHID_EXPORT hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
  hid_init();
  Bus& bus = TheBus();
  hid_device_info* root = nullptr;
  hid_device_info** tail = &root;
  {
    std::lock_guard lock(bus.mu);
    RefreshLocked(bus);
    for (const auto& d : bus.devices) {
      if (vendor_id && vendor_id != d->rec.vendorId) continue;
      if (product_id && product_id != d->rec.productId) continue;
      *tail = MakeInfo(*d);
      tail = &(*tail)->next;
    }
  }
  if (!root) {
    RegisterError(&last_global_error_str,
                  vendor_id == 0 && product_id == 0
                      ? "No HID devices found in the system."
                      : "No HID devices with requested VID/PID found in the system.");
  }
  return root;
}

FAKEHID_EXPORT void hid_free_enumeration(hid_device_info* devs) { FreeInfo(devs); }

FAKEHID_EXPORT hid_device* hid_open_path(const char* path) {
  hid_init();
  Bus& bus = TheBus();
  std::shared_ptr<const Device> device;
  std::string dir;
  Shared* shared = nullptr;
  int logFd = -1;
  {
    std::lock_guard lock(bus.mu);
    RefreshLocked(bus);
    for (const auto& d : bus.devices) {
      if (path && d->rec.path == path) device = d;
    }
    dir = bus.dir;
    shared = bus.shared;
    if (device && bus.logFd >= 0) logFd = ::fcntl(bus.logFd, F_DUPFD_CLOEXEC, 0);
  }
  int err = 0;
  bool failed = false;
  Slot* slot = device ? &shared->slots[device->rec.slot] : nullptr;
  if (!device || slot->unplugged.load()) {
    failed = true;
    err = ENOENT;
  } else if (slot->openFail.load() > 0 && !TakeOne(slot->openSkip) && TakeOne(slot->openFail)) {
    failed = true;
    err = slot->openErrno.load();
  }
  auto* dev = new hid_device_;
  if (!failed) {
    dev->device = device;
    dev->shared = shared;
    dev->logFd = logFd;
    logFd = -1;
    dev->slot = slot;
    dev->id = bus.handleSeq.fetch_add(1) + 1;
    dev->sockPath = dir + "/h/" + SlotPrefix(device->rec.slot) + std::to_string(::getpid()) +
                    "-" + std::to_string(dev->id);
    dev->sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (dev->sockPath.size() >= sizeof addr.sun_path) {
      err = ENAMETOOLONG;
    } else {
      std::memcpy(addr.sun_path, dev->sockPath.c_str(), dev->sockPath.size() + 1);
      ::unlink(dev->sockPath.c_str());
      if (dev->sock < 0 || ::bind(dev->sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        err = errno;
      }
    }
    failed = err != 0;
  }
  if (failed) {
    if (dev->sock >= 0) ::close(dev->sock);
    if (dev->logFd >= 0) ::close(dev->logFd);
    if (logFd >= 0) ::close(logFd);
    delete dev;
    RegisterErrorf(&last_global_error_str, err, "Failed to open a device with path '%s': %s",
                   path ? path : "(null)", std::strerror(err));
    return nullptr;
  }
  slot->openHandles.fetch_add(1);
  slot->handleGen.fetch_add(1);
  Log(dev, Kind::Open, false, 0, nullptr, 0);
  return dev;
}

FAKEHID_EXPORT hid_device* hid_open(unsigned short vendor_id, unsigned short product_id,
                                    const wchar_t* serial_number) {
  hid_device_info* devs = hid_enumerate(vendor_id, product_id);
  std::string path;
  for (hid_device_info* d = devs; d; d = d->next) {
    if (!serial_number || (d->serial_number && std::wcscmp(serial_number, d->serial_number) == 0)) {
      path = d->path;
      break;
    }
  }
  hid_free_enumeration(devs);
  if (path.empty()) {
    RegisterError(&last_global_error_str, "Device with requested VID/PID/(SerialNumber) not found");
    return nullptr;
  }
  return hid_open_path(path.c_str());
}

FAKEHID_EXPORT void hid_close(hid_device* dev) {
  if (!dev) return;
  Log(dev, Kind::Close, false, 0, nullptr, 0);
  ::close(dev->sock);
  ::unlink(dev->sockPath.c_str());
  if (dev->logFd >= 0) ::close(dev->logFd);
  dev->slot->openHandles.fetch_sub(1);
  dev->slot->handleGen.fetch_add(1);
  std::free(dev->last_error_str);
  FreeInfo(dev->device_info);
  delete dev;
}

FAKEHID_EXPORT int hid_write(hid_device* dev, const unsigned char* data, size_t length) {
  int err = 0;
  bool failed = true;
  if (!data || length == 0) {
    err = EINVAL;
  } else if (dev->slot->unplugged.load(std::memory_order_relaxed)) {
    err = ENODEV;
  } else if (TakeOne(dev->slot->writeFail)) {
    err = dev->slot->writeErrno.load();
  } else {
    failed = false;
  }
  bool payload = dev->shared->logPayloads.load(std::memory_order_relaxed) != 0;
  if (failed) {
    RegisterError(&dev->last_error_str, ErrnoText(err));
    Log(dev, Kind::Write, true, -1, data, length, payload);
    return -1;
  }
  dev->slot->writes.fetch_add(1, std::memory_order_relaxed);
  dev->slot->bytesWritten.fetch_add(length, std::memory_order_relaxed);
  Log(dev, Kind::Write, false, static_cast<int>(length), data, length, payload);
  RegisterError(&dev->last_error_str, nullptr);
  return static_cast<int>(length);
}

FAKEHID_EXPORT int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length,
                                    int milliseconds) {
  RegisterError(&dev->last_error_str, nullptr);
  static const char kGone[] = "hid_read_timeout: unexpected poll error (device disconnected)";
  if (dev->slot->unplugged.load(std::memory_order_relaxed)) {
    RegisterError(&dev->last_error_str, kGone);
    return -1;
  }
  if (milliseconds >= 0) {
    pollfd pfd{dev->sock, POLLIN, 0};
    int ret = ::poll(&pfd, 1, milliseconds);
    if (ret == -1) {
      RegisterError(&dev->last_error_str, std::strerror(errno));
      return -1;
    }
    if (ret == 0) return 0;
  }
  MsgHeader hdr{};
  iovec iov[2] = {{&hdr, sizeof hdr}, {data, length}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  ssize_t n = ::recvmsg(dev->sock, &msg, milliseconds >= 0 ? MSG_DONTWAIT : 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINPROGRESS) return 0;
    RegisterError(&dev->last_error_str, std::strerror(errno));
    return -1;
  }
  if (dev->slot->unplugged.load(std::memory_order_relaxed) || hdr.type == Msg::Unplug) {
    RegisterError(&dev->last_error_str, kGone);
    return -1;
  }
  if (hdr.type == Msg::ReadError) {
    RegisterError(&dev->last_error_str, ErrnoText(hdr.err));
    return -1;
  }
  if (n < static_cast<ssize_t>(sizeof hdr)) return 0;
  dev->slot->reads.fetch_add(1, std::memory_order_relaxed);
  size_t got = static_cast<size_t>(n) - sizeof hdr;
  return static_cast<int>(got < length ? got : length);
}

FAKEHID_EXPORT int hid_read(hid_device* dev, unsigned char* data, size_t length) {
  return hid_read_timeout(dev, data, length, dev->blocking ? -1 : 0);
}

FAKEHID_EXPORT int hid_set_nonblocking(hid_device* dev, int nonblock) {
  dev->blocking = !nonblock;
  return 0;
}

FAKEHID_EXPORT int hid_send_feature_report(hid_device* dev, const unsigned char* data, size_t length) {
  RegisterError(&dev->last_error_str, nullptr);
  int err = 0;
  if (FeatureReportFails(dev, data, length, dev->slot->sendFeatureFail, &err)) {
    RegisterErrorf(&dev->last_error_str, err, "ioctl (SFEATURE): %s", std::strerror(err));
    Log(dev, Kind::SendFeature, true, -1, data, length);
    return -1;
  }
  Log(dev, Kind::SendFeature, false, static_cast<int>(length), data, length);
  return static_cast<int>(length);
}

FAKEHID_EXPORT int hid_get_feature_report(hid_device* dev, unsigned char* data, size_t length) {
  RegisterError(&dev->last_error_str, nullptr);
  int err = 0;
  if (FeatureReportFails(dev, data, length, dev->slot->getFeatureFail, &err)) {
    RegisterErrorf(&dev->last_error_str, err, "ioctl (GFEATURE): %s", std::strerror(err));
    Log(dev, Kind::GetFeature, true, -1, data, data ? length : 0);
    return -1;
  }
  size_t n;
  auto it = dev->device->rec.featureAnswers.find(data[0]);
  if (it != dev->device->rec.featureAnswers.end()) {
    n = std::min(length, it->second.size());
    std::memcpy(data, it->second.data(), n);
  } else {
    n = DefaultFeatureAnswer(data, length);
  }
  Log(dev, Kind::GetFeature, false, static_cast<int>(n), data, length);
  return static_cast<int>(n);
}

FAKEHID_EXPORT int hid_get_input_report(hid_device* dev, unsigned char* data, size_t length) {
  RegisterError(&dev->last_error_str, nullptr);
  if (dev->slot->unplugged.load() || !data || length == 0) {
    int err = data && length ? ENODEV : EINVAL;
    RegisterErrorf(&dev->last_error_str, err, "ioctl (GINPUT): %s", std::strerror(err));
    return -1;
  }
  unsigned char id = data[0];
  std::memset(data, 0, length);
  data[0] = id;
  return static_cast<int>(length);
}

FAKEHID_EXPORT hid_device_info* hid_get_device_info(hid_device* dev) {
  if (TakeOne(dev->slot->infoFail)) {
    RegisterError(&dev->last_error_str, "Failed to stat device handle");
    Log(dev, Kind::DeviceInfo, true, -1, nullptr, 0);
    return nullptr;
  }
  // hidapi 0.13 reads sysfs on the first call and keeps the result: after an unplug a
  // handle that asked before still gets the old record, one that never asked gets nothing.
  if (!dev->device_info && dev->slot->unplugged.load()) {
    RegisterError(&dev->last_error_str, "Couldn't create hid_device_info");
    Log(dev, Kind::DeviceInfo, true, -1, nullptr, 0);
    return nullptr;
  }
  if (!dev->device_info) {
    RegisterError(&dev->last_error_str, nullptr);
    dev->device_info = MakeInfo(*dev->device);
  }
  Log(dev, Kind::DeviceInfo, false, 0, nullptr, 0);
  return dev->device_info;
}

namespace {
int CopyString(const std::wstring& s, bool absent, wchar_t* string, size_t maxlen) {
  if (!string || maxlen == 0 || absent) return -1;
  std::wcsncpy(string, s.c_str(), maxlen);
  string[maxlen - 1] = L'\0';
  return 0;
}
}  // namespace

FAKEHID_EXPORT int hid_get_manufacturer_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  return CopyString(dev->device->manufacturer, dev->device->rec.noManufacturer, string, maxlen);
}

FAKEHID_EXPORT int hid_get_product_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  return CopyString(dev->device->product, dev->device->rec.noProduct, string, maxlen);
}

FAKEHID_EXPORT int hid_get_serial_number_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  return CopyString(dev->device->serial, dev->device->rec.noSerial, string, maxlen);
}

FAKEHID_EXPORT int hid_get_indexed_string(hid_device* dev, int string_index, wchar_t* string,
                                          size_t maxlen) {
  RegisterError(&dev->last_error_str, "hid_get_indexed_string: not supported by hidraw");
  return -1;
}

FAKEHID_EXPORT const wchar_t* hid_error(hid_device* dev) {
  if (dev) return dev->last_error_str ? dev->last_error_str : L"Success";
  return last_global_error_str ? last_global_error_str : L"Success";
}

FAKEHID_EXPORT const hid_api_version* hid_version(void) {
  static const hid_api_version version = {HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR,
                                          HID_API_VERSION_PATCH};
  return &version;
}

FAKEHID_EXPORT const char* hid_version_str(void) { return HID_API_VERSION_STR; }
