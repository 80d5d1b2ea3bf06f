#include "hidferry/publisher/mdns_publisher.hpp"

#include <algorithm>
#include <cstdio>

#include "discovery/client.hpp"
#include "frame/log.hpp"
#include "hidferry/debug/board.hpp"
#include "mdns/dns.hpp"
#include "mdns/instance_name.hpp"

namespace ferry::hidferry {
namespace {

using debug::debugLine;

void sendEntry(const discovery::DiscoveryEntry& entry) {
  // Queued by the client while it is not connected; its result is not ours to act on.
  if (auto client = discovery::discoveryClient()) client->SendDiscoveryEntry(entry);
}

Result<std::unique_ptr<mdns::Registration>> registerService(const mdns::Service& service) {
  mdns::Options options;
  options.onRename = [](const std::string& taken, const std::string& next) {
    log::Infof("mdns: Instance name \"%s\" is in use on the network; announcing as \"%s\"\n", taken.c_str(),
               next.c_str());
  };
  return mdns::Register(service, options);
}

}  // namespace

std::string ServiceInstanceName(const std::string& serial) {
  if (serial.size() <= mdns::kMaxLabel) return serial;
  // FNV-1a, 32 bits: fixed, so the name a device gets never changes between versions or
  // machines, and two serials that share their first 54 bytes still differ.
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : serial) hash = (hash ^ c) * 16777619u;
  char tail[10];
  std::snprintf(tail, sizeof tail, "~%08x", hash);
  return mdns::Utf8Prefix(serial, mdns::kMaxLabel - 9) + tail;
}

std::vector<std::string> ServiceTxt(const Device& d) {
  // USB serials fit a TXT item whole unless they are long and mostly non-ASCII.
  return {"pid=" + std::to_string(d.productId), "vid=" + std::to_string(d.vendorId),
          "sn=" + mdns::Utf8Prefix(d.serial, mdns::kMaxTxtItem - 3), "proto=2"};
}

std::string DeviceLabel(const Device& d) { return d.manufacturer + " " + d.product + " (" + d.serial + ")"; }

discovery::DiscoveryEntry BuildDiscoveryEntry(const Device& d, const std::string& host, std::int64_t port,
                                              const std::string& discoveryHost) {
  discovery::DiscoveryEntry e;
  e.Type = std::string(discovery::kTypeEntry);
  e.Instance = DeviceLabel(d);
  e.Addresses = {host};
  e.Port = port;
  e.HostName = host;
  e.Text = {"sn=" + d.serial,
            "pid=" + std::to_string(d.productId),
            "vid=" + std::to_string(d.vendorId),
            "proto=2",
            "mf=" + d.manufacturer,
            "md=" + DeviceLabel(d)};
  e.Service = kServiceType;
  e.Domain = "local";
  e.Source = std::string(discovery::kSourceHidferry);
  if (discoveryHost.find("127.0.0.1") != std::string::npos || discoveryHost.find("localhost") != std::string::npos) {
    e.Addresses = {"127.0.0.1"};
    e.HostName = "localhost";
  }
  return e;
}

std::shared_ptr<MDNSPublisher> NewMDNSPublisher(const CancelToken& token, const Device& device, const std::string& host,
                                                std::int64_t port, PublisherTiming timing) {
  debugLine("mdns:NewMDNSPublisher: %s (%s)  Address: %s:%lld\n", device.product.c_str(), device.serial.c_str(),
            host.c_str(), static_cast<long long>(port));
  auto client = discovery::discoveryClient();
  discovery::DiscoveryEntry entry = BuildDiscoveryEntry(device, host, port, client ? client->Host : std::string());
  sendEntry(entry);

  mdns::Service service;
  service.instance = ServiceInstanceName(device.serial);
  service.type = kServiceType;
  service.domain = "local.";
  service.port = port;
  service.txt = ServiceTxt(device);
  auto registered = registerService(service);
  std::unique_ptr<mdns::Registration> server;
  if (registered) {
    server = std::move(registered).value();
  } else {
    debugLine("mdns: Failed to register mDNS service: %s", registered.error().c_str());
    // No later attempt can give a device without a serial an instance name.
    if (service.instance.empty()) return nullptr;
    // Anything else (no multicast interface yet, a socket error) may pass: the relay
    // serves unannounced meanwhile.
    log::Warningf("mdns: %s is not announced yet, retrying: %s", service.instance.c_str(),
                  registered.error().c_str());
  }

  std::shared_ptr<MDNSPublisher> publisher(
      new MDNSPublisher(token.Child(), std::move(server), std::move(service), host, port));
  publisher->task = std::thread([p = publisher.get(), entry = std::move(entry), timing]() mutable {
    p->run(std::move(entry), timing);
  });
  return publisher;
}

MDNSPublisher::MDNSPublisher(CancelToken c, std::unique_ptr<mdns::Registration> s, mdns::Service svc, std::string h,
                             std::int64_t p)
    : ctx(std::move(c)), server(std::move(s)), service(std::move(svc)), host(std::move(h)), port(p) {}

bool MDNSPublisher::retryRegistration(int failures) {
  auto registered = registerService(service);
  if (!registered) {
    debugLine("mdns: Failed to register mDNS service: %s", registered.error().c_str());
    return false;
  }
  server = std::move(registered).value();
  log::Infof("mdns: %s announced after %d failed attempts", service.instance.c_str(), failures);
  return true;
}

void MDNSPublisher::run(discovery::DiscoveryEntry entry, PublisherTiming timing) {
  using Clock = std::chrono::steady_clock;
  // The entry keeps its own 10-second schedule whether or not the announcement is up.
  auto nextResend = Clock::now() + timing.resend;
  auto retryDelay = timing.retryFirst;
  auto nextRetry = Clock::now() + retryDelay;
  int failures = server ? 0 : 1;
  for (;;) {
    const auto wake = server ? nextResend : std::min(nextResend, nextRetry);
    if (ctx.WaitFor(wake - Clock::now())) break;
    const auto now = Clock::now();
    if (now >= nextResend) {
      sendEntry(entry);
      nextResend += timing.resend;
    }
    if (!server && now >= nextRetry && !retryRegistration(failures++)) {
      retryDelay = std::min(retryDelay * 2, timing.retryMost);
      nextRetry = now + retryDelay;
    }
  }
  debugLine("mdns:Stop(%s:%lld)\n", host.c_str(), static_cast<long long>(port));
  if (server) server->Shutdown();
}

void MDNSPublisher::Stop() { ctx.Cancel(); }

MDNSPublisher::~MDNSPublisher() {
  Stop();
  if (task.joinable()) task.join();
}

}  // namespace ferry::hidferry
