#pragma once
// One DNS-SD service instance as resource records, and what a responder says about it:
// the announcement, the goodbye and the reply to a query. No sockets here.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "mdns/dns.hpp"

namespace ferry::mdns {

struct Service {
  std::string instance;           // one label, any bytes ("Living Room", "A1B2C3")
  std::string type;               // "_pnud._tcp"
  std::string domain = "local.";  //
  std::int64_t port = 0;          // 1..65535
  std::vector<std::string> txt;   // "key=value" items, kept in this order
};

// The addresses that answers on one interface carry.
struct HostAddresses {
  std::vector<std::array<std::uint8_t, 4>> v4;
  std::vector<std::array<std::uint8_t, 16>> v6;
};

class ServiceRecords;

// Checks every limit a record must meet on the wire, so that a bad name or item is a
// registration error and never a malformed packet.
Result<ServiceRecords> NewServiceRecords(const Service& service, const std::string& hostLabel, std::uint32_t ttl);

class ServiceRecords {
 public:

  // PTR, SRV, TXT and the host's addresses, as an unsolicited response.
  Message Announcement(const HostAddresses& addresses) const;
  // The instance's own records with a time-to-live of 0. The host's address records and
  // the service-type enumeration are left to expire: other instances on this host may
  // share them.
  Message Goodbye() const;

  struct Reply {
    Message message;
    bool unicast = false;  // to the querier's address and port, not the group
  };
  // What to send for one query received on an interface with these addresses; none when
  // the query asks nothing of ours or every answer is already known to the querier.
  // legacy: the query came from a port other than 5353 (a plain DNS resolver).
  std::optional<Reply> Answer(const Message& query, const HostAddresses& addresses, bool legacy) const;

  // The instance's SRV and TXT records are unique: before they are announced, a probe
  // asks whether anyone else holds the name, and claims it with the records it would
  // announce (in the authority section).
  Message Probe() const;
  // The records a query claims for the instance name in its authority section: someone
  // else probing for the name (or this registration's own probe, looped back).
  std::vector<Record> ProbeClaims(const Message& query) const;
  // Simultaneous probes: compares claims as the mDNS tie-break does. Negative when the
  // other claim wins, so this registration must wait and probe again; 0 when both claim
  // the same records.
  int CompareClaims(const std::vector<Record>& theirs) const;
  // Whether a response holds a live record of the instance name that is not one of ours:
  // someone else answers for the name.
  bool Conflicts(const Message& response) const;

  const Name& InstanceName() const { return instanceName_; }
  const Name& TypeName() const { return typeName_; }
  const Name& HostName() const { return hostName_; }

 private:
  friend Result<ServiceRecords> NewServiceRecords(const Service&, const std::string&, std::uint32_t);

  Record record(const Name& owner, std::uint16_t type, bool unique) const;
  Record pointer(const Name& owner, const Name& target) const;
  Record ptr() const;      // service type -> instance
  Record metaPtr() const;  // service-type enumeration -> service type
  Record srv() const;
  Record txt() const;
  std::vector<Record> addressRecords(const HostAddresses& a) const;
  Message instanceResponse() const;  // PTR, SRV and TXT as an unsolicited response

  Name instanceName_, typeName_, metaName_, hostName_;
  std::uint16_t port_ = 0;
  std::vector<std::string> txt_;
  std::uint32_t ttl_ = 0;
};

}  // namespace ferry::mdns
