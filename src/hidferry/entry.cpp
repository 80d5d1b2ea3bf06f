#include "hidferry/entry.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/catalogue.hpp"
#include "core/descriptor_limit.hpp"
#include "discovery/client.hpp"
#include "frame/flags.hpp"
#include "frame/log.hpp"
#include "frame/proctitle.hpp"
#include "frame/sentry.hpp"
#include "frame/version.hpp"
#include "hidferry/roles.hpp"
#include "hidferry/supervisor/spawner.hpp"

namespace ferry::hidferry {

int Main(int argc, char** argv) {
  // Copied before the process title is set, which may overwrite the argument area.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // First of all: a child whose supervisor dies from here on is interrupted like any
  // stopped child; one whose supervisor has died already has nothing to serve.
  if (ChildRoleRequested(args) && !ArmParentDeath(argv[0])) return 0;
  // Each device costs the supervisor descriptors (its child's watch) and listing the bus
  // takes a few more.
  RaiseDescriptorLimit();
  // The catalogue is decoded before anything else; without it no device can be
  // recognised, so a broken one ends the process here.
  if (Status loaded = catalogue::Load(); !loaded) {
    log::Stderr(loaded.error() + "\n");
    return 2;
  }
  // Help and flag errors end the process here, before logging is set up. Parsing stops
  // at the first argument that is not a flag, so a child's "child" ends it.
  std::string watchdog;
  bool debugFlag = false;
  FlagSet flags(argc > 0 ? argv[0] : "hidferry");
  flags.String("watchdog", &watchdog, "", "Watchdog address");
  flags.Bool("debug", &debugFlag, false, "Enable the debug table mode for tasks");
  flags.ParseOrExit(args);
  // Watchdog address: the flag wins and is handed on through the environment, where
  // error reporting and the children find it.
  const char* env = std::getenv("WATCHDOG_ADDRESS");
  if (watchdog.empty() && (env == nullptr || *env == '\0'))
    log::Fatal("Watchdog address unknown, use --watchdog parameter to define watchdog url");
  if (!watchdog.empty()) ::setenv("WATCHDOG_ADDRESS", watchdog.c_str(), 1);
  else watchdog = env;
  log::Setup("hidferry", true);
  // A child keeps this title, the supervisor replaces it. A failure is harmless.
  SetProcTitle("panelry-hidferry");
  log::Info("hidferry - Corvane Panelry\n");
  log::Infof("Version: %s\n", kVersion);
  sentry::SentryInit("hidferry");
  log::Info("Sentry initialized\n");
  // The discovery client is kept for the process (the child's publisher sends through
  // it). A failed look-up is captured for error reporting, then ends the process.
  Result<std::shared_ptr<discovery::DiscoveryClient>> client = discovery::NewDiscoveryClient(watchdog);
  if (!client) {
    sentry::CaptureError(client.error());
    // Log-fatal skips every clean-up, so without this bounded wait the report just
    // queued would die with the process instead of reaching the service.
    sentry::Flush(sentry::kExitFlushLimit);
    log::Fatal(client.error());
  }
  discovery::SetDiscoveryClient(client.value());
  // No time limit: without a reachable discovery service no role runs.
  client.value()->WaitForConnection();
  log::InfoLine("Connected to discovery");
  // From here every way out of the entry, a role's return or a failure unwinding through
  // it, flushes pending error reports (at most 2 s); log-fatal exits skip the flush.
  int status = 0;
  try {
    status = RunRole(args, debugFlag);
  } catch (...) {
    sentry::Flush(sentry::kExitFlushLimit);
    throw;
  }
  sentry::Flush(sentry::kExitFlushLimit);
  return status;
}

}  // namespace ferry::hidferry
