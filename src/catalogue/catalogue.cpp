#include "catalogue/catalogue.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <type_traits>
#include <utility>

#include "catalogue/surface_devices_json.hpp"

namespace ferry::catalogue {
namespace {

using json = nlohmann::json;

std::vector<SurfaceDevice>& storage() {
  static std::vector<SurfaceDevice> devices;
  return devices;
}

const char* kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::binary: return "binary";
    case json::value_t::discarded: return "discarded value";
    default: return "number";
  }
}

// Field-by-field decoding with the usual rules of a typed JSON decoder: unknown keys are
// ignored, absent or null members keep their zero value, a value of the wrong kind or a
// number that does not fit its field is an error naming the member's path. The first
// error wins and stops the walk.
class Decoder {
 public:
  const std::string& error() const { return error_; }

  bool text(const json& v, const std::string& path, std::string& out) {
    if (v.is_null()) return true;
    if (!v.is_string()) return mismatch(v, path, "string");
    out = v.get<std::string>();
    return true;
  }

  bool boolean(const json& v, const std::string& path, bool& out) {
    if (v.is_null()) return true;
    if (!v.is_boolean()) return mismatch(v, path, "boolean");
    out = v.get<bool>();
    return true;
  }

  template <class Int>
  bool integer(const json& v, const std::string& path, Int& out) {
    static_assert(std::is_integral_v<Int>);
    if (v.is_null()) return true;
    if (!v.is_number()) return mismatch(v, path, typeName<Int>());
    // Fractions and exponents never decode into an integer field, even 1.0 or 1e2, and
    // numbers too large for 64 bits arrive here as floating point.
    if (v.is_number_float()) return doesNotFit(v, path, typeName<Int>());
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
        return doesNotFit(v, path, typeName<Int>());
      out = static_cast<Int>(u);
      return true;
    }
    auto s = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
      if (s < 0) return doesNotFit(v, path, typeName<Int>());
      if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
        return doesNotFit(v, path, typeName<Int>());
    } else {
      if (s < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
          s > static_cast<std::int64_t>(std::numeric_limits<Int>::max()))
        return doesNotFit(v, path, typeName<Int>());
    }
    out = static_cast<Int>(s);
    return true;
  }

  // null leaves the field not set; anything else must decode as T.
  template <class T, class F>
  bool optional(const json& v, const std::string& path, std::optional<T>& out, F decodeValue) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T value{};
    if (!decodeValue(v, path, value)) return false;
    out = std::move(value);
    return true;
  }

  template <class T, class F>
  bool list(const json& v, const std::string& path, std::vector<T>& out, F decodeElem) {
    if (v.is_null()) {
      out.clear();
      return true;
    }
    if (!v.is_array()) return mismatch(v, path, "array");
    std::vector<T> items;
    items.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      T item{};
      if (!decodeElem(v[i], path + "[" + std::to_string(i) + "]", item)) return false;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return true;
  }

  // Calls member(key, value, path) for each member; member returns false on error.
  template <class F>
  bool object(const json& v, const std::string& path, F member) {
    if (v.is_null()) return true;
    if (!v.is_object()) return mismatch(v, path, "object");
    for (const auto& [key, value] : v.items()) {
      if (!member(key, value, path + "." + key)) return false;
    }
    return true;
  }

 private:
  template <class Int>
  static const char* typeName() {
    if constexpr (std::is_same_v<Int, std::uint16_t>) return "unsigned 16-bit integer";
    else if constexpr (std::is_same_v<Int, std::uint64_t>) return "unsigned 64-bit integer";
    else if constexpr (std::is_same_v<Int, std::int64_t>) return "signed 64-bit integer";
    else return "integer";
  }
  bool mismatch(const json& v, const std::string& path, const char* want) {
    return fail(path + ": cannot decode " + kindOf(v) + " into " + want);
  }
  bool doesNotFit(const json& v, const std::string& path, const char* want) {
    return fail(path + ": number " + v.dump() + " does not fit " + want);
  }
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }
  std::string error_;
};

bool decodeEditor(Decoder& d, const json& v, const std::string& path, SurfaceDeviceEditor& e) {
  auto text = [&d](const json& x, const std::string& p, std::string& out) { return d.text(x, p, out); };
  auto flag = [&d](const json& x, const std::string& p, bool& out) { return d.boolean(x, p, out); };
  auto u64 = [&d](const json& x, const std::string& p, std::uint64_t& out) { return d.integer(x, p, out); };
  return d.object(v, path, [&](const std::string& key, const json& x, const std::string& p) {
    if (key == "defaultPort") return d.optional(x, p, e.DefaultPort, u64);
    if (key == "icon") return d.optional(x, p, e.Icon, text);
    if (key == "noCanvas") return d.optional(x, p, e.NoCanvas, flag);
    if (key == "showBrightness") return d.boolean(x, p, e.ShowBrightness);
    if (key == "showCustomDesign") return d.boolean(x, p, e.ShowCustomDesign);
    if (key == "showFirmwareVersion") return d.boolean(x, p, e.ShowFirmwareVersion);
    if (key == "showHostField") return d.boolean(x, p, e.ShowHostField);
    if (key == "showIdentify") return d.boolean(x, p, e.ShowIdentify);
    if (key == "showPortField") return d.boolean(x, p, e.ShowPortField);
    if (key == "showProtocolField") return d.boolean(x, p, e.ShowProtocolField);
    if (key == "showReboot") return d.boolean(x, p, e.ShowReboot);
    if (key == "showSerial") return d.boolean(x, p, e.ShowSerial);
    if (key == "showSubDevices") return d.optional(x, p, e.ShowSubDevices, flag);
    if (key == "showTilt") return d.boolean(x, p, e.ShowTilt);
    if (key == "showURL") return d.optional(x, p, e.ShowURL, flag);
    return true;
  });
}

bool decodeResolution(Decoder& d, const json& v, const std::string& path, SurfaceDeviceResolution& r) {
  return d.object(v, path, [&](const std::string& key, const json& x, const std::string& p) {
    if (key == "height") return d.integer(x, p, r.Height);
    if (key == "width") return d.integer(x, p, r.Width);
    return true;
  });
}

bool decodeEncoder(Decoder& d, const json& v, const std::string& path, SurfaceDeviceEncoderMapElem& e) {
  auto flag = [&d](const json& x, const std::string& p, bool& out) { return d.boolean(x, p, out); };
  return d.object(v, path, [&](const std::string& key, const json& x, const std::string& p) {
    if (key == "ringLed24") return d.optional(x, p, e.RingLed24, flag);
    if (key == "topLed") return d.optional(x, p, e.TopLed, flag);
    if (key == "x") return d.integer(x, p, e.X);
    if (key == "y") return d.integer(x, p, e.Y);
    return true;
  });
}

bool decodeDevice(Decoder& d, const json& v, const std::string& path, SurfaceDevice& s) {
  auto text = [&d](const json& x, const std::string& p, std::string& out) { return d.text(x, p, out); };
  auto flag = [&d](const json& x, const std::string& p, bool& out) { return d.boolean(x, p, out); };
  auto cell = [&d](const json& x, const std::string& p, std::int64_t& out) { return d.integer(x, p, out); };
  auto keyRow = [&d, &cell](const json& x, const std::string& p, std::vector<std::int64_t>& out) {
    return d.list(x, p, out, cell);
  };
  auto encoder = [&d](const json& x, const std::string& p, SurfaceDeviceEncoderMapElem& out) {
    return decodeEncoder(d, x, p, out);
  };
  return d.object(v, path, [&](const std::string& key, const json& x, const std::string& p) {
    if (key == "categoryId") return d.text(x, p, s.CategoryId);
    if (key == "custom_id") return d.optional(x, p, s.CustomId, text);
    if (key == "driver") return d.text(x, p, s.Driver);
    if (key == "editor") return decodeEditor(d, x, p, s.Editor);
    if (key == "encoderMap") return d.list(x, p, s.EncoderMap, encoder);
    if (key == "id") return d.text(x, p, s.Id);
    if (key == "keys") return d.list(x, p, s.Keys, keyRow);
    if (key == "label") return d.text(x, p, s.Label);
    if (key == "model_number") return d.optional(x, p, s.ModelNumber, text);
    if (key == "product_id") return d.integer(x, p, s.ProductId);
    if (key == "resolution") return decodeResolution(d, x, p, s.Resolution);
    if (key == "short_id") return d.optional(x, p, s.ShortId, text);
    if (key == "showTilt") return d.optional(x, p, s.ShowTilt, flag);
    if (key == "tcp_supported") return d.boolean(x, p, s.TcpSupported);
    if (key == "type") return d.text(x, p, s.Type);
    if (key == "unsupported") return d.optional(x, p, s.Unsupported, flag);
    if (key == "usb_supported") return d.boolean(x, p, s.UsbSupported);
    if (key == "vendor_id") return d.integer(x, p, s.VendorId);
    if (key == "visibleInCreateList") return d.boolean(x, p, s.VisibleInCreateList);
    if (key == "visibleInCreateListSecondPage") return d.optional(x, p, s.VisibleInCreateListSecondPage, flag);
    return true;
  });
}

}  // namespace

Result<std::vector<SurfaceDevice>> Decode(const std::string& text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return Error{e.what()};
  }
  Decoder d;
  std::vector<SurfaceDevice> devices;
  auto row = [&d](const json& x, const std::string& p, SurfaceDevice& out) { return decodeDevice(d, x, p, out); };
  if (!d.list(doc, "rows", devices, row)) return Error{d.error()};
  return devices;
}

Status Load() {
  auto decoded = Decode(surfaceDevicesJSON);
  if (!decoded) return Error{"surface device catalogue: " + decoded.error()};
  storage() = std::move(decoded).value();
  return Ok{};
}

const std::vector<SurfaceDevice>& surfaceDevices() { return storage(); }

std::optional<SurfaceDevice> GetSurfaceByPidVid(std::uint16_t productId, std::uint16_t vendorId) {
  for (const SurfaceDevice& d : storage()) {
    if (d.ProductId == productId && d.VendorId == vendorId) return d;
  }
  return std::nullopt;
}

}  // namespace ferry::catalogue
