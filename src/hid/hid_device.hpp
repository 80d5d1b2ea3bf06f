#pragma once
// Safe access to HID devices through the system's hidapi.
//
// Contract (the same on hidapi 0.13 and >= 0.15): one thread may read while another
// sends; SendError() is "Success" unless the last send, feature fetch or
// device-information call failed, and reads never change it; read failures are kept
// apart in ReadError().
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace ferry::hid {

struct DeviceInfo {
  std::string path;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::string serial;
  std::uint16_t release = 0;
  std::string manufacturer;
  std::string product;
  std::uint16_t usagePage = 0;
  std::uint16_t usage = 0;
  int interfaceNumber = -1;
  int busType = 0;
};

// hidapi's wide strings (UTF-32 on Linux) as UTF-8, whatever the process locale: the same
// text in logs, documents and announcements. A value that is no Unicode scalar (a lone
// surrogate, anything past U+10FFFF) becomes U+FFFD; "[N/A]" stands for a string the
// library did not give at all.
std::string WideToUtf8(const wchar_t* s);

// Every HID device of the machine, in the enumeration's order. An error when the list
// cannot be trusted: hidapi reports a failure, or the process is out of descriptors, in
// which case the library would have listed fewer devices (or none) without saying so.
Result<std::vector<DeviceInfo>> Enumerate();

class HidDevice {
 public:
  static Result<std::unique_ptr<HidDevice>> Open(const std::string& path);
  ~HidDevice();
  HidDevice(const HidDevice&) = delete;
  HidDevice& operator=(const HidDevice&) = delete;

  // Identity as the open device reports it.
  Result<DeviceInfo> GetDeviceInfo();

  // hidapi's return conventions: bytes transferred, 0 on a read timeout, -1 on failure.
  int Write(std::span<const std::uint8_t> data);
  int SendFeatureReport(std::span<const std::uint8_t> data);
  // buf[0] holds the report id on entry.
  int GetFeatureReport(std::span<std::uint8_t> buf);
  int ReadTimeout(std::span<std::uint8_t> buf, int milliseconds);

  // "Success" unless the last send/fetch/info call failed; "unspecified error" when
  // hidapi gives no text.
  std::string SendError();
  // The same for the last read; sends never change it.
  std::string ReadError();

 private:
  struct Impl;
  explicit HidDevice(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferry::hid
