#pragma once
// A loop's viewers and the once-a-second sweep of their pings and deadlines.
#include "feedferry/net.hpp"

#include <memory>

#include "feedferry/change_watcher.hpp"

namespace ferry::feedferry {

class WsSession;

// The viewers of one event loop. New versions of the file reach them through it, and one
// sweep a second keeps their pings and deadlines, so an idle viewer has no timer of its own.
class Hub {
 public:
  explicit Hub(asio::io_context& loop) : loop_(loop), sweep_(std::make_unique<asio::steady_timer>(loop)) {}
  // Before the loop goes: the timer cannot outlive it.
  void Stop() { sweep_.reset(); }

  asio::io_context& Loop() { return loop_; }
  void Add(WsSession* s);
  void Remove(WsSession* s);
  // On the loop's thread.
  void Deliver(const VersionPtr& v);
  void StartSweep();

 private:
  void sweep();

  asio::io_context& loop_;
  std::unique_ptr<asio::steady_timer> sweep_;
  WsSession* first_ = nullptr;
};

}  // namespace ferry::feedferry
