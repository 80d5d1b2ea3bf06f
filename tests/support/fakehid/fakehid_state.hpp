#pragma once
// What the simulated hidapi library and its controllers share through the state directory.
//
// $FAKEHID_DIR/
//   state      fixed-size shared memory: a generation counter for the device list and one
//              slot of counters and injected failures per plugged device
//   devices    the device list, one line per device, replaced whole by rename
//   lock       flock()ed by controllers around read-modify-write of the device list
//   log        append-only binary call log (LogRecord + path + data, one write() each)
//   h/         one bound Unix datagram socket per open handle, named "<slot>-<pid>-<id>"
//
// Every plug takes a fresh slot, so handles opened before an unplug stay dead after a
// re-plug of the same path, as with a real hot-plugged device.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ferry::fakehid::detail {

inline constexpr std::uint32_t kMagic = 0x46484944;  // "FHID"
inline constexpr std::uint32_t kLayoutVersion = 1;
inline constexpr std::uint32_t kMaxSlots = 4096;

struct Slot {
  std::atomic<std::uint32_t> unplugged;
  std::atomic<std::uint32_t> handleGen;  // bumped on every open and close
  std::atomic<std::int32_t> openHandles;
  std::atomic<std::int32_t> openFail;
  std::atomic<std::int32_t> openSkip;  // opens that succeed before openFail applies
  std::atomic<std::int32_t> openErrno;
  std::atomic<std::int32_t> infoFail;
  std::atomic<std::int32_t> writeFail;
  std::atomic<std::int32_t> writeErrno;
  std::atomic<std::int32_t> sendFeatureFail;
  std::atomic<std::int32_t> getFeatureFail;
  std::atomic<std::int32_t> featureErrno;
  std::atomic<std::uint64_t> writes;
  std::atomic<std::uint64_t> bytesWritten;
  std::atomic<std::uint64_t> reads;
};

struct Shared {
  std::uint32_t magic;
  std::uint32_t layoutVersion;
  std::atomic<std::uint64_t> generation;  // bumped after every change of the device list
  std::atomic<std::uint32_t> nextSlot;
  std::atomic<std::uint32_t> logPayloads;  // 0: output reports are logged without their bytes
  Slot slots[kMaxSlots];
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::int32_t>::is_always_lock_free);

enum class Kind : std::uint8_t { Open = 1, Close, Write, SendFeature, GetFeature, DeviceInfo };

struct LogRecord {
  std::uint32_t size;  // whole record, header included
  Kind kind;
  std::uint8_t failed;
  std::uint16_t pathLen;
  std::uint32_t slot;
  std::int32_t pid;
  std::uint32_t handle;
  std::int32_t result;
  std::uint32_t dataLen;  // bytes that follow the path
  std::uint32_t fullLen;  // bytes the call carried (dataLen is 0 when payloads are not logged)
};

// Datagram header in front of every message to a handle.
enum class Msg : std::uint8_t { Input = 'I', ReadError = 'E', Unplug = 'U' };
struct MsgHeader {
  Msg type;
  std::uint8_t pad[3];
  std::int32_t err;
};
static_assert(sizeof(MsgHeader) == 8);

struct DeviceRecord {
  std::uint32_t slot = 0;
  std::string path;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::string serial;  // UTF-8, leniently decoded (surrogates and values past U+10FFFF allowed)
  std::uint16_t release = 0;
  std::string manufacturer;
  std::string product;
  std::uint16_t usagePage = 0;
  std::uint16_t usage = 0;
  int interfaceNumber = -1;
  int busType = 0;
  bool noSerial = false, noManufacturer = false, noProduct = false;
  bool answerFeatures = true;
  std::map<std::uint8_t, std::vector<std::uint8_t>> featureAnswers;
};

std::string EncodeDevices(const std::vector<DeviceRecord>& devices);
std::vector<DeviceRecord> DecodeDevices(std::string_view text);

// Lenient UTF-8 to code points: any 1- to 4-byte form (surrogates included); a stray byte
// stands for itself.
std::u32string DecodeLenientUtf8(std::string_view s);

std::string SlotPrefix(std::uint32_t slot);  // "<slot>-", the start of its handles' names

}  // namespace ferry::fakehid::detail
