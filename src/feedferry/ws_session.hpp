#pragma once
// One WebSocket viewer, from the upgrade's answer to the closed socket.
#include "feedferry/net.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "feedferry/change_watcher.hpp"
#include "feedferry/connection_count.hpp"
#include "feedferry/feed.hpp"
#include "feedferry/hub.hpp"
#include "feedferry/ws_frames.hpp"

namespace ferry::feedferry {

// One WebSocket viewer, on its socket directly: while idle it holds one readiness wait and
// no buffer. What the viewer sends is read into the loop's one scratch buffer and checked
// frame by frame; versions of the file are offered by its hub and sent one frame at a
// time, the newest unsent one replacing an older one that waits. Pings, pongs and the
// closing handshake take their turn before data.
class WsSession final : public std::enable_shared_from_this<WsSession>, private FrameReader::Sink {
 public:
  WsSession(tcp::socket socket, ConnectionSlot slot, Feed& feed, Hub& hub, ModTime last);
  ~WsSession();

  // Answers the upgrade, then feeds the viewer.
  void Start(std::string_view key);
  // A new version of the file (from the hub, on this session's loop).
  void Offer(const VersionPtr& v);
  // Once a second, from the hub's sweep.
  void Tick(Clock::time_point now);

 private:
  void onAccepted(beast::error_code ec);

  // ---- reading
  void waitReadable();
  void onReadable(beast::error_code ec);
  void OnPing(std::string_view payload) override;
  void OnPong() override;
  void OnClose(std::uint16_t code) override;
  void OnFail(std::uint16_t code) override;
  // The closing handshake: our close frame goes out next; then the sending side is shut and
  // the peer's end awaited, a few seconds at most.
  void startClosing(std::uint16_t code);

  // ---- writing: one frame at a time, control frames first
  void writeNext();
  void onWritten(beast::error_code ec, std::size_t);
  void close();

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
  bool closing_ = false, closed_ = false;

  // The hub's list.
  WsSession* next_ = nullptr;
  WsSession* prev_ = nullptr;
  bool listed_ = false;
  friend class Hub;
};

}  // namespace ferry::feedferry
