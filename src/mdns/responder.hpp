#pragma once
// An in-process multicast DNS responder for one DNS-SD service instance.
//
// Register serves the instance on every up, multicast-capable interface with an address,
// over IPv4 and IPv6, under this machine's host name: it first probes for the instance
// name (about a second), then announces the instance and answers queries for it, and
// defends the name against later claims, until Shutdown, which says goodbye (the records
// once more with a time-to-live of 0) and closes the sockets. When another responder on
// the link already holds the name, the registration moves on to "NAME (2)", "NAME (3)",
// and so on. Every registration has its own sockets on UDP 5353, shared with other
// responders of this host, so any number of processes may announce at once.
//
// What a peer can make it send is bounded: a record goes to the group at most once a
// second per interface (a quarter second when defending the name against a probe), the
// same record to the same asker by unicast at most once a second, and queries from
// addresses off the interface's link get nothing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "mdns/service.hpp"

namespace ferry::mdns {

struct Options {
  std::string hostLabel;         // empty: this machine's host name, up to its first dot
  std::uint32_t ttl = 3200;      // seconds, for every record
  // Called on the responder's thread when the instance name is found taken and the
  // registration moves on to the next one (instance labels, not full names).
  std::function<void(const std::string& taken, const std::string& next)> onRename;
};

class Registration {
 public:
  ~Registration();  // shuts down if not done yet
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // Goodbye, then the sockets are closed. Returns once the goodbye is sent; a second call
  // does nothing.
  void Shutdown();

  // The instance's full name (the current one, after any rename) and the host name
  // announced, for logs and tests.
  std::string InstanceName() const;
  std::string HostName() const;

  struct Impl;
  explicit Registration(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Fails, announcing nothing, when the service cannot be put on the wire (empty instance
// name, port 0 or out of range, a label over 63 bytes, a name over 255, a TXT item over
// 255, records that do not fit one packet), when the host name cannot be found, when no
// multicast interface exists or none has an address, or when no interface can be joined.
Result<std::unique_ptr<Registration>> Register(const Service& service, const Options& options = {});

}  // namespace ferry::mdns
