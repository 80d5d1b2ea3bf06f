#include "discovery/client.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

#include "core/failure.hpp"
#include "frame/log.hpp"
#include "frame/watchdog.hpp"

namespace ferry::discovery {
namespace {

std::string joinHostPort(const std::string& host, std::int64_t port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

std::shared_ptr<DiscoveryClient> DiscoveryClient::Start(std::string host, std::int64_t port, ClientTiming timing) {
  log::Infof("Connecting to discovery server at %s:%lld\n", host.c_str(), static_cast<long long>(port));
  std::shared_ptr<DiscoveryClient> c(new DiscoveryClient(std::move(host), port, timing));
  c->keeper = std::thread([p = c.get()] { p->keepConnection(); });
  c->resender = std::thread([p = c.get()] { p->keepResendingEntries(); });
  return c;
}

DiscoveryClient::DiscoveryClient(std::string host, std::int64_t port, ClientTiming schedule)
    : Host(std::move(host)), Port(port), timing(schedule), ctx(CancelToken::Root()) {
  cancelEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  onCancel = ctx.OnCancel([fd = cancelEvent] {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
  pendingEntries.reserve(20);
}

DiscoveryClient::~DiscoveryClient() { Close(); }

void DiscoveryClient::Close() {
  {
    std::lock_guard lock(closeMutex);
    if (closed) return;
    closed = true;
  }
  ctx.Cancel();
  shutdownLive();
  if (keeper.joinable()) keeper.join();
  if (resender.joinable()) resender.join();
  shutdownLive();  // a connection the keeper made while it was being stopped
  reapReaders(true);
  {
    std::lock_guard lock(mutex);
    conn.reset();
  }
  onCancel.reset();
  if (cancelEvent >= 0) ::close(cancelEvent);
  cancelEvent = -1;
}

// Wakes a keeper or sender blocked in a write and every reader; the descriptors stay
// owned by their connections until the last user lets go.
void DiscoveryClient::shutdownLive() {
  std::lock_guard lock(readersMutex);
  for (auto& weak : liveConns)
    if (auto c = weak.lock()) c->fd.Shutdown();
}

void DiscoveryClient::notify(bool connected) {
  std::vector<std::shared_ptr<BoundedQueue<bool>>> toNotify;
  {
    std::lock_guard lock(notifyMutex);
    if (connected) ++trueCount;
    toNotify = watchers;
  }
  notifyCv.notify_all();
  for (auto& w : toNotify) w->TryPush(connected);
}

void DiscoveryClient::raiseLoss() {
  {
    std::lock_guard lock(notifyMutex);
    lossPending = true;
  }
  notifyCv.notify_all();
}

void DiscoveryClient::WaitForConnection() {
  std::uint64_t seen;
  {
    std::lock_guard lock(notifyMutex);
    seen = trueCount;
  }
  {
    // The keeper makes a connection current and counts it under mutex, so either it is
    // visible here or the count moves after `seen` was taken.
    std::lock_guard lock(mutex);
    if (conn) return;
  }
  std::unique_lock lock(notifyMutex);
  notifyCv.wait(lock, ctx.StopToken(), [&] { return trueCount != seen; });
}

void DiscoveryClient::WatchConnected(std::shared_ptr<BoundedQueue<bool>> watcher) {
  std::lock_guard lock(notifyMutex);
  watchers.push_back(std::move(watcher));
}

// Errors read as the suite's other programs word them: "dial tcp HOST:PORT: connect:
// connection refused".
Result<DiscoveryClient::ConnPtr> DiscoveryClient::dial() {
  if (Port < 0 || Port > 65535) return Error{"dial tcp: address " + std::to_string(Port) + ": invalid port"};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(Port);
  if (int rc = ::getaddrinfo(Host.c_str(), service.c_str(), &hints, &res); rc != 0)
    return Error{"dial tcp: lookup " + Host + ": " + ::gai_strerror(rc)};
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(res, ::freeaddrinfo);
  std::string target = joinHostPort(Host, Port);
  std::string lastError = "dial tcp " + target + ": no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
      lastError = "dial tcp " + target + ": socket: " + ErrnoText(errno, FirstLetter::Lower);
      continue;
    }
    int rc = ::connect(fd.Get(), ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (rc != 0 && err == EINPROGRESS) {
      // No time limit of its own; only the client's cancellation ends the wait early.
      pollfd p[2] = {{fd.Get(), POLLOUT, 0}, {cancelEvent, POLLIN, 0}};
      while (::poll(p, 2, -1) < 0 && errno == EINTR) {
      }
      if (p[1].revents) return Error{"dial tcp " + target + ": operation was canceled"};
      socklen_t len = sizeof err;
      ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if (err != 0) {
      lastError = "dial tcp " + target + ": connect: " + ErrnoText(err, FirstLetter::Lower);
      continue;
    }
    int flags = 0;
    ::ioctl(fd.Get(), FIONBIO, &flags);
    int one = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    auto made = std::make_shared<Connection>();
    made->fd = std::move(fd);
    return made;
  }
  return Error{lastError};
}

void DiscoveryClient::keepConnection() {
  for (;;) {
    if (ctx.Cancelled()) {
      notify(false);
      return;
    }
    if (ctx.WaitFor(timing.redial)) {
      isConnected = false;
      notify(false);
      return;
    }
    isConnected = false;
    notify(false);
    log::InfoLine("Connecting to", Host, Port);
    Result<ConnPtr> dialed = dial();
    if (!dialed) {
      if (!ctx.Cancelled())
        log::Infof("Error connecting to %s:%lld: %s\n", Host.c_str(), static_cast<long long>(Port),
                   dialed.error().c_str());
      continue;
    }
    ConnPtr connection = std::move(dialed).value();
    {
      std::lock_guard lock(readersMutex);
      std::erase_if(liveConns, [](const auto& w) { return w.expired(); });
      liveConns.push_back(connection);
    }
    try {
      // The connection is current before isConnected is set, so a sender that sees the
      // flag always finds the connection; one that does not queues, and the flush
      // below picks it up.
      std::lock_guard lock(mutex);
      conn = connection;
      isConnected = true;
      notify(true);
    } catch (const std::exception& e) {
      log::InfoLine("Recovered in keepConnection", e.what());
    }
    bool subscribed;
    {
      std::lock_guard lock(queryListenerMutex);
      subscribed = queryListener && queryListenerCtx;
    }
    if (subscribed)
      if (Status s = sendSubscribeQueries(true); !s) log::Warningf("Failed to restart queries subscription: %s\n", s.error().c_str());
    if (isConnected) flushPending();

    reapReaders(false);
    {
      std::lock_guard lock(readersMutex);
      auto done = std::make_shared<std::atomic<bool>>(false);
      readers.push_back(Reader{std::thread([this, connection, done] {
                                  readFromConnection(connection);
                                  done->store(true);
                                }),
                                done});
    }
    connection.reset();

    std::unique_lock lock(notifyMutex);
    if (!notifyCv.wait(lock, ctx.StopToken(), [&] { return lossPending; })) {
      isConnected = false;
      return;
    }
    lossPending = false;
  }
}

void DiscoveryClient::flushPending() {
  std::lock_guard lock(pendingEntriesMutex);
  if (pendingDropped > 0)
    log::Warningf("Discovery queue was full while disconnected: dropped the %llu oldest entries\n",
                  static_cast<unsigned long long>(std::exchange(pendingDropped, 0)));
  for (const DiscoveryEntry& e : pendingEntries) {
    if (Status s = sendDiscoveryEntryWithoutConnectedCheck(e); !s)
      log::Errorf("Failed to marshal and send pending discovery entry, dropping: %s, error: %s", FormatEntry(e).c_str(),
                  s.error().c_str());
  }
  std::vector<DiscoveryEntry>().swap(pendingEntries);
}

void DiscoveryClient::reapReaders(bool all) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(readersMutex);
    for (auto it = readers.begin(); it != readers.end();) {
      if (all || it->done->load()) {
        finished.push_back(std::move(it->thread));
        it = readers.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished) t.join();
}

void DiscoveryClient::keepResendingEntries() {
  while (!ctx.WaitFor(timing.resend)) {
    if (!isConnected) continue;
    std::lock_guard lock(runningEntriesMutex);
    for (const auto& [key, entry] : runningEntries)
      if (Status s = SendDiscoveryEntry(entry); !s) log::Infof("Failed to send entry: %s\n", FormatEntry(entry).c_str());
  }
}

void DiscoveryClient::readFromConnection(ConnPtr connection) {
  try {
    FrameReader frames;
    char buf[4096];
    bool closure = false;
    std::string error;
    const int fd = connection->fd.Get();
    for (;;) {
      if (ctx.Cancelled()) return;
      timeval deadline{};
      deadline.tv_sec = timing.readDeadline.count() / 1000;
      deadline.tv_usec = (timing.readDeadline.count() % 1000) * 1000;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;  // deadline passed
      if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE))) {
        closure = true;
        break;
      }
      if (n < 0) {
        error = "read: " + ErrnoText(errno, FirstLetter::Lower);
        break;
      }
      frames.Append(buf, static_cast<std::size_t>(n));
      std::string payload;
      std::uint32_t length = 0;
      for (;;) {
        FrameReader::Got got = frames.Next(payload, length);
        if (got == FrameReader::Got::Nothing) break;
        if (got == FrameReader::Got::Payload) {
          processMessage(payload);
        } else {
          framesReceived.fetch_add(1);
          log::Infof("Received unknown message type, length: %u\n", length);
        }
      }
    }
    if (ctx.Cancelled()) return;  // the client was closed under the reader
    if (closure) {
      log::InfoLine("Connection closed while reading");
      std::lock_guard lock(mutex);
      if (conn == connection) {
        conn.reset();
        raiseLoss();
      }
    } else {
      log::Infof("Error reading from connection: %s\n", error.c_str());
    }
  } catch (...) {
    log::InfoLine("Recovered in readFromConnection", CurrentFailure());
  }
}

void DiscoveryClient::processMessage(const std::string& payload) {
  framesReceived.fetch_add(1);
  Result<DiscoveryQueryStatus> status = DecodeQueryStatus(payload);
  if (!status) {
    log::Infof("Received unknown message type, length: %zu\n", payload.size());
    return;
  }
  std::shared_ptr<BoundedQueue<DiscoveryQueryStatus>> listener;
  std::optional<CancelToken> listenerCtx;
  {
    std::lock_guard lock(queryListenerMutex);
    listener = queryListener;
    listenerCtx = queryListenerCtx;
  }
  if (!listener || !listenerCtx) return;
  // Waits for the listener, but not past the listener's token or the client's end.
  CancelToken until = listenerCtx->Child();
  auto onClose = ctx.OnCancel([until] { until.Cancel(); });
  listener->Push(std::move(status).value(), until);
}

Status DiscoveryClient::Write(std::string_view document) {
  std::lock_guard lock(mutex);
  if (!conn) {
    log::InfoLine("No connection to send data");
    return Ok{};
  }
  // A peer that has already said goodbye would drop the frame without a trace; give the
  // connection up now, so the loss is logged and the keeper redials.
  pollfd hup{conn->fd.Get(), POLLRDHUP, 0};
  if (::poll(&hup, 1, 0) > 0 && (hup.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
    log::InfoLine("Connection closed, reconnecting");
    conn.reset();
    raiseLoss();
    return Ok{};
  }
  std::string frame = Frame(document);
  const char* p = frame.data();
  std::size_t left = frame.size();
  const auto giveUpAt = std::chrono::steady_clock::now() + timing.sendTimeout;
  while (left > 0) {
    ssize_t n = ::send(conn->fd.Get(), p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(giveUpAt - std::chrono::steady_clock::now());
      pollfd out{conn->fd.Get(), POLLOUT, 0};
      if (wait.count() > 0 && ::poll(&out, 1, static_cast<int>(wait.count())) != 0) continue;
      // The service has stopped taking data. Its half-written frame makes the rest of
      // this stream unreadable anyway: end it (which also ends its reader) and dial a
      // fresh one.
      log::InfoLine("Connection stalled, reconnecting");
      conn->fd.Shutdown();
      conn.reset();
      raiseLoss();
      return Ok{};
    }
    if (n < 0) {
      int err = errno;
      if (err == EPIPE || err == ECONNRESET) {
        log::InfoLine("Connection closed, reconnecting");
        conn.reset();
        raiseLoss();
        return Ok{};
      }
      std::string text = "write: " + ErrnoText(err, FirstLetter::Lower);
      log::InfoLine("Error sending data:", text);
      return Error{text};
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return Ok{};
}

Status DiscoveryClient::sendDiscoveryEntryWithoutConnectedCheck(const DiscoveryEntry& entry) {
  Result<std::string> doc = EncodeEntry(entry);
  if (!doc) return Error{doc.error()};
  (void)Write(doc.value());
  return Ok{};
}

Status DiscoveryClient::sendSubscribeQueries(bool active) {
  DiscoverySubscribeQueries s;
  s.Active = active;
  Result<std::string> doc = EncodeSubscribeQueries(s);
  if (!doc) return Error{"failed to marshal subscription payload: " + doc.error()};
  (void)Write(doc.value());
  return Ok{};
}

Status DiscoveryClient::SendDiscoveryEntry(const DiscoveryEntry& entry) {
  {
    // Checked under the queue's lock: the keeper sets the flag before it takes this lock
    // to flush, so an entry is either flushed with the queue or sent after it, never
    // left behind in the queue nor sent ahead of older queued entries.
    std::lock_guard lock(pendingEntriesMutex);
    if (!isConnected) {
      if (pendingEntries.size() >= kMaxPendingEntries) {
        if (pendingDropped++ == 0)
          log::Warningf("Discovery queue full (%zu entries): dropping the oldest until connected\n", kMaxPendingEntries);
        pendingEntries.erase(pendingEntries.begin());
      }
      pendingEntries.push_back(entry);
      return Ok{};
    }
  }
  return sendDiscoveryEntryWithoutConnectedCheck(entry);
}

void DiscoveryClient::StartSendingDiscoveryEntry(const std::string& key, const DiscoveryEntry& entry) {
  {
    std::lock_guard lock(runningEntriesMutex);
    runningEntries[key] = entry;
  }
  if (Status s = SendDiscoveryEntry(entry); !s) log::Infof("Failed to send entry: %s\n", FormatEntry(entry).c_str());
}

void DiscoveryClient::StopSendingDiscoveryEntry(const std::string& key) {
  std::lock_guard lock(runningEntriesMutex);
  runningEntries.erase(key);
}

Status DiscoveryClient::SubscribeMDNSQueries(std::shared_ptr<BoundedQueue<DiscoveryQueryStatus>> listener,
                                             CancelToken listenerCtx) {
  {
    std::lock_guard lock(queryListenerMutex);
    queryListener = std::move(listener);
    queryListenerCtx = std::move(listenerCtx);
  }
  if (!isConnected) return Ok{};  // sent with the next connection
  return sendSubscribeQueries(true);
}

Result<std::shared_ptr<DiscoveryClient>> NewDiscoveryClient(std::string_view watchdogAddress) {
  Result<DiscoveryAddress> address = GetDiscoveryAddress(watchdogAddress, "scoutwell");
  if (!address) return Error{address.error()};
  return DiscoveryClient::Start(address->host, address->port);
}

namespace {
// Closed when the process ends normally, before the logger it writes to goes away
// (this holder is made after the logger's state).
struct ProcessClient {
  std::mutex mutex;
  std::shared_ptr<DiscoveryClient> client;
  ~ProcessClient() {
    std::shared_ptr<DiscoveryClient> c;
    {
      std::lock_guard lock(mutex);
      c = std::move(client);
    }
    if (c) c->Close();
  }
};
ProcessClient& processClient() {
  static ProcessClient holder;
  return holder;
}
}  // namespace

std::shared_ptr<DiscoveryClient> discoveryClient() {
  auto& h = processClient();
  std::lock_guard lock(h.mutex);
  return h.client;
}

void SetDiscoveryClient(std::shared_ptr<DiscoveryClient> client) {
  auto& h = processClient();
  std::lock_guard lock(h.mutex);
  h.client = std::move(client);
}

}  // namespace ferry::discovery
