#pragma once
// Error reporting of a process: SentryInit configures the one process-wide client with the
// machine and session identity from the watchdog; CaptureError and Flush may then be
// called from any task.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "frame/sentry_client.hpp"
#include "frame/version.hpp"

namespace ferry::sentry {

using ferry::kRelease;
// How long both programs wait for pending reports on their way out.
inline constexpr std::chrono::milliseconds kExitFlushLimit{2000};

struct Identity {
  std::string machineId;  // at most 32 bytes
  std::string sessionId;
  std::string environment;
};

// GET address + "/machine-id". The error text is the one SentryInit ends the process with.
Result<Identity> FetchIdentity(const std::string& watchdogAddress);

// 1.0 only for exactly "development".
double TracesSampleRate(std::string_view environment);

// With exactly three identity texts (machine id, session id, environment) the watchdog
// and NODE_ENV are not consulted; any other number of texts is ignored. Every failure is
// a log-fatal exit. With an empty built-in DSN the client is disabled and sends nothing.
void SentryInit(std::string_view appName, const std::vector<std::string>& identity = {});

// Queues an error event on the process's client; a no-op before SentryInit or when
// reporting is disabled.
void CaptureError(std::string_view message, std::string_view type = "error");
// Waits at most `limit` for queued events; true when none is left pending.
bool Flush(std::chrono::milliseconds limit);

// Held by an entry: flushes, for at most kExitFlushLimit, when the entry returns.
struct FlushOnReturn {
  FlushOnReturn() = default;
  FlushOnReturn(const FlushOnReturn&) = delete;
  FlushOnReturn& operator=(const FlushOnReturn&) = delete;
  ~FlushOnReturn() { Flush(kExitFlushLimit); }
};

// The client SentryInit configured, or null before it ran.
std::shared_ptr<Client> CurrentClient();

// The DSN chosen when the program was built; empty disables reporting.
std::string BuiltInDsn();

}  // namespace ferry::sentry
