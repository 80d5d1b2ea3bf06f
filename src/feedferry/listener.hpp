#pragma once
// The listening socket: opening it, and accepting connections onto the event loops.
#include "feedferry/net.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "feedferry/connection_count.hpp"
#include "feedferry/feed.hpp"

namespace ferry::feedferry {

// Opens, binds and listens; an empty host listens on every interface, IPv6 and IPv4.
// Gives the failure's text, or an empty one once acceptor listens.
std::string OpenAcceptor(asio::io_context& ioc, const std::string& addr, tcp::acceptor& acceptor);

// Connections are spread over one event loop per core. Each loop runs on its own thread,
// so a connection's handlers never run concurrently and need no strand, and timers of many
// connections expire together in one wake-up instead of waking threads one by one.
class Listener final : public std::enable_shared_from_this<Listener> {
 public:
  Listener(std::vector<std::unique_ptr<asio::io_context>>& loops, tcp::acceptor acceptor, Feed& feed,
           std::string& failure);

  void Start() { doAccept(); }

 private:
  void doAccept();
  void onAccept(beast::error_code ec, tcp::socket socket);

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

}  // namespace ferry::feedferry
