#include "feedferry/http_session.hpp"

#include "feedferry/change_watcher.hpp"
#include "feedferry/handshake.hpp"
#include "feedferry/mod_time.hpp"
#include "feedferry/page.hpp"
#include "feedferry/target.hpp"
#include "feedferry/ws_session.hpp"
#include "frame/log.hpp"

namespace ferry::feedferry {
namespace {

using namespace std::chrono_literals;

constexpr auto kHeaderTimeout = 3s;  // reading one request's header
// A kept-alive connection idle between requests is closed after this long, so idle peers
// cannot hold every descriptor.
constexpr auto kIdleTimeout = 30s;
constexpr std::size_t kMaxHeaderBytes = (1 << 20) + 4096;

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace

HttpSession::HttpSession(tcp::socket socket, ConnectionSlot slot, Feed& feed, Hub& hub)
    : socket_(std::move(socket)), slot_(std::move(slot)), headerTimer_(socket_.get_executor()), feed_(feed),
      hub_(hub) {}

void HttpSession::readRequest() {
  parser_.emplace();
  parser_->header_limit(kMaxHeaderBytes);
  // A kept-alive connection may idle for a while; the header limit starts with the first
  // byte of the next request.
  if (!first_ && buffer_.size() == 0) {
    idle_ = true;
    closeUnless(kIdleTimeout, &HttpSession::idle_);
    socket_.async_wait(tcp::socket::wait_read, beast::bind_front_handler(&HttpSession::onReadable, shared_from_this()));
    return;
  }
  readHeader();
}

void HttpSession::onReadable(beast::error_code ec) {
  idle_ = false;
  headerTimer_.cancel();
  if (ec) return shut();
  readHeader();
}

void HttpSession::readHeader() {
  first_ = false;
  readingHeader_ = true;
  closeUnless(kHeaderTimeout, &HttpSession::readingHeader_);
  http::async_read_header(socket_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::onHeader, shared_from_this()));
}

void HttpSession::closeUnless(Clock::duration limit, bool HttpSession::*waiting) {
  headerTimer_.expires_after(limit);
  headerTimer_.async_wait([self = shared_from_this(), waiting](beast::error_code ec) {
    if (ec || !((*self).*waiting)) return;
    beast::error_code ignored;
    self->socket_.close(ignored);
  });
}

void HttpSession::onHeader(beast::error_code ec, std::size_t) {
  readingHeader_ = false;
  headerTimer_.cancel();
  if (ec == http::error::header_limit) return answerBroken(http::status::request_header_fields_too_large);
  // Closed, reset or timed out: nothing to answer.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      (ec && ec.category() != http::make_error_code(http::error::end_of_stream).category()))
    return shut();
  if (ec) return answerBroken(http::status::bad_request);

  Request& req = parser_->Get();
  if (req.version() >= 11 && req.find(http::field::host) == req.end())
    return answerBroken(http::status::bad_request, "missing required Host header");
  auto target = ParseTarget(sv(req.target()));
  if (!target) return answerBroken(http::status::bad_request);
  if (target->path == "/ws") return serveWs(req, target->rawQuery);
  serveHome(req, target->path);
}

void HttpSession::serveHome(const Request& req, const std::string& path) {
  if (path != "/") return answerPlain(req, http::status::not_found, "Not found");
  if (req.method() != http::verb::get) return answerPlain(req, http::status::method_not_allowed, "Method not allowed");

  VersionPtr v = feed_.watcher->Refresh();
  std::string lastMod = v->error ? FormatLastMod(kEpoch) : FormatLastMod(v->modTime);
  std::string_view data = v->error ? std::string_view(*v->error) : std::string_view(*v->content);
  auto res = newResponse(req, http::status::ok);
  res->set(http::field::content_type, "text/html; charset=utf-8");
  res->body() = RenderPage({hostOf(req), data, lastMod});
  send(req, std::move(res));
}

void HttpSession::serveWs(const Request& req, std::string_view rawQuery) {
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

  std::make_shared<WsSession>(std::move(socket_), std::move(slot_), feed_, hub_, start)->Start(h.key);
}

std::string_view HttpSession::hostOf(const Request& req) {
  auto it = req.find(http::field::host);
  if (it == req.end()) return {};
  return {it->value().data(), it->value().size()};
}

std::string HttpSession::joined(const Request& req, http::field f) {
  std::string out;
  for (auto [it, end] = req.equal_range(f); it != end; ++it) {
    if (!out.empty()) out += ',';
    out.append(it->value().data(), it->value().size());
  }
  return out;
}

std::unique_ptr<HttpSession::Response> HttpSession::newResponse(const Request& req, http::status status) {
  auto res = std::make_unique<Response>(status, req.version());
  return res;
}

std::unique_ptr<HttpSession::Response> HttpSession::plainResponse(const Request& req, http::status status,
                                                                  std::string_view text) {
  auto res = newResponse(req, status);
  res->set(http::field::content_type, "text/plain; charset=utf-8");
  res->set("X-Content-Type-Options", "nosniff");
  res->body().assign(text.data(), text.size());
  res->body() += '\n';
  return res;
}

void HttpSession::answerPlain(const Request& req, http::status status, std::string_view text) {
  send(req, plainResponse(req, status, text));
}

void HttpSession::send(const Request& req, std::unique_ptr<Response> res) {
  // A request body is never read: the connection ends after the answer instead.
  bool keepAlive = req.keep_alive() && parser_->is_done();
  res->keep_alive(keepAlive);
  res->prepare_payload();
  if (req.method() == http::verb::head) res->body().clear();
  write(std::move(res), keepAlive);
}

void HttpSession::answerBroken(http::status status, std::string_view detail) {
  auto res = std::make_unique<Response>(status, 11);
  res->set(http::field::content_type, "text/plain; charset=utf-8");
  res->body() = std::to_string(static_cast<unsigned>(status)) + " " + std::string(http::obsolete_reason(status));
  if (!detail.empty()) res->body() += ": " + std::string(detail);
  res->keep_alive(false);
  res->prepare_payload();
  write(std::move(res), false);
}

void HttpSession::write(std::unique_ptr<Response> res, bool keepAlive) {
  response_ = std::move(res);
  http::async_write(socket_, *response_, [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
    self->response_.reset();
    if (ec || !keepAlive) return self->shut();
    self->readRequest();
  });
}

void HttpSession::shut() {
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  socket_.close(ignored);
}

}  // namespace ferry::feedferry
