#pragma once
// One HTTP connection: its requests, the page, and the upgrade to the feed.
#include "feedferry/net.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "feedferry/connection_count.hpp"
#include "feedferry/feed.hpp"
#include "feedferry/hub.hpp"
#include "feedferry/request_parser.hpp"

namespace ferry::feedferry {

// One HTTP connection, request after request, until it is upgraded or closed.
class HttpSession final : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, ConnectionSlot slot, Feed& feed, Hub& hub);

  void Start() { readRequest(); }

 private:
  using Request = RequestParser::Request;
  using Response = http::response<http::string_body>;

  void readRequest();
  void onReadable(beast::error_code ec);
  void readHeader();
  // Closes the connection when limit passes while waiting still holds.
  void closeUnless(Clock::duration limit, bool HttpSession::*waiting);
  void onHeader(beast::error_code ec, std::size_t);

  // ---- "/" and everything but "/ws"
  void serveHome(const Request& req, const std::string& path);
  // ---- "/ws"
  void serveWs(const Request& req, std::string_view rawQuery);

  // ---- responses
  static std::string_view hostOf(const Request& req);
  static std::string joined(const Request& req, http::field f);
  static std::unique_ptr<Response> newResponse(const Request& req, http::status status);
  static std::unique_ptr<Response> plainResponse(const Request& req, http::status status, std::string_view text);
  void answerPlain(const Request& req, http::status status, std::string_view text);
  void send(const Request& req, std::unique_ptr<Response> res);
  // A request that cannot be parsed gets a bare answer and the connection ends.
  void answerBroken(http::status status, std::string_view detail = {});
  void write(std::unique_ptr<Response> res, bool keepAlive);
  void shut();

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

}  // namespace ferry::feedferry
