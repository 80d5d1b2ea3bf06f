#pragma once
// The DNS message subset that multicast DNS needs: names as label lists, questions,
// resource records with the rdata of the types a DNS-SD responder deals in, a parser
// that treats every incoming byte as hostile, and a writer that compresses names.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace ferry::mdns {

// Record types and classes, by their DNS mnemonics.
inline constexpr std::uint16_t kTypeA = 1, kTypePTR = 12, kTypeTXT = 16, kTypeAAAA = 28, kTypeSRV = 33, kTypeANY = 255;
inline constexpr std::uint16_t kClassIN = 1, kClassANY = 255;
// Top bit of a question's class: the querier asks for a unicast reply (QU).
// Top bit of a record's class: the record replaces every cached one of its name and type.
inline constexpr std::uint16_t kClassTopBit = 0x8000;
// Header flags.
inline constexpr std::uint16_t kFlagResponse = 0x8000, kFlagAuthoritative = 0x0400, kOpcodeMask = 0x7800;

inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxName = 255;  // wire length, length bytes and root included
inline constexpr std::size_t kMaxTxtItem = 255;

// Labels without the root; a label may hold any bytes, dots included.
using Name = std::vector<std::string>;

// Splits dotted text ("_pnud._tcp", "local.") into labels; an empty label is an error.
Result<Name> SplitName(std::string_view dotted);
// Every label 1..63 bytes and the whole name at most 255 bytes on the wire.
Status CheckName(const Name& name);
// DNS names compare without regard to ASCII case.
bool NameEquals(const Name& a, const Name& b);
// Dotted form with a trailing dot; dots and backslashes inside labels are escaped.
std::string NameText(const Name& name);
Name Concat(const Name& a, const Name& b);

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIN;  // without the top bit
  bool unicastResponse = false;    // the top bit of the class
};

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIN;  // without the top bit
  bool cacheFlush = false;         // the top bit of the class
  std::uint32_t ttl = 0;
  // Decoded rdata, by type.
  Name target;                                   // PTR; SRV target
  std::uint16_t priority = 0, weight = 0, port = 0;  // SRV
  std::vector<std::string> txt;                  // TXT character strings
  std::array<std::uint8_t, 16> address{};        // A (first 4 bytes) and AAAA
  std::vector<std::uint8_t> raw;                 // rdata of every other type, as received
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;
};

// Same owner, type, class and rdata; time-to-live and cache-flush bit are not compared.
bool SameRecord(const Record& a, const Record& b);

// The rdata as it goes on the wire, names uncompressed: what simultaneous probes compare.
std::vector<std::uint8_t> RdataBytes(const Record& r);
// Owner (lower-cased), type, class and rdata in one text: a record's identity, whatever
// its time-to-live.
std::string RecordKey(const Record& r);

// Fails, with a reason, on anything that is not a whole, well-formed message: truncation,
// compression pointers that do not point strictly backwards, names over 255 bytes,
// rdata that does not fill its declared length.
Result<Message> ParseMessage(std::span<const std::uint8_t> bytes);

// Names are compressed against everything written before them (owners, PTR and SRV targets).
// The caller keeps names and TXT items within their limits (see CheckName).
std::vector<std::uint8_t> SerializeMessage(const Message& message);

}  // namespace ferry::mdns
