#include "feedferry/ws_session.hpp"

#include <array>

#include <boost/asio/write.hpp>

#include "frame/log.hpp"

namespace ferry::feedferry {
namespace {

using namespace std::chrono_literals;

constexpr auto kPingPeriod = 54s;
constexpr auto kPongWait = 60s;
constexpr auto kWriteWait = 10s;
constexpr std::size_t kMaxMessage = 512;

}  // namespace

WsSession::WsSession(tcp::socket socket, ConnectionSlot slot, Feed& feed, Hub& hub, ModTime last)
    : socket_(std::move(socket)), slot_(std::move(slot)), feed_(feed), hub_(hub), reader_(kMaxMessage), last_(last) {}

WsSession::~WsSession() { hub_.Remove(this); }

void WsSession::Start(std::string_view key) {
  auto answer = std::make_shared<std::string>(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Accept: " +
      ws::AcceptKey(key) + "\r\nServer: feedferry\r\n\r\n");
  writing_ = true;
  writeDeadlineAt_ = Clock::now() + kWriteWait;
  asio::async_write(socket_, asio::buffer(*answer),
                    [self = shared_from_this(), answer](beast::error_code ec, std::size_t) { self->onAccepted(ec); });
}

void WsSession::Offer(const VersionPtr& v) {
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

void WsSession::Tick(Clock::time_point now) {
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

void WsSession::onAccepted(beast::error_code ec) {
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
  hub_.Add(this);
  waitReadable();
  // The first check happens at connect: the file as it is now.
  Offer(feed_.watcher->Current());
}

void WsSession::waitReadable() {
  socket_.async_wait(tcp::socket::wait_read, beast::bind_front_handler(&WsSession::onReadable, shared_from_this()));
}

void WsSession::onReadable(beast::error_code ec) {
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
    if (!closing_ && !reader_.Feed(scratch, n, *this)) break;
  }
  waitReadable();
}

void WsSession::OnPing(std::string_view payload) {
  pong_.assign(payload.data(), payload.size());
  pongDue_ = true;
  writeNext();
}

void WsSession::OnPong() { readDeadlineAt_ = Clock::now() + kPongWait; }

void WsSession::OnClose(std::uint16_t code) { startClosing(code == 0 ? ws::kNormal : code); }

void WsSession::OnFail(std::uint16_t code) { startClosing(code); }

void WsSession::startClosing(std::uint16_t code) {
  if (closing_) return;
  closing_ = true;
  closeDue_ = true;
  closeCode_ = code;
  closeBy_ = Clock::now() + kWriteWait;
  pending_.reset();
  writeNext();
}

void WsSession::writeNext() {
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

void WsSession::onWritten(beast::error_code ec, std::size_t) {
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

void WsSession::close() {
  if (closed_) return;
  closed_ = closing_ = true;
  pending_.reset();
  hub_.Remove(this);
  beast::error_code ignored;
  socket_.close(ignored);
}

}  // namespace ferry::feedferry
