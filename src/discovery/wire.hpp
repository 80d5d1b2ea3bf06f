#pragma once
// Messages on the connection to the suite's discovery service. Each message, in both
// directions, is one frame: a 4-byte little-endian length L, then one BSON document of L
// bytes. Elements are written in the order of the members below, always all of them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace ferry::discovery {

// DiscoveryMessageType values.
inline constexpr std::string_view kTypeEntry = "entry";
inline constexpr std::string_view kTypeQuery = "query";
// DiscoveryEntrySource values.
inline constexpr std::string_view kSourceHidferry = "hidferry";
inline constexpr std::string_view kSourceEchoferry = "echoferry";

// One service announcement, client to service.
struct DiscoveryEntry {
  std::string Type = std::string(kTypeEntry);
  std::string Instance;
  std::vector<std::string> Addresses;
  std::int64_t Port = 0;  // a 32-bit element when it fits, else a 64-bit one
  std::string HostName;
  std::vector<std::string> Text;  // "key=value" items
  std::string Service;            // e.g. "_pnud._tcp"
  std::string Domain;             // e.g. "local"
  std::string Source = std::string(kSourceHidferry);
  bool operator==(const DiscoveryEntry&) const = default;
};

// The client's subscription to query status messages, client to service.
struct DiscoverySubscribeQueries {
  std::string Type = std::string(kTypeQuery);
  std::string Source = std::string(kSourceEchoferry);
  bool Active = false;
};

// The one message kind the client accepts, service to client. Missing elements stay
// empty/false; any other element is ignored.
struct DiscoveryQueryStatus {
  std::string Domain;
  bool Active = false;
  bool operator==(const DiscoveryQueryStatus&) const = default;
};

// The encoded document (without the frame's length).
Result<std::string> EncodeEntry(const DiscoveryEntry& entry);
Result<std::string> EncodeSubscribeQueries(const DiscoverySubscribeQueries& subscription);
// A well-formed document decodes, whatever its other elements; anything else is an error.
Result<DiscoveryQueryStatus> DecodeQueryStatus(std::string_view payload);

// Length prefix + document, ready for one write.
std::string Frame(std::string_view document);

// The entry in the default text form of the logs: member values in order inside braces,
// lists inside brackets, separated by spaces.
std::string FormatEntry(const DiscoveryEntry& entry);

// Reassembles frames from a byte stream. A frame of length 0 is taken only when at least
// one more byte follows it. A frame longer than kMaxFrame is never buffered: it is
// reported once and its bytes are skipped as they arrive, so a peer cannot make the
// reader hold gigabytes and the frames after it are still found.
class FrameReader {
 public:
  static constexpr std::uint32_t kMaxFrame = 16u << 20;
  enum class Got { Nothing, Payload, Oversized };

  void Append(const char* data, std::size_t n);
  // The next complete payload removed from the front (Payload), or the length of a frame
  // that is being skipped (Oversized), or Nothing until more bytes arrive.
  Got Next(std::string& payload, std::uint32_t& length);
  std::size_t Buffered() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;          // consumed bytes at the front, dropped in batches
  std::uint64_t skipRemaining_ = 0;  // bytes of an oversized frame still to discard
};

}  // namespace ferry::discovery
