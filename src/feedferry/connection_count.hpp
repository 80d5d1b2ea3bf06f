#pragma once
// Open connections, counted against what the descriptor limit allows, so that the server
// stops accepting while a few descriptors are still free: reading the file, logging and
// error reports need theirs even when peers would take every one.
#include <atomic>
#include <utility>

namespace ferry::feedferry {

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

// How many connections may be open at once: the descriptor limit less those open now and a
// few kept spare (no bound when the limit is infinite or cannot be read).
long MostConnections();

}  // namespace ferry::feedferry
