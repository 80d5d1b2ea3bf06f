#include "feedferry/listener.hpp"

#include <algorithm>
#include <variant>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "feedferry/http_session.hpp"
#include "feedferry/listen_address.hpp"
#include "frame/log.hpp"

namespace ferry::feedferry {
namespace {

using namespace std::chrono_literals;

// Descriptors run short in spells that come and go as peers connect and leave: a spell is
// logged when it starts and ends, and the spells that follow within this time only counted.
constexpr auto kAcceptLogQuiet = 60s;

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string listenFailure(const std::string& addr, std::string_view step, const beast::error_code& ec) {
  return "listen tcp " + addr + ": " + std::string(step) + ": " + lowerFirst(ec.message());
}

}  // namespace

Listener::Listener(std::vector<std::unique_ptr<asio::io_context>>& loops, tcp::acceptor acceptor, Feed& feed,
                   std::string& failure)
    : loops_(loops), acceptor_(std::move(acceptor)), backoffTimer_(acceptor_.get_executor()), feed_(feed),
      count_(feed.connections), failure_(failure) {
  count_.most = MostConnections();
}

void Listener::doAccept() {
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
  acceptor_.async_accept(loops_[next_]->get_executor(), beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
}

void Listener::onAccept(beast::error_code ec, tcp::socket socket) {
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
  asio::post(executor, [session = std::move(session)] { session->Start(); });
  doAccept();
}

std::string OpenAcceptor(asio::io_context& ioc, const std::string& addr, tcp::acceptor& acceptor) {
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

}  // namespace ferry::feedferry
