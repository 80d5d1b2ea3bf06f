#pragma once
// Control of simulated HID devices for tests, benchmarks and the demo.
//
// A FakeHid owns a state directory. Every process that has FAKEHID_DIR=<dir> and
// LD_PRELOAD=<libfakehid.so> in its environment (Env() gives both; children inherit them)
// sees the devices plugged here through the ordinary hidapi calls, and every call it makes
// on them lands in the call log read by Calls()/WaitForCall(). Any number of FakeHid
// objects, in any processes, may Attach() to the same directory.
//
//   ferry::fakehid::FakeHid hid;                       // fresh directory, removed at the end
//   hid.Plug(ferry::fakehid::PanelSpec("SIM0001"));    // a supported 15-key panel
//   Spawn(FERRY_BIN_DIR "/hidferry", hid.Env());       // the program sees it
//   hid.WaitForCall(ferry::fakehid::IsOpen("/dev/hidraw-sim-SIM0001"));
//   hid.PushInput("/dev/hidraw-sim-SIM0001", {1, 0, 15, 0, 1});  // to every open handle
//   auto w = hid.WaitForCall(ferry::fakehid::IsWrite("/dev/hidraw-sim-SIM0001"));
//   hid.FailWrite("/dev/hidraw-sim-SIM0001", 3);              // next three hid_write fail
//   hid.Unplug("/dev/hidraw-sim-SIM0001");                    // reads and sends fail from now on
//
// Failure injections apply to the device currently plugged at the path; a re-plug starts
// clean. Strings are UTF-8; an encoded surrogate such as "\xED\xA0\x80" reaches hidapi's
// caller as that lone wide character, which no multibyte conversion accepts.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ferry::fakehid {

struct DeviceSpec {
  std::string path;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::string serial;
  std::uint16_t release = 0x0100;
  std::string manufacturer;
  std::string product;
  std::uint16_t usagePage = 0x000C;
  std::uint16_t usage = 0x0001;
  int interfaceNumber = 0;
  int busType = 1;  // USB
  // Strings the library reports as missing (a null pointer), as for a device that has none.
  bool noSerial = false, noManufacturer = false, noProduct = false;
  // A device that takes feature reports (its reset reports among them) and answers
  // get-feature-report. Ids listed in featureAnswers get exactly those bytes (the first one
  // is the id); any other id gets a firmware-style buffer: the id, zeros, and the text
  // "1.00.000" from byte 6, as long as the caller's buffer.
  bool answerFeatures = true;
  std::map<std::uint8_t, std::vector<std::uint8_t>> featureAnswers;
};

// A supported 15-key panel (ids from the surface catalogue) at "/dev/hidraw-sim-<serial>"
// Its path is derived from the serial when `path` is empty.
DeviceSpec PanelSpec(const std::string& serial, std::uint16_t productId = 0x0080,
                     const std::string& path = "");

// The panel's key-state input report: report id 1, three header bytes (0, key count, 0),
// then one byte per key, 1 while pressed.
std::vector<std::uint8_t> KeyStateReport(const std::vector<bool>& pressed);

enum class CallKind { Open, Close, Write, SendFeature, GetFeature, DeviceInfo };
const char* Name(CallKind kind);

struct Call {
  CallKind kind;
  std::string path;
  int pid = 0;                // the calling process
  std::uint32_t handle = 0;   // per-process handle number (two handles of one process differ)
  bool failed = false;
  int result = 0;             // what hidapi returned (byte count, or -1)
  // Write/SendFeature: the bytes sent; GetFeature: the buffer as returned (the request when
  // it failed); empty for the others, and for writes while payload logging is off.
  std::vector<std::uint8_t> data;
  std::size_t length = 0;     // bytes the call carried, logged or not
};
using CallMatch = std::function<bool(const Call&)>;
CallMatch IsKind(CallKind kind, const std::string& path = "");  // "" matches any path
inline CallMatch IsOpen(const std::string& path = "") { return IsKind(CallKind::Open, path); }
inline CallMatch IsClose(const std::string& path = "") { return IsKind(CallKind::Close, path); }
inline CallMatch IsWrite(const std::string& path = "") { return IsKind(CallKind::Write, path); }

struct Counters {
  std::uint64_t writes = 0;        // successful output reports
  std::uint64_t bytesWritten = 0;
  std::uint64_t reads = 0;         // input reports handed to readers
};

class FakeHid {
 public:
  // Creates a fresh state directory under /tmp; the destructor removes it.
  FakeHid();
  // Joins an existing directory (another process's, e.g. the demo's); leaves it in place.
  static std::unique_ptr<FakeHid> Attach(const std::string& dir);
  // Makes `dir` (created if missing) a fresh state directory that outlives this object;
  // removing it is the caller's business.
  static std::unique_ptr<FakeHid> CreateAt(const std::string& dir);
  ~FakeHid();
  FakeHid(const FakeHid&) = delete;
  FakeHid& operator=(const FakeHid&) = delete;

  const std::string& Dir() const;
  static std::string LibraryPath();  // absolute path of libfakehid.so of this build
  // {"FAKEHID_DIR=...", "LD_PRELOAD=..."} for a child's environment.
  std::vector<std::string> Env() const;
  // Puts both into this process's environment, so every child started from now on inherits
  // them. Prefer Env() when the process also starts programs that must not load the library.
  void ExportEnv() const;

  // Device list. Plug replaces a device already at the same path.
  void Plug(const DeviceSpec& spec);
  void Unplug(const std::string& path);  // open handles: reads and sends fail from now on
  std::vector<DeviceSpec> Devices() const;

  // Input: one report to every open handle of the device that has room (like hidraw). When
  // none has room it waits up to `timeout` for one. Returns the number of handles reached
  // (0 when none is open or the wait ran out).
  int PushInput(const std::string& path, const std::vector<std::uint8_t>& report,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
  // The next read of every open handle fails with strerror(err).
  int InjectReadError(const std::string& path, int err = EIO);

  // Failures of the next `times` calls of a kind on the device.
  // err 0: the call fails without leaving an error text. `after`: opens that still succeed
  // before the failures start.
  void FailOpen(const std::string& path, int times = 1, int err = EACCES, int after = 0);
  void FailDeviceInfo(const std::string& path, int times = 1);
  void FailWrite(const std::string& path, int times = 1, int err = EIO);
  void RefuseSendFeature(const std::string& path, int times = 1, int err = EPIPE);
  void RefuseGetFeature(const std::string& path, int times = 1, int err = EPIPE);

  Counters CountersOf(const std::string& path) const;  // cheap enough to poll
  // Handles of live processes not yet closed (a killed process's handles do not count).
  int OpenHandles(const std::string& path) const;
  // Wait until the device has exactly `n` open handles.
  bool WaitForOpenHandles(const std::string& path, int n,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Log of calls from every process, in order. Output report bytes are logged unless turned
  // off (benchmarks: 100 MB of writes need not land on disk).
  void SetLogPayloads(bool on);
  std::vector<Call> Calls();
  std::vector<Call> CallsMatching(const CallMatch& match);
  // The first call at index >= `from` of Calls() that matches, waiting up to `timeout`.
  std::optional<Call> WaitForCall(const CallMatch& match,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                  std::size_t from = 0);
  // Waits until `n` calls at index >= `from` match; returns them (fewer on time-out).
  std::vector<Call> WaitForCalls(const CallMatch& match, std::size_t n,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                 std::size_t from = 0);

  struct State;

 private:
  explicit FakeHid(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace ferry::fakehid
