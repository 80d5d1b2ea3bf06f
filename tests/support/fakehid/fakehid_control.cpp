#include "fakehid_control.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/files.hpp"
#include "fakehid_state.hpp"

namespace ferry::fakehid {

using namespace detail;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("fakehid: " + what + ": " + std::strerror(errno));
}

DeviceRecord ToRecord(const DeviceSpec& s, std::uint32_t slot) {
  DeviceRecord r;
  r.slot = slot;
  r.path = s.path;
  r.vendorId = s.vendorId;
  r.productId = s.productId;
  r.serial = s.serial;
  r.release = s.release;
  r.manufacturer = s.manufacturer;
  r.product = s.product;
  r.usagePage = s.usagePage;
  r.usage = s.usage;
  r.interfaceNumber = s.interfaceNumber;
  r.busType = s.busType;
  r.noSerial = s.noSerial;
  r.noManufacturer = s.noManufacturer;
  r.noProduct = s.noProduct;
  r.answerFeatures = s.answerFeatures;
  r.featureAnswers = s.featureAnswers;
  return r;
}

DeviceSpec ToSpec(const DeviceRecord& r) {
  DeviceSpec s;
  s.path = r.path;
  s.vendorId = r.vendorId;
  s.productId = r.productId;
  s.serial = r.serial;
  s.release = r.release;
  s.manufacturer = r.manufacturer;
  s.product = r.product;
  s.usagePage = r.usagePage;
  s.usage = r.usage;
  s.interfaceNumber = r.interfaceNumber;
  s.busType = r.busType;
  s.noSerial = r.noSerial;
  s.noManufacturer = r.noManufacturer;
  s.noProduct = r.noProduct;
  s.answerFeatures = r.answerFeatures;
  s.featureAnswers = r.featureAnswers;
  return s;
}

void ResetSlot(Slot& s) {
  s.unplugged.store(0);
  s.openFail.store(0);
  s.openSkip.store(0);
  s.openErrno.store(EACCES);
  s.infoFail.store(0);
  s.writeFail.store(0);
  s.writeErrno.store(EIO);
  s.sendFeatureFail.store(0);
  s.getFeatureFail.store(0);
  s.featureErrno.store(EPIPE);
  s.writes.store(0);
  s.bytesWritten.store(0);
  s.reads.store(0);
}

// One connected socket per open handle of a device; a connected datagram socket can wait
// for room in its peer's queue with poll(POLLOUT).
struct Destination {
  std::string name;
  int fd = -1;
};

struct SlotDestinations {
  std::uint32_t handleGen = ~0u;
  std::vector<Destination> list;
  ~SlotDestinations() {
    for (auto& d : list) ::close(d.fd);
  }
};

}  // namespace

struct FakeHid::State {
  std::string dir;
  bool owner = false;
  Shared* shared = nullptr;

  std::mutex listMu;  // path -> slot cache
  std::uint64_t seenGen = ~0ull;
  std::vector<DeviceRecord> devices;

  std::mutex pushMu;
  std::map<std::uint32_t, std::unique_ptr<SlotDestinations>> destinations;

  std::mutex logMu;
  int logFd = -1;
  std::uint64_t logOffset = 0;
  std::string partial;
  std::vector<Call> calls;

  ~State() {
    destinations.clear();
    if (logFd >= 0) ::close(logFd);
    if (shared) ::munmap(shared, sizeof(Shared));
    if (owner) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }

  void Map(bool create) {
    int fd = ::open((dir + "/state").c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    if (fd < 0) Fail("open " + dir + "/state");
    if (create && ::ftruncate(fd, sizeof(Shared)) != 0) Fail("ftruncate");
    void* p = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) Fail("mmap");
    shared = static_cast<Shared*>(p);
    if (create) {
      shared->layoutVersion = kLayoutVersion;
      shared->logPayloads.store(1);
      shared->magic = kMagic;
    } else if (shared->magic != kMagic || shared->layoutVersion != kLayoutVersion) {
      errno = EINVAL;
      Fail(dir + " is not a simulated HID state directory");
    }
    logFd = ::open((dir + "/log").c_str(), O_RDONLY | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    if (logFd < 0) Fail("open log");
  }

  // Read-modify-write of the device list by any number of controller processes.
  template <class F>
  void EditDevices(F&& edit) {
    int lock = ::open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) Fail("open lock");
    ::flock(lock, LOCK_EX);
    auto list = DecodeDevices(test::ReadFile(dir + "/devices"));
    edit(list);
    std::string tmp = dir + "/devices.tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "we")) {
      std::string text = EncodeDevices(list);
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
    ::rename(tmp.c_str(), (dir + "/devices").c_str());
    shared->generation.fetch_add(1, std::memory_order_acq_rel);
    ::flock(lock, LOCK_UN);
    ::close(lock);
  }

  std::optional<std::uint32_t> SlotOf(const std::string& path) {
    std::lock_guard lock(listMu);
    std::uint64_t gen = shared->generation.load(std::memory_order_acquire);
    if (gen != seenGen) {
      devices = DecodeDevices(test::ReadFile(dir + "/devices"));
      seenGen = gen;
    }
    for (const auto& d : devices) {
      if (d.path == path && d.slot < kMaxSlots) return d.slot;
    }
    return std::nullopt;
  }

  Slot& SlotFor(const std::string& path) {
    auto slot = SlotOf(path);
    if (!slot) throw std::runtime_error("fakehid: no device plugged at " + path);
    return shared->slots[*slot];
  }

  // Must hold pushMu.
  std::vector<Destination>& DestinationsOf(std::uint32_t slot) {
    auto& entry = destinations[slot];
    if (!entry) entry = std::make_unique<SlotDestinations>();
    std::uint32_t gen = shared->slots[slot].handleGen.load();
    if (gen == entry->handleGen) return entry->list;
    std::map<std::string, int> keep;
    for (auto& d : entry->list) keep[d.name] = d.fd;
    entry->list.clear();
    std::string prefix = SlotPrefix(slot);
    if (DIR* h = ::opendir((dir + "/h").c_str())) {
      while (dirent* e = ::readdir(h)) {
        std::string name = e->d_name;
        if (name.rfind(prefix, 0) != 0) continue;
        if (auto it = keep.find(name); it != keep.end()) {
          entry->list.push_back({name, it->second});
          keep.erase(it);
          continue;
        }
        int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string full = dir + "/h/" + name;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", full.c_str());
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          entry->list.push_back({name, fd});
        } else if (fd >= 0) {
          ::close(fd);
        }
      }
      ::closedir(h);
    }
    for (auto& [name, fd] : keep) ::close(fd);
    entry->handleGen = gen;
    return entry->list;
  }

  int Send(std::uint32_t slot, Msg type, int err, const std::vector<std::uint8_t>& data,
           std::chrono::milliseconds timeout) {
    std::lock_guard lock(pushMu);
    auto& list = DestinationsOf(slot);
    MsgHeader hdr{};
    hdr.type = type;
    hdr.err = err;
    iovec iov[2] = {{&hdr, sizeof hdr}, {const_cast<std::uint8_t*>(data.data()), data.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = data.empty() ? 1 : 2;
    std::vector<bool> done(list.size(), false);
    int delivered = 0;
    auto deadline = Clock::now() + timeout;
    for (;;) {
      std::vector<pollfd> full;
      std::vector<size_t> fullIndex;
      for (size_t i = 0; i < list.size(); ++i) {
        if (done[i]) continue;
        if (::sendmsg(list[i].fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
          done[i] = true;
          ++delivered;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
          full.push_back({list[i].fd, POLLOUT, 0});
          fullIndex.push_back(i);
        } else {
          done[i] = true;  // the handle is gone
        }
      }
      // Like hidraw, a handle with a full queue misses the report; the caller only waits
      // while no handle at all could take it.
      if (delivered > 0 || full.empty()) return delivered;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return 0;
      ::poll(full.data(), full.size(), static_cast<int>(std::min<long long>(left.count() + 1, 100)));
    }
  }

  void ReadLog() {
    if (logFd < 0) return;
    char buf[65536];
    for (;;) {
      ssize_t n = ::pread(logFd, buf, sizeof buf, static_cast<off_t>(logOffset));
      if (n <= 0) break;
      logOffset += static_cast<std::uint64_t>(n);
      partial.append(buf, static_cast<size_t>(n));
    }
    size_t at = 0;
    while (partial.size() - at >= sizeof(LogRecord)) {
      LogRecord r;
      std::memcpy(&r, partial.data() + at, sizeof r);
      if (partial.size() - at < r.size) break;
      Call c;
      c.kind = static_cast<CallKind>(static_cast<int>(r.kind) - 1);
      c.path.assign(partial.data() + at + sizeof r, r.pathLen);
      c.pid = r.pid;
      c.handle = r.handle;
      c.failed = r.failed != 0;
      c.result = r.result;
      const char* data = partial.data() + at + sizeof r + r.pathLen;
      c.data.assign(data, data + r.dataLen);
      c.length = r.fullLen;
      calls.push_back(std::move(c));
      at += r.size;
    }
    partial.erase(0, at);
  }
};

namespace {

// Directories of test processes that died before their FakeHid was destroyed.
void RemoveOrphans() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("fakehid.", 0) != 0) continue;
    long pid = std::strtol(name.c_str() + 8, nullptr, 10);
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      std::filesystem::remove_all(entry.path(), ec);
    }
  }
}

}  // namespace

FakeHid::FakeHid() : s_(std::make_unique<State>()) {
  RemoveOrphans();
  std::string name = "/tmp/fakehid." + std::to_string(::getpid()) + ".XXXXXX";
  std::vector<char> tmpl(name.begin(), name.end());
  tmpl.push_back('\0');
  if (!::mkdtemp(tmpl.data())) Fail("mkdtemp");
  s_->dir = tmpl.data();
  s_->owner = true;
  if (::mkdir((s_->dir + "/h").c_str(), 0755) != 0) Fail("mkdir");
  ::chmod(tmpl.data(), 0755);
  s_->Map(true);
}

FakeHid::FakeHid(std::unique_ptr<State> state) : s_(std::move(state)) {}

std::unique_ptr<FakeHid> FakeHid::Attach(const std::string& dir) {
  auto state = std::make_unique<State>();
  state->dir = dir;
  state->Map(false);
  return std::unique_ptr<FakeHid>(new FakeHid(std::move(state)));
}

std::unique_ptr<FakeHid> FakeHid::CreateAt(const std::string& dir) {
  auto state = std::make_unique<State>();
  state->dir = dir;
  std::error_code ec;
  std::filesystem::create_directories(dir + "/h", ec);
  if (ec) {
    errno = ec.value();
    Fail("create " + dir);
  }
  std::filesystem::remove(dir + "/devices", ec);
  std::filesystem::remove(dir + "/log", ec);
  std::filesystem::remove(dir + "/state", ec);
  state->Map(true);
  return std::unique_ptr<FakeHid>(new FakeHid(std::move(state)));
}

FakeHid::~FakeHid() = default;

const std::string& FakeHid::Dir() const { return s_->dir; }

std::string FakeHid::LibraryPath() { return FAKEHID_LIBRARY_PATH; }

std::vector<std::string> FakeHid::Env() const {
  return {"FAKEHID_DIR=" + s_->dir, "LD_PRELOAD=" + LibraryPath()};
}

void FakeHid::ExportEnv() const {
  ::setenv("FAKEHID_DIR", s_->dir.c_str(), 1);
  ::setenv("LD_PRELOAD", LibraryPath().c_str(), 1);
}

void FakeHid::Plug(const DeviceSpec& spec) {
  std::vector<std::uint32_t> replaced;
  s_->EditDevices([&](std::vector<DeviceRecord>& list) {
    for (auto it = list.begin(); it != list.end();) {
      if (it->path == spec.path) {
        replaced.push_back(it->slot);
        s_->shared->slots[it->slot].unplugged.store(1);
        it = list.erase(it);
      } else {
        ++it;
      }
    }
    std::uint32_t slot = s_->shared->nextSlot.fetch_add(1);
    if (slot >= kMaxSlots) throw std::runtime_error("fakehid: too many plugs in one directory");
    ResetSlot(s_->shared->slots[slot]);
    list.push_back(ToRecord(spec, slot));
  });
  for (auto slot : replaced) s_->Send(slot, Msg::Unplug, 0, {}, std::chrono::milliseconds(0));
}

void FakeHid::Unplug(const std::string& path) {
  std::vector<std::uint32_t> removed;
  s_->EditDevices([&](std::vector<DeviceRecord>& list) {
    for (auto it = list.begin(); it != list.end();) {
      if (it->path == path) {
        removed.push_back(it->slot);
        s_->shared->slots[it->slot].unplugged.store(1);
        it = list.erase(it);
      } else {
        ++it;
      }
    }
  });
  // Wakes readers blocked in poll; the flag alone already fails their next call.
  for (auto slot : removed) s_->Send(slot, Msg::Unplug, 0, {}, std::chrono::milliseconds(0));
}

std::vector<DeviceSpec> FakeHid::Devices() const {
  std::vector<DeviceSpec> out;
  for (const auto& r : DecodeDevices(test::ReadFile(s_->dir + "/devices"))) out.push_back(ToSpec(r));
  return out;
}

int FakeHid::PushInput(const std::string& path, const std::vector<std::uint8_t>& report,
                       std::chrono::milliseconds timeout) {
  auto slot = s_->SlotOf(path);
  if (!slot) return 0;
  return s_->Send(*slot, Msg::Input, 0, report, timeout);
}

int FakeHid::InjectReadError(const std::string& path, int err) {
  auto slot = s_->SlotOf(path);
  if (!slot) return 0;
  return s_->Send(*slot, Msg::ReadError, err, {}, std::chrono::milliseconds(1000));
}

void FakeHid::FailOpen(const std::string& path, int times, int err, int after) {
  Slot& s = s_->SlotFor(path);
  s.openErrno.store(err);
  s.openSkip.store(after);
  s.openFail.store(times);
}

void FakeHid::FailDeviceInfo(const std::string& path, int times) {
  s_->SlotFor(path).infoFail.store(times);
}

void FakeHid::FailWrite(const std::string& path, int times, int err) {
  Slot& s = s_->SlotFor(path);
  s.writeErrno.store(err);
  s.writeFail.store(times);
}

void FakeHid::RefuseSendFeature(const std::string& path, int times, int err) {
  Slot& s = s_->SlotFor(path);
  s.featureErrno.store(err);
  s.sendFeatureFail.store(times);
}

void FakeHid::RefuseGetFeature(const std::string& path, int times, int err) {
  Slot& s = s_->SlotFor(path);
  s.featureErrno.store(err);
  s.getFeatureFail.store(times);
}

namespace {

// A process that exits without hid_close leaves its handles' sockets behind; a zombie
// (the relay's supervisor never reaps its children) has closed them too.
bool ProcessAlive(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
         line[close + 2] != 'X';
}

}  // namespace

int FakeHid::OpenHandles(const std::string& path) const {
  auto slot = s_->SlotOf(path);
  if (!slot) return 0;
  std::string prefix = SlotPrefix(*slot);
  int count = 0;
  if (DIR* h = ::opendir((s_->dir + "/h").c_str())) {
    while (dirent* e = ::readdir(h)) {
      std::string name = e->d_name;
      if (name.rfind(prefix, 0) != 0) continue;
      std::string pid = name.substr(prefix.size(), name.find('-', prefix.size()) - prefix.size());
      if (ProcessAlive(pid)) ++count;
    }
    ::closedir(h);
  }
  return count;
}

Counters FakeHid::CountersOf(const std::string& path) const {
  Counters c;
  auto slot = s_->SlotOf(path);
  if (!slot) return c;
  const Slot& s = s_->shared->slots[*slot];
  c.writes = s.writes.load();
  c.bytesWritten = s.bytesWritten.load();
  c.reads = s.reads.load();
  return c;
}

bool FakeHid::WaitForOpenHandles(const std::string& path, int n,
                                 std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (OpenHandles(path) == n) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void FakeHid::SetLogPayloads(bool on) { s_->shared->logPayloads.store(on ? 1 : 0); }

std::vector<Call> FakeHid::Calls() {
  std::lock_guard lock(s_->logMu);
  s_->ReadLog();
  return s_->calls;
}

std::vector<Call> FakeHid::CallsMatching(const CallMatch& match) {
  std::vector<Call> out;
  for (auto& c : Calls()) {
    if (match(c)) out.push_back(std::move(c));
  }
  return out;
}

std::optional<Call> FakeHid::WaitForCall(const CallMatch& match, std::chrono::milliseconds timeout,
                                         std::size_t from) {
  auto found = WaitForCalls(match, 1, timeout, from);
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::vector<Call> FakeHid::WaitForCalls(const CallMatch& match, std::size_t n,
                                        std::chrono::milliseconds timeout, std::size_t from) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    std::vector<Call> found;
    {
      std::lock_guard lock(s_->logMu);
      s_->ReadLog();
      for (size_t i = from; i < s_->calls.size() && found.size() < n; ++i) {
        if (match(s_->calls[i])) found.push_back(s_->calls[i]);
      }
    }
    if (found.size() >= n || Clock::now() >= deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

const char* Name(CallKind kind) {
  switch (kind) {
    case CallKind::Open: return "open";
    case CallKind::Close: return "close";
    case CallKind::Write: return "write";
    case CallKind::SendFeature: return "send-feature";
    case CallKind::GetFeature: return "get-feature";
    case CallKind::DeviceInfo: return "device-info";
  }
  return "?";
}

CallMatch IsKind(CallKind kind, const std::string& path) {
  return [kind, path](const Call& c) { return c.kind == kind && (path.empty() || c.path == path); };
}

DeviceSpec PanelSpec(const std::string& serial, std::uint16_t productId, const std::string& path) {
  DeviceSpec d;
  d.path = path.empty() ? "/dev/hidraw-sim-" + serial : path;
  d.vendorId = 0x0FD9;
  d.productId = productId;
  d.serial = serial;
  d.release = 0x0200;
  d.manufacturer = "Simulated Devices";
  d.product = "Simulated 15-key panel";
  d.usagePage = 0x000C;
  d.usage = 0x0001;
  d.interfaceNumber = 0;
  d.busType = 1;
  return d;
}

std::vector<std::uint8_t> KeyStateReport(const std::vector<bool>& pressed) {
  std::vector<std::uint8_t> r = {1, 0, static_cast<std::uint8_t>(pressed.size()), 0};
  for (bool p : pressed) r.push_back(p ? 1 : 0);
  return r;
}

}  // namespace ferry::fakehid
