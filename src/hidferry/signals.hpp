#pragma once
// SIGINT and SIGTERM as queue items instead of the end of the process. A handler only
// writes a byte to a pipe; a forwarding thread turns it into a non-blocking TryPush, so a
// delivery that finds the queue full is dropped.
#include <cstddef>
#include <thread>

#include "core/bounded_queue.hpp"

namespace ferry::hidferry {

class SignalSubscription {
 public:
  // Subscribes the process to both signals; from here on they no longer end it.
  explicit SignalSubscription(std::size_t capacity);
  // Waits for the first signal; returns its number.
  int Next();

 private:
  static int& writeEnd();
  static void onSignal(int sig);
  int pipe_[2]{-1, -1};
  BoundedQueue<unsigned char> queue_;
  std::thread forwarder_;
};

// The signal's name as the shutdown line gives it: "interrupt" for SIGINT, "terminated"
// for SIGTERM.
const char* SignalName(int sig);

}  // namespace ferry::hidferry
