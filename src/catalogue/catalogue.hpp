#pragma once
// The built-in catalogue of control-surface models, decoded once at process start.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace ferry::catalogue {

using SurfaceDeviceDriver = std::string;
using SurfaceDeviceType = std::string;
using SurfaceDeviceEditorIcon = std::string;

struct SurfaceDeviceEditor {
  std::optional<std::uint64_t> DefaultPort;
  std::optional<SurfaceDeviceEditorIcon> Icon;
  std::optional<bool> NoCanvas;
  bool ShowBrightness = false;
  bool ShowCustomDesign = false;
  bool ShowFirmwareVersion = false;
  bool ShowHostField = false;
  bool ShowIdentify = false;
  bool ShowPortField = false;
  bool ShowProtocolField = false;
  bool ShowReboot = false;
  bool ShowSerial = false;
  std::optional<bool> ShowSubDevices;
  bool ShowTilt = false;
  std::optional<bool> ShowURL;
  bool operator==(const SurfaceDeviceEditor&) const = default;
};

struct SurfaceDeviceResolution {
  std::uint64_t Height = 0;
  std::uint64_t Width = 0;
  bool operator==(const SurfaceDeviceResolution&) const = default;
};

struct SurfaceDeviceEncoderMapElem {
  std::optional<bool> RingLed24;
  std::optional<bool> TopLed;
  std::int64_t X = 0;
  std::int64_t Y = 0;
  bool operator==(const SurfaceDeviceEncoderMapElem&) const = default;
};

struct SurfaceDevice {
  std::string CategoryId;
  std::optional<std::string> CustomId;
  SurfaceDeviceDriver Driver;
  SurfaceDeviceEditor Editor;
  std::vector<SurfaceDeviceEncoderMapElem> EncoderMap;
  std::string Id;
  std::vector<std::vector<std::int64_t>> Keys;
  std::string Label;
  std::optional<std::string> ModelNumber;
  std::uint16_t ProductId = 0;
  SurfaceDeviceResolution Resolution;
  std::optional<std::string> ShortId;
  std::optional<bool> ShowTilt;
  bool TcpSupported = false;
  SurfaceDeviceType Type;
  std::optional<bool> Unsupported;
  bool UsbSupported = false;
  std::uint16_t VendorId = 0;
  bool VisibleInCreateList = false;
  std::optional<bool> VisibleInCreateListSecondPage;
  bool operator==(const SurfaceDevice&) const = default;
};

// Decodes the built-in text into surfaceDevices(); the error names what did not decode.
Status Load();
// Decodes any catalogue text (Load uses the built-in one).
Result<std::vector<SurfaceDevice>> Decode(const std::string& json);

// The decoded rows, in catalogue order; read-only after Load.
const std::vector<SurfaceDevice>& surfaceDevices();

// A copy of the first row whose ProductId and VendorId both match.
std::optional<SurfaceDevice> GetSurfaceByPidVid(std::uint16_t productId, std::uint16_t vendorId);

}  // namespace ferry::catalogue
