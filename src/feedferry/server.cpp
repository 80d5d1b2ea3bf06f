// Everything that touches the network library lives in this one file: it is slow to
// compile, and keeping it here keeps the rest of the program quick to rebuild and test.
#include <utility>  // before any network-library header, for its C++20 build

#include "feedferry/server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "feedferry/change_watcher.hpp"
#include "feedferry/handshake.hpp"
#include "feedferry/listen_address.hpp"
#include "feedferry/page.hpp"
#include "feedferry/target.hpp"
#include "feedferry/ws_frames.hpp"
#include "frame/log.hpp"

namespace ferry::feedferry {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kHeaderTimeout = 3s;  // reading one request's header
// A kept-alive connection idle between requests is closed after this long, so idle peers
// cannot hold every descriptor.
constexpr auto kIdleTimeout = 30s;
constexpr auto kPingPeriod = 54s;
constexpr auto kPongWait = 60s;
constexpr auto kWriteWait = 10s;
constexpr std::size_t kMaxMessage = 512;
// Descriptors run short in spells that come and go as peers connect and leave: a spell is
// logged when it starts and ends, and the spells that follow within this time only counted.
constexpr auto kAcceptLogQuiet = 60s;
constexpr std::size_t kMaxHeaderBytes = (1 << 20) + 4096;
// The request record stores each field's name and value with a 16-bit length; a longer one
// is refused as an oversized header instead of reaching it.
constexpr std::size_t kMaxFieldBytes = 65533;

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// ---------------------------------------------------------------------------------------
// Reads a request's header (never a body) into a request record. A field too long for the
// record ends the parse with header_limit, which is answered 431.
class RequestParser : public http::basic_parser<true> {
 public:
  using Request = http::request<http::empty_body>;
  Request& get() { return request_; }

 private:
  void on_request_impl(http::verb method, beast::string_view methodText, beast::string_view target, int version,
                       beast::error_code&) override {
    request_.target(target);
    if (method != http::verb::unknown) request_.method(method);
    else request_.method_string(methodText);
    request_.version(version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code& ec) override {
    if (nameText.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = http::error::header_limit;
      return;
    }
    request_.insert(name, nameText, value);
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  Request request_;
};

// ---------------------------------------------------------------------------------------
// Open connections, counted against what the descriptor limit allows, so that the server
// stops accepting while a few descriptors are still free: reading the file, logging and
// error reports need theirs even when peers would take every one.
struct ConnectionCount {
  std::atomic<long> open{0};
  long most = 0;
};

// One connection's place in the count, handed on with its socket and given back when the
// connection's last owner goes.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  explicit ConnectionSlot(ConnectionCount& count) : count_(&count) { ++count.open; }
  ConnectionSlot(ConnectionSlot&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (count_) --count_->open;
  }

 private:
  ConnectionCount* count_ = nullptr;
};

// Descriptors kept free beyond those open when serving starts.
constexpr long kSpareDescriptors = 16;

long mostConnections() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return LONG_MAX;
  long inUse = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++inUse;
  return std::max(1L, static_cast<long>(lim.rlim_cur) - inUse - kSpareDescriptors);
}

// ---------------------------------------------------------------------------------------
class WsSession;

// The viewers of one event loop. New versions of the file reach them through it, and one
// sweep a second keeps their pings and deadlines, so an idle viewer has no timer of its own.
class Hub {
 public:
  explicit Hub(asio::io_context& loop) : loop_(loop), sweep_(std::make_unique<asio::steady_timer>(loop)) {}
  // Before the loop goes: the timer cannot outlive it.
  void stop() { sweep_.reset(); }

  asio::io_context& loop() { return loop_; }
  void add(WsSession* s);
  void remove(WsSession* s);
  // On the loop's thread.
  void deliver(const VersionPtr& v);
  void startSweep() {
    sweep_->expires_after(1s);
    sweep_->async_wait([this](beast::error_code ec) {
      if (ec || !sweep_) return;
      sweep();
      startSweep();
    });
  }

 private:
  void sweep();

  asio::io_context& loop_;
  std::unique_ptr<asio::steady_timer> sweep_;
  WsSession* first_ = nullptr;
};

// The process's file and the viewers of every loop.
struct Feed {
  const FeedFile& file;
  std::vector<std::unique_ptr<Hub>> hubs;
  std::unique_ptr<ChangeWatcher> watcher;
  ConnectionCount connections;
};

// ---------------------------------------------------------------------------------------
// One WebSocket viewer, on its socket directly: while idle it holds one readiness wait and
// no buffer. What the client sends is read into the loop's one scratch buffer and checked
// frame by frame; versions of the file are offered by its hub and sent one frame at a
// time, the newest unsent one replacing an older one that waits. Pings, pongs and the
// closing handshake take their turn before data.
class WsSession : public std::enable_shared_from_this<WsSession>, private FrameReader::Sink {
 public:
  WsSession(tcp::socket socket, ConnectionSlot slot, Feed& feed, Hub& hub, ModTime last)
      : socket_(std::move(socket)), slot_(std::move(slot)), feed_(feed), hub_(hub), reader_(kMaxMessage),
        last_(last) {}
  ~WsSession() { hub_.remove(this); }

  // Answers the upgrade, then feeds the viewer.
  void start(std::string_view key) {
    auto answer = std::make_shared<std::string>(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Accept: " +
        ws::AcceptKey(key) + "\r\nServer: feedferry\r\n\r\n");
    writing_ = true;
    writeDeadlineAt_ = Clock::now() + kWriteWait;
    asio::async_write(socket_, asio::buffer(*answer),
                      [self = shared_from_this(), answer](beast::error_code ec, std::size_t) { self->onAccepted(ec); });
  }

  // A new version of the file (from the hub, on this session's loop).
  void offer(const VersionPtr& v) {
    if (closing_) return;
    std::shared_ptr<const std::string> payload;
    if (v->error) {
      // A read error of a version this viewer already has is no news, and no error either.
      if (!v->statFailed && v->modTime <= last_) return lastError_.reset();
      if (!v->statFailed) last_ = v->modTime;
      if (lastError_ && *lastError_ == *v->error) return;
      lastError_ = v->error;
      payload = v->error;
    } else {
      lastError_.reset();
      if (v->modTime <= last_) return;
      last_ = v->modTime;
      payload = v->content;
    }
    pending_ = std::move(payload);
    writeNext();
  }

  // Once a second, from the hub's sweep.
  void tick(Clock::time_point now) {
    if (closed_) return;
    if (writing_ && now >= writeDeadlineAt_) return close();
    if (closing_) {
      if (now >= closeBy_) close();
      return;
    }
    if (now >= readDeadlineAt_) return close();
    if (now >= nextPing_) {
      nextPing_ = now + kPingPeriod;
      pingDue_ = true;
      writeNext();
    }
  }

  WsSession* next_ = nullptr;  // the hub's list
  WsSession* prev_ = nullptr;

 private:
  void onAccepted(beast::error_code ec) {
    writing_ = false;
    if (ec) {
      log::Info(ec.message());
      return close();
    }
    beast::error_code ignored;
    socket_.non_blocking(true, ignored);
    auto now = Clock::now();
    readDeadlineAt_ = now + kPongWait;
    nextPing_ = now + kPingPeriod;
    hub_.add(this);
    waitReadable();
    // The first check happens at connect: the file as it is now.
    offer(feed_.watcher->current());
  }

  // ---- reading
  void waitReadable() {
    socket_.async_wait(tcp::socket::wait_read, beast::bind_front_handler(&WsSession::onReadable, shared_from_this()));
  }

  void onReadable(beast::error_code ec) {
    if (closed_) return;
    if (ec) return close();
    // Incoming data is dropped, so every viewer of a loop reads into the loop's one
    // scratch buffer (its handlers never overlap).
    static thread_local std::uint8_t scratch[16 * 1024];
    for (int round = 0; round < 4; ++round) {
      std::size_t n = socket_.read_some(asio::buffer(scratch), ec);
      if (ec == asio::error::would_block) break;
      if (ec) return close();  // the end, or a reset
      // While closing, what still comes is read and dropped until the peer's end.
      if (!closing_ && !reader_.feed(scratch, n, *this)) break;
    }
    waitReadable();
  }

  void onPing(std::string_view payload) override {
    pong_.assign(payload.data(), payload.size());
    pongDue_ = true;
    writeNext();
  }
  void onPong() override { readDeadlineAt_ = Clock::now() + kPongWait; }
  void onClose(std::uint16_t code) override { startClosing(code == 0 ? ws::kNormal : code); }
  void onFail(std::uint16_t code) override { startClosing(code); }

  // The closing handshake: our close frame goes out next; then the sending side is shut and
  // the peer's end awaited, a few seconds at most.
  void startClosing(std::uint16_t code) {
    if (closing_) return;
    closing_ = true;
    closeDue_ = true;
    closeCode_ = code;
    closeBy_ = Clock::now() + kWriteWait;
    pending_.reset();
    writeNext();
  }

  // ---- writing: one frame at a time, control frames first
  void writeNext() {
    if (writing_ || closed_) return;
    std::size_t head;
    asio::const_buffer payload;
    if (closeDue_) {
      closeDue_ = false;
      closeSent_ = true;
      control_[0] = static_cast<std::uint8_t>(closeCode_ >> 8);
      control_[1] = static_cast<std::uint8_t>(closeCode_);
      head = ws::FrameHeader(ws::kClose, 2, header_);
      payload = asio::buffer(control_, 2);
    } else if (closing_) {
      return;
    } else if (pongDue_) {
      pongDue_ = false;
      pongOut_.swap(pong_);  // a ping that comes meanwhile may refill pong_
      head = ws::FrameHeader(ws::kPong, pongOut_.size(), header_);
      payload = asio::buffer(pongOut_);
    } else if (pingDue_) {
      pingDue_ = false;
      head = ws::FrameHeader(ws::kPing, 0, header_);
    } else if (pending_) {
      sending_ = std::move(pending_);
      head = ws::FrameHeader(ws::kText, sending_->size(), header_);
      payload = asio::buffer(*sending_);
    } else {
      return;
    }
    writing_ = true;
    writeDeadlineAt_ = Clock::now() + kWriteWait;
    std::array<asio::const_buffer, 2> frame{asio::buffer(header_, head), payload};
    // Most frames fit in the socket's buffer: they go at once, with no operation to wait on
    // (a push to thousands of viewers is then one system call each); only what does not
    // fit waits for room.
    beast::error_code ec;
    std::size_t sent = socket_.write_some(frame, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {}, sent = 0;
    if (ec || sent == asio::buffer_size(frame)) return onWritten(ec, sent);
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(frame);
    rest.consume(sent);
    asio::async_write(socket_, rest, beast::bind_front_handler(&WsSession::onWritten, shared_from_this()));
  }

  void onWritten(beast::error_code ec, std::size_t) {
    writing_ = false;
    sending_.reset();
    if (!pongOut_.empty()) std::string().swap(pongOut_);
    if (ec) return close();
    if (closeSent_) {
      beast::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      return;  // the read side sees the peer's end, or the sweep gives up
    }
    writeNext();
  }

  void close() {
    if (closed_) return;
    closed_ = closing_ = true;
    pending_.reset();
    hub_.remove(this);
    beast::error_code ignored;
    socket_.close(ignored);
  }

  tcp::socket socket_;
  ConnectionSlot slot_;
  Feed& feed_;
  Hub& hub_;
  FrameReader reader_;
  std::shared_ptr<const std::string> sending_, pending_, lastError_;
  std::string pong_, pongOut_;
  ModTime last_;
  Clock::time_point nextPing_, readDeadlineAt_, writeDeadlineAt_, closeBy_;
  std::uint8_t header_[10]{};
  std::uint8_t control_[2]{};
  std::uint16_t closeCode_ = 0;
  bool writing_ = false, pingDue_ = false, pongDue_ = false, closeDue_ = false, closeSent_ = false;
  bool closing_ = false, closed_ = false, listed_ = false;

  friend class Hub;
};

void Hub::add(WsSession* s) {
  s->listed_ = true;
  s->prev_ = nullptr;
  s->next_ = first_;
  if (first_) first_->prev_ = s;
  first_ = s;
}

void Hub::remove(WsSession* s) {
  if (!s->listed_) return;
  s->listed_ = false;
  if (s->prev_) s->prev_->next_ = s->next_;
  else first_ = s->next_;
  if (s->next_) s->next_->prev_ = s->prev_;
  s->prev_ = s->next_ = nullptr;
}

void Hub::deliver(const VersionPtr& v) {
  for (WsSession* s = first_; s;) {
    WsSession* next = s->next_;
    s->offer(v);
    s = next;
  }
}

void Hub::sweep() {
  auto now = Clock::now();
  for (WsSession* s = first_; s;) {
    WsSession* next = s->next_;
    s->tick(now);  // may close s, which takes it off the list
    s = next;
  }
}

// ---------------------------------------------------------------------------------------
// One HTTP connection, request after request, until it is upgraded or closed.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, ConnectionSlot slot, Feed& feed, Hub& hub)
      : socket_(std::move(socket)), slot_(std::move(slot)), headerTimer_(socket_.get_executor()), feed_(feed),
        hub_(hub) {}

  void start() { readRequest(); }

 private:
  using Request = http::request<http::empty_body>;

  void readRequest() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    // A kept-alive connection may idle for a while; the header limit starts with the first
    // byte of the next request.
    if (!first_ && buffer_.size() == 0) {
      idle_ = true;
      headerTimer_.expires_after(kIdleTimeout);
      headerTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec || !self->idle_) return;
        beast::error_code ignored;
        self->socket_.close(ignored);
      });
      socket_.async_wait(tcp::socket::wait_read, beast::bind_front_handler(&HttpSession::onReadable, shared_from_this()));
      return;
    }
    readHeader();
  }

  void onReadable(beast::error_code ec) {
    idle_ = false;
    headerTimer_.cancel();
    if (ec) return shut();
    readHeader();
  }

  void readHeader() {
    first_ = false;
    readingHeader_ = true;
    headerTimer_.expires_after(kHeaderTimeout);
    headerTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->readingHeader_) return;
      beast::error_code ignored;
      self->socket_.close(ignored);
    });
    http::async_read_header(socket_, buffer_, *parser_,
                            beast::bind_front_handler(&HttpSession::onHeader, shared_from_this()));
  }

  void onHeader(beast::error_code ec, std::size_t) {
    readingHeader_ = false;
    headerTimer_.cancel();
    if (ec == http::error::header_limit) return answerBroken(http::status::request_header_fields_too_large);
    // Closed, reset or timed out: nothing to answer.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
        (ec && ec.category() != http::make_error_code(http::error::end_of_stream).category()))
      return shut();
    if (ec) return answerBroken(http::status::bad_request);

    Request& req = parser_->get();
    if (req.version() >= 11 && req.find(http::field::host) == req.end())
      return answerBroken(http::status::bad_request, "missing required Host header");
    auto target = ParseTarget(sv(req.target()));
    if (!target) return answerBroken(http::status::bad_request);
    if (target->path == "/ws") return serveWs(req, target->rawQuery);
    serveHome(req, target->path);
  }

  // ---- "/" and everything but "/ws"
  void serveHome(const Request& req, const std::string& path) {
    if (path != "/") return answerPlain(req, http::status::not_found, "Not found");
    if (req.method() != http::verb::get) return answerPlain(req, http::status::method_not_allowed, "Method not allowed");

    VersionPtr v = feed_.watcher->refresh();
    std::string lastMod = v->error ? FormatLastMod(kEpoch) : FormatLastMod(v->modTime);
    std::string_view data = v->error ? std::string_view(*v->error) : std::string_view(*v->content);
    auto res = newResponse(req, http::status::ok);
    res->set(http::field::content_type, "text/html; charset=utf-8");
    res->body() = RenderPage({hostOf(req), data, lastMod});
    send(req, std::move(res));
  }

  // ---- "/ws"
  void serveWs(const Request& req, std::string_view rawQuery) {
    UpgradeHeaders h;
    h.method = std::string_view(req.method_string().data(), req.method_string().size());
    h.connection = joined(req, http::field::connection);
    h.upgrade = joined(req, http::field::upgrade);
    h.version = joined(req, http::field::sec_websocket_version);
    if (auto it = req.find(http::field::origin); it != req.end()) h.origin = sv(it->value());
    h.host = hostOf(req);
    if (auto it = req.find(http::field::sec_websocket_key); it != req.end()) h.key = sv(it->value());
    if (auto refusal = CheckUpgrade(h)) {
      auto res = plainResponse(req, static_cast<http::status>(refusal->status), refusal->text);
      res->set("Sec-Websocket-Version", "13");
      return send(req, std::move(res));
    }
    // From here on the connection belongs to the feed.
    if (buffer_.size() != 0) {
      log::Info("serveWs: client sent data before the handshake completed");
      return shut();
    }
    ModTime start = kEarliest;
    if (auto text = QueryValue(rawQuery, "lastMod"))
      if (auto parsed = ParseLastMod(*text)) start = *parsed;

    std::make_shared<WsSession>(std::move(socket_), std::move(slot_), feed_, hub_, start)->start(h.key);
  }

  // ---- responses
  static std::string_view hostOf(const Request& req) {
    auto it = req.find(http::field::host);
    if (it == req.end()) return {};
    return {it->value().data(), it->value().size()};
  }

  static std::string joined(const Request& req, http::field f) {
    std::string out;
    for (auto [it, end] = req.equal_range(f); it != end; ++it) {
      if (!out.empty()) out += ',';
      out.append(it->value().data(), it->value().size());
    }
    return out;
  }

  using Response = http::response<http::string_body>;

  static std::unique_ptr<Response> newResponse(const Request& req, http::status status) {
    auto res = std::make_unique<Response>(status, req.version());
    return res;
  }

  static std::unique_ptr<Response> plainResponse(const Request& req, http::status status, std::string_view text) {
    auto res = newResponse(req, status);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set("X-Content-Type-Options", "nosniff");
    res->body().assign(text.data(), text.size());
    res->body() += '\n';
    return res;
  }

  void answerPlain(const Request& req, http::status status, std::string_view text) {
    send(req, plainResponse(req, status, text));
  }

  void send(const Request& req, std::unique_ptr<Response> res) {
    // A request body is never read: the connection ends after the answer instead.
    bool keepAlive = req.keep_alive() && parser_->is_done();
    res->keep_alive(keepAlive);
    res->prepare_payload();
    if (req.method() == http::verb::head) res->body().clear();
    write(std::move(res), keepAlive);
  }

  // A request that cannot be parsed gets a bare answer and the connection ends.
  void answerBroken(http::status status, std::string_view detail = {}) {
    auto res = std::make_unique<Response>(status, 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->body() = std::to_string(static_cast<unsigned>(status)) + " " + std::string(http::obsolete_reason(status));
    if (!detail.empty()) res->body() += ": " + std::string(detail);
    res->keep_alive(false);
    res->prepare_payload();
    write(std::move(res), false);
  }

  void write(std::unique_ptr<Response> res, bool keepAlive) {
    response_ = std::move(res);
    http::async_write(socket_, *response_,
                      [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
                        self->response_.reset();
                        if (ec || !keepAlive) return self->shut();
                        self->readRequest();
                      });
  }

  void shut() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  ConnectionSlot slot_;
  asio::steady_timer headerTimer_;
  Feed& feed_;
  Hub& hub_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::unique_ptr<Response> response_;
  bool first_ = true, readingHeader_ = false, idle_ = false;
};

// ---------------------------------------------------------------------------------------
// Connections are spread over one event loop per core. Each loop runs on its own thread,
// so a connection's handlers never run concurrently and need no strand, and timers of many
// connections expire together in one wake-up instead of waking threads one by one.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(std::vector<std::unique_ptr<asio::io_context>>& loops, tcp::acceptor acceptor, Feed& feed,
           std::string& failure)
      : loops_(loops), acceptor_(std::move(acceptor)), backoffTimer_(acceptor_.get_executor()), feed_(feed),
        count_(feed.connections), failure_(failure) {
    count_.most = mostConnections();
  }

  void start() { doAccept(); }

 private:
  void doAccept() {
    if (count_.open.load() >= count_.most) {
      // Full: the connections already open are served while new ones wait in the queue.
      if (!full_) {
        full_ = true;
        log::Warningf("feedferry:Serve(): %ld connections open, the most the descriptor limit allows; new ones wait",
                      count_.open.load());
      }
      backoffTimer_.expires_after(50ms);
      backoffTimer_.async_wait([self = shared_from_this()](beast::error_code) { self->doAccept(); });
      return;
    }
    if (full_) {
      full_ = false;
      log::Info("feedferry:Serve(): accepting connections again");
    }
    next_ = (next_ + 1) % loops_.size();
    acceptor_.async_accept(loops_[next_]->get_executor(),
                           beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
  }

  void onAccept(beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted ||
          ec == asio::error::invalid_argument) {
        failure_ = "accept tcp: " + lowerFirst(ec.message());
        for (auto& loop : loops_) loop->stop();
        return;
      }
      // Out of descriptors or memory: wait a little and try again, without giving up and
      // without a busy loop; the connections already open go on being served. Said once
      // per spell, not once per attempt.
      backoff_ = backoff_ == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff_ * 2, 1000ms);
      if (!reporting_ && Clock::now() >= quietUntil_) {
        reporting_ = true;
        failedAccepts_ = 0;
        log::Errorf("feedferry:Serve(): accept error: %s; retrying with back-off up to 1s",
                    lowerFirst(ec.message()).c_str());
      }
      ++failedAccepts_;
      backoffTimer_.expires_after(backoff_);
      backoffTimer_.async_wait([self = shared_from_this()](beast::error_code) { self->doAccept(); });
      return;
    }
    if (reporting_) {
      log::Infof("feedferry:Serve(): accepting again after %llu failed attempts",
                 static_cast<unsigned long long>(failedAccepts_));
      reporting_ = false;
      failedAccepts_ = 0;
      quietUntil_ = Clock::now() + kAcceptLogQuiet;
    }
    backoff_ = 0ms;
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // The session starts on its own loop's thread, never on this one.
    auto executor = socket.get_executor();
    auto session = std::make_shared<HttpSession>(std::move(socket), ConnectionSlot(count_), feed_, *feed_.hubs[next_]);
    asio::post(executor, [session = std::move(session)] {
      session->start();
    });
    doAccept();
  }

  std::vector<std::unique_ptr<asio::io_context>>& loops_;
  std::size_t next_ = 0;
  tcp::acceptor acceptor_;
  asio::steady_timer backoffTimer_;
  std::chrono::milliseconds backoff_{0};
  std::uint64_t failedAccepts_ = 0;
  bool reporting_ = false;  // a spell of failures was logged and has not ended yet
  Clock::time_point quietUntil_{};
  bool full_ = false;
  Feed& feed_;
  ConnectionCount& count_;
  std::string& failure_;
};

// A handler that throws unwinds out of its loop's run(), releasing that connection (its
// session goes with the last handler that holds it); the loop itself goes on.
void runLoop(asio::io_context& loop) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (const std::exception& e) {
      log::Errorf("feedferry:Serve(): connection dropped after a failure: %s", e.what());
    } catch (...) {
      log::Error("feedferry:Serve(): connection dropped after an unknown failure");
    }
  }
}

std::string listenFailure(const std::string& addr, std::string_view step, const beast::error_code& ec) {
  return "listen tcp " + addr + ": " + std::string(step) + ": " + lowerFirst(ec.message());
}

// Opens, binds and listens; an empty host listens on every interface, IPv6 and IPv4.
std::string openAcceptor(asio::io_context& ioc, const std::string& addr, tcp::acceptor& acceptor) {
  auto parsed = ParseListenAddress(addr);
  if (auto* why = std::get_if<std::string>(&parsed)) return *why;
  const auto& where = std::get<ListenAddress>(parsed);
  beast::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (where.host.empty()) {
    candidates = {tcp::endpoint(tcp::v6(), where.port), tcp::endpoint(tcp::v4(), where.port)};
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(where.host, std::to_string(where.port), ec);
    if (ec) return "listen tcp: lookup " + where.host + ": " + lowerFirst(ec.message());
    for (const auto& r : results)  // IPv4 first, as a host name usually means that
      if (r.endpoint().protocol() == tcp::v4()) candidates.push_back(r.endpoint());
    for (const auto& r : results)
      if (r.endpoint().protocol() == tcp::v6()) candidates.push_back(r.endpoint());
    if (candidates.empty()) return "listen tcp: lookup " + where.host + ": no such host";
  }
  std::string failure;
  for (const auto& endpoint : candidates) {
    tcp::acceptor a(ioc);
    if (a.open(endpoint.protocol(), ec); ec) {
      failure = listenFailure(addr, "socket", ec);
      continue;  // no IPv6 on this machine: fall back to IPv4
    }
    if (endpoint.protocol() == tcp::v6() && where.host.empty()) a.set_option(asio::ip::v6_only(false), ec);
    a.set_option(asio::socket_base::reuse_address(true), ec);
    if (a.bind(endpoint, ec); ec) return listenFailure(addr, "bind", ec);
    if (a.listen(asio::socket_base::max_listen_connections, ec); ec) return listenFailure(addr, "listen", ec);
    acceptor = std::move(a);
    return {};
  }
  return failure;
}

}  // namespace

std::string Serve(const std::string& addr, const FeedFile& file) {
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (unsigned i = 0; i < threads; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  // The file is looked at before the port opens, so the first visitors never wait for it.
  Feed feed{file, {}, nullptr, {}};
  for (auto& loop : loops) feed.hubs.push_back(std::make_unique<Hub>(*loop));
  // Each new version goes to every loop once; each loop hands it to its own viewers.
  feed.watcher = std::make_unique<ChangeWatcher>(file, [&feed](const VersionPtr& v) {
    for (auto& hub : feed.hubs) asio::post(hub->loop(), [h = hub.get(), v] { h->deliver(v); });
  });
  feed.watcher->Start();
  for (auto& hub : feed.hubs) hub->startSweep();
  tcp::acceptor acceptor(*loops[0]);
  if (std::string failure = openAcceptor(*loops[0], addr, acceptor); !failure.empty()) {
    feed.watcher.reset();
    for (auto& hub : feed.hubs) hub->stop();
    return failure;
  }

  std::string failure;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  for (auto& loop : loops) keepRunning.push_back(asio::make_work_guard(*loop));
  std::make_shared<Listener>(loops, std::move(acceptor), feed, failure)->start();
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&loop = *loops[i]] { runLoop(loop); });
  runLoop(*loops[0]);
  for (auto& t : pool) t.join();
  // Taken apart in an order where nothing outlives what it uses: no more versions, then the
  // sweeps, then the loops with every connection still in them, which leave their hubs.
  feed.watcher.reset();
  for (auto& hub : feed.hubs) hub->stop();
  keepRunning.clear();
  loops.clear();
  return failure.empty() ? "serve: stopped" : failure;
}

}  // namespace ferry::feedferry
