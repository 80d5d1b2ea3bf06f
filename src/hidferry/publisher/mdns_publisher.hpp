#pragma once
// MDNSPublisher makes a device findable while its relay waits for a client: it registers
// the device's DNS-SD service with the in-process responder, and sends the device's
// entry to the suite's discovery service now and every 10 seconds, until stopped.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/cancel.hpp"
#include "discovery/wire.hpp"
#include "hidferry/device.hpp"
#include "mdns/responder.hpp"

namespace ferry::hidferry {

inline constexpr const char* kServiceType = "_pnud._tcp";

// The DNS-SD instance name for a serial: the serial itself when it fits one DNS label
// (63 bytes); a longer one is cut at a UTF-8 character boundary and ends in "~" and a
// hash of the whole serial, 63 bytes at most. If the name is taken on the network, the
// responder moves on to "NAME (2)" and so on, and the rename is logged.
std::string ServiceInstanceName(const std::string& serial);
// The four TXT items of the DNS-SD registration: pid, vid, sn, proto=2, in this order.
std::vector<std::string> ServiceTxt(const Device& device);
// "M P (S)".
std::string DeviceLabel(const Device& device);
// The discovery entry; with a discovery service on this machine (its host contains
// "127.0.0.1" or "localhost") the address becomes 127.0.0.1 and the host name localhost.
discovery::DiscoveryEntry BuildDiscoveryEntry(const Device& device, const std::string& host, std::int64_t port,
                                              const std::string& discoveryHost);

struct PublisherTiming {
  std::chrono::milliseconds resend{10000};
  // A registration that failed for a reason that may pass (no multicast interface yet, a
  // socket error) is tried again after retryFirst, then after twice as long each time, up
  // to retryMost.
  std::chrono::milliseconds retryFirst{1000};
  std::chrono::milliseconds retryMost{30000};
};

class MDNSPublisher {
 public:
  // Cancels the publisher's token and returns at once; the publisher's task then logs
  // "mdns:Stop(host:port)" and withdraws the DNS-SD records. Further calls do nothing.
  void Stop();
  // Stops, then waits for the task, which by then has withdrawn or does so at once.
  ~MDNSPublisher();
  MDNSPublisher(const MDNSPublisher&) = delete;
  MDNSPublisher& operator=(const MDNSPublisher&) = delete;

 private:
  friend std::shared_ptr<MDNSPublisher> NewMDNSPublisher(const CancelToken&, const Device&, const std::string&,
                                                         std::int64_t, PublisherTiming);
  MDNSPublisher(CancelToken ctx, std::unique_ptr<mdns::Registration> server, mdns::Service service, std::string host,
                std::int64_t port);
  void run(discovery::DiscoveryEntry entry, PublisherTiming timing);
  bool retryRegistration(int failures);

  CancelToken ctx;
  std::unique_ptr<mdns::Registration> server;  // none until a registration succeeds
  mdns::Service service;
  std::string host;
  std::int64_t port;
  std::thread task;
};

// Sends the device's entry through the process's discovery client, then registers the
// DNS-SD service on every multicast interface. None only when the device has no serial,
// so no instance name, ever (the entry already sent stays sent). Any other failed
// registration leaves a publisher that keeps sending the entry and retries the
// registration until it succeeds or the publisher stops. The publisher's token is
// derived from token.
std::shared_ptr<MDNSPublisher> NewMDNSPublisher(const CancelToken& token, const Device& device, const std::string& host,
                                                std::int64_t port, PublisherTiming timing = {});

}  // namespace ferry::hidferry
