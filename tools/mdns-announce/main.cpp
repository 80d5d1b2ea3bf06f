// mdns-announce: registers one DNS-SD service instance with the in-process responder and
// keeps it until SIGINT or SIGTERM arrives, then says goodbye.
// Run it only inside a network namespace of your own: it multicasts on every interface.
//
//   mdns-announce --instance NAME --type _x._tcp --port N [--txt k=v]... [--host LABEL]
//
// Prints "READY <instance name> <host name>" once registered (probing for the name
// follows), "RENAMED <taken> -> <next>" when the name is found taken, "GONE" after the
// goodbye, or "ERROR <reason>" and exits 1 when registration fails.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mdns/responder.hpp"

int main(int argc, char** argv) {
  ferry::mdns::Service service;
  service.type = "_pnud._tcp";
  ferry::mdns::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--instance") service.instance = value;
    else if (flag == "--type") service.type = value;
    else if (flag == "--domain") service.domain = value;
    else if (flag == "--port") service.port = std::strtoll(value.c_str(), nullptr, 10);
    else if (flag == "--txt") service.txt.push_back(value);
    else if (flag == "--host") options.hostLabel = value;
    else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the responder's thread inherits the mask

  options.onRename = [](const std::string& taken, const std::string& next) {
    std::printf("RENAMED %s -> %s\n", taken.c_str(), next.c_str());
    std::fflush(stdout);
  };
  auto registration = ferry::mdns::Register(service, options);
  if (!registration) {
    std::printf("ERROR %s\n", registration.error().c_str());
    return 1;
  }
  std::printf("READY %s %s\n", registration.value()->InstanceName().c_str(), registration.value()->HostName().c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&signals, &signal);
  registration.value()->Shutdown();
  std::printf("GONE\n");
  std::fflush(stdout);
  return 0;
}
