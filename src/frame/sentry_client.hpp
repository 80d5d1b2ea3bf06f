#pragma once
// Our own small client of the error-tracking service's envelope API.
//
// A captured error becomes one event, wrapped in an envelope and queued; a background
// sender POSTs envelopes one at a time over libcurl, which it loads on its first upload
// (an upload fails, counted, when the library is missing). The queue is bounded: when it is
// full the event is dropped and counted, so capturing never blocks the caller. Each
// upload has its own time limit, and destroying the client aborts an upload in flight at
// once, so a dead endpoint can hold neither the sender nor the process's exit.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/result.hpp"

namespace ferry::curl {
struct Api;
}

namespace ferry::sentry {

// A project key: scheme://publicKey[:secret]@host[:port][/pathPrefix]/projectId
struct Dsn {
  std::string scheme;     // "http" or "https"
  std::string publicKey;  // never logged
  std::string host;       // an IPv6 literal keeps its brackets
  int port = 0;           // 0 when the DSN names none
  std::string pathPrefix; // "" or "/a/b", no trailing slash
  std::string projectId;  // decimal digits

  std::string EnvelopeUrl() const;
  std::string AuthHeader() const;  // value of X-Sentry-Auth
};

// Errors never quote the DSN, which holds the key.
Result<Dsn> ParseDsn(std::string_view text);

struct ClientOptions {
  std::string dsn;  // empty: the client is disabled and sends nothing
  std::string release;
  std::string environment;  // omitted from events when empty
  double tracesSampleRate = 0.0;
  std::size_t queueCapacity = 30;
  std::chrono::milliseconds requestTimeout{2000};
};

// Applied to every event of the client.
struct Scope {
  std::string userId;
  std::map<std::string, std::string> tags;
};

struct ClientStats {
  std::uint64_t queued = 0;   // envelopes accepted into the queue
  std::uint64_t sent = 0;     // uploads answered with a 2xx status
  std::uint64_t failed = 0;   // uploads that failed or were refused
  std::uint64_t dropped = 0;  // events dropped because the queue was full
};

class Client {
 public:
  // Fails with the DSN parser's error; an empty DSN gives a disabled client.
  static Result<std::shared_ptr<Client>> New(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Enabled() const { return enabled_; }
  const ClientOptions& Options() const { return options_; }

  void SetScope(Scope scope);
  // Queues an error event; returns its id (32 hex digits), or "" when nothing was queued
  // (disabled client, or a full queue).
  std::string CaptureError(std::string_view type, std::string_view message);
  // Waits at most `limit` until every envelope queued before the call has been handled
  // (sent or given up). True when all were.
  bool Flush(std::chrono::milliseconds limit);
  ClientStats Stats() const;

  // The event document and its envelope, as sent; exposed for tests.
  std::string BuildEvent(std::string_view eventId, std::string_view type, std::string_view message) const;
  static std::string BuildEnvelope(std::string_view eventId, std::string_view event);

 private:
  explicit Client(ClientOptions options, Dsn dsn, bool enabled);
  void run();
  bool upload(const std::string& envelope);

  const ClientOptions options_;
  const Dsn dsn_;
  const bool enabled_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Scope scope_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  ClientStats stats_;
  std::uint64_t handled_ = 0;  // envelopes taken off the queue and finished with

  struct Transfer;  // the sender's libcurl state
  std::unique_ptr<Transfer> transfer_;
  std::thread sender_;
};

// libcurl, loaded and set up once per process on first use; null (with the reason in
// `error`) when it cannot be loaded.
const curl::Api* EnsureCurl(std::string* error = nullptr);

// Random version-4 id as 32 lower-case hex digits, the form events use.
std::string NewEventId();

}  // namespace ferry::sentry
