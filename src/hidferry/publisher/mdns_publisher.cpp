#include "hidferry/publisher/mdns_publisher.hpp"

#include "discovery/client.hpp"
#include "hidferry/debug/board.hpp"

namespace ferry::hidferry {
namespace {

using debug::debugLine;

void Send(const discovery::DiscoveryEntry& entry) {
  // Queued by the client while it is not connected; its result is not ours to act on.
  if (auto client = discovery::discoveryClient()) client->SendDiscoveryEntry(entry);
}

}  // namespace

std::vector<std::string> ServiceTxt(const Device& d) {
  return {"pid=" + std::to_string(d.productId), "vid=" + std::to_string(d.vendorId), "sn=" + d.serial, "proto=2"};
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
  Send(entry);

  mdns::Service service;
  service.instance = device.serial;
  service.type = kServiceType;
  service.domain = "local.";
  service.port = port;
  service.txt = ServiceTxt(device);
  auto registered = mdns::Register(service);
  if (!registered) {
    debugLine("mdns: Failed to register mDNS service: %s", registered.error().c_str());
    return nullptr;
  }

  std::shared_ptr<MDNSPublisher> publisher(
      new MDNSPublisher(token.Child(), std::move(registered).value(), host, port));
  publisher->task = std::thread([p = publisher.get(), entry = std::move(entry), timing]() mutable {
    p->run(std::move(entry), timing);
  });
  return publisher;
}

MDNSPublisher::MDNSPublisher(CancelToken c, std::unique_ptr<mdns::Registration> s, std::string h, std::int64_t p)
    : ctx(std::move(c)), server(std::move(s)), host(std::move(h)), port(p) {}

void MDNSPublisher::run(discovery::DiscoveryEntry entry, PublisherTiming timing) {
  while (!ctx.WaitFor(timing.resend)) Send(entry);
  debugLine("mdns:Stop(%s:%lld)\n", host.c_str(), static_cast<long long>(port));
  server->Shutdown();
}

void MDNSPublisher::Stop() { ctx.Cancel(); }

MDNSPublisher::~MDNSPublisher() {
  Stop();
  if (task.joinable()) task.join();
}

}  // namespace ferry::hidferry
