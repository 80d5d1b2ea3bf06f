#pragma once
// DiscoveryClient keeps one process's TCP connection to the suite's discovery service:
// it learns the address from the watchdog, dials 2 s after creation and again 2 s after
// every loss, sends entries at once while connected and queues them (copies, in order, at
// most kMaxPendingEntries: the oldest give way) while not, flushing the queue right after
// the next connection and before that connection's reader starts.
//
// No send waits on the service for long: a connection that does not take a whole frame
// within the send time-out is given up as lost ("Connection stalled, reconnecting") and
// redialled like any other, so a service that stops reading never holds up a caller (the
// relay's main loop sends from its own task) for more than that time.
//
// Tasks: the keeper (dials and waits for losses), the resender (running entries every
// 10 s), one reader per connection. Lock order: runningEntriesMutex, pendingEntriesMutex,
// mutex; queryListenerMutex is never held with another. No notification ever makes its
// sender wait.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/bounded_queue.hpp"
#include "core/cancel.hpp"
#include "core/fd.hpp"
#include "core/result.hpp"
#include "discovery/wire.hpp"

namespace ferry::discovery {

// The schedule of the client. Tests shorten it; the process uses the defaults.
struct ClientTiming {
  std::chrono::milliseconds redial{2000};
  std::chrono::milliseconds resend{10000};
  std::chrono::milliseconds readDeadline{30000};
  std::chrono::milliseconds sendTimeout{3000};
};

// Entries kept while not connected. One child sends one entry every 10 s, so this is
// over a quarter of an hour of them.
inline constexpr std::size_t kMaxPendingEntries = 100;

class DiscoveryClient {
 public:
  // A client for a known address (NewDiscoveryClient asks the watchdog first). Logs
  // "Connecting to discovery server at %s:%d\n" and starts the keeper and the resender.
  static std::shared_ptr<DiscoveryClient> Start(std::string host, std::int64_t port, ClientTiming timing = {});
  ~DiscoveryClient();  // Close()
  DiscoveryClient(const DiscoveryClient&) = delete;
  DiscoveryClient& operator=(const DiscoveryClient&) = delete;

  const std::string Host;
  const std::int64_t Port;

  // Blocks until the keeper reports a connection; returns at once when one exists.
  // No time limit (returns also when the client is closed).
  void WaitForConnection();

  // Sends at once while connected, else queues a copy. An error only when the entry
  // cannot be encoded.
  Status SendDiscoveryEntry(const DiscoveryEntry& entry);

  // Frames one encoded document and writes it in one write. Without a connection the
  // data is lost ("No connection to send data"); a connection found closed, or one that
  // does not take the frame within the send time-out, is given up and no error is
  // returned; other write failures are returned.
  Status Write(std::string_view document);

  bool IsConnected() const { return isConnected.load(); }

  // Every later connection-state notification (false when a dial begins or the client
  // ends, true on a connection) is offered to the queue without waiting; a full queue
  // misses it.
  void WatchConnected(std::shared_ptr<BoundedQueue<bool>> watcher);

  // Entries resent every resend interval while connected, under a key of the caller's.
  void StartSendingDiscoveryEntry(const std::string& key, const DiscoveryEntry& entry);
  void StopSendingDiscoveryEntry(const std::string& key);

  // Registers the listener of query status messages and sends the subscription; it is
  // renewed after every reconnection. A delivery waits until the listener takes it or
  // the token is cancelled.
  Status SubscribeMDNSQueries(std::shared_ptr<BoundedQueue<DiscoveryQueryStatus>> listener, CancelToken listenerCtx);

  // Ends the client's tasks and its connection; waits for them. Idempotent.
  void Close();

  // Frames handed to processMessage so far (for tests and benchmarks).
  std::uint64_t FramesReceived() const { return framesReceived.load(); }

 private:
  struct Connection {
    Fd fd;
  };
  using ConnPtr = std::shared_ptr<Connection>;

  DiscoveryClient(std::string host, std::int64_t port, ClientTiming schedule);

  void keepConnection();
  void keepResendingEntries();
  void readFromConnection(ConnPtr connection);
  void processMessage(const std::string& payload);
  Status sendDiscoveryEntryWithoutConnectedCheck(const DiscoveryEntry& entry);
  Status sendSubscribeQueries(bool active);
  Result<ConnPtr> dial();
  void notify(bool connected);
  void raiseLoss();  // mutex held by the caller
  void flushPending();
  void reapReaders(bool all);
  void shutdownLive();

  ClientTiming timing;
  CancelToken ctx;
  std::unique_ptr<CancelToken::Callback> onCancel;
  int cancelEvent = -1;  // readable once ctx is cancelled; wakes a dial in progress

  std::mutex mutex;  // guards conn; held for the whole of Write
  ConnPtr conn;
  std::atomic<bool> isConnected{false};

  // Notifications. True ones bump trueCount for WaitForConnection; a loss is held in
  // lossPending for the keeper (at most one).
  std::mutex notifyMutex;
  std::condition_variable_any notifyCv;
  std::uint64_t trueCount = 0;
  bool lossPending = false;
  std::vector<std::shared_ptr<BoundedQueue<bool>>> watchers;

  std::mutex runningEntriesMutex;
  std::map<std::string, DiscoveryEntry> runningEntries;
  std::mutex pendingEntriesMutex;
  std::vector<DiscoveryEntry> pendingEntries;
  std::uint64_t pendingDropped = 0;  // oldest entries given way since the last flush
  std::mutex queryListenerMutex;
  std::shared_ptr<BoundedQueue<DiscoveryQueryStatus>> queryListener;
  std::optional<CancelToken> queryListenerCtx;

  struct Reader {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex readersMutex;  // guards readers and liveConns
  std::vector<Reader> readers;
  std::vector<std::weak_ptr<Connection>> liveConns;  // every connection not yet released
  std::atomic<std::uint64_t> framesReceived{0};

  std::mutex closeMutex;
  bool closed = false;
  std::thread keeper;
  std::thread resender;
};

// Asks the watchdog for "scoutwell" and starts a client for it; the lookup's error
// otherwise, and no client.
Result<std::shared_ptr<DiscoveryClient>> NewDiscoveryClient(std::string_view watchdogAddress);

// The one client of the process, set at start-up; null before.
std::shared_ptr<DiscoveryClient> discoveryClient();
void SetDiscoveryClient(std::shared_ptr<DiscoveryClient> client);

}  // namespace ferry::discovery
