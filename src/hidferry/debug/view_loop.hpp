#pragma once
// The table view's loop, the toolkit's "program": the only place where the model is
// updated and drawn. Messages from other tasks are handed over one at a time through Send;
// key presses come from the terminal.
#include <condition_variable>
#include <mutex>
#include <optional>

#include "hidferry/debug/table_view.hpp"
#include "hidferry/debug/terminal.hpp"

namespace ferry::hidferry::debug {

class ViewLoop {
 public:
  ViewLoop(model m, Terminal& term);
  ~ViewLoop();
  ViewLoop(const ViewLoop&) = delete;
  ViewLoop& operator=(const ViewLoop&) = delete;

  // Waits until the loop has taken msg; false when the loop has ended (msg dropped).
  bool Send(Msg msg);
  void Quit();
  // Runs until the model asks to quit, Quit is called or the wake-up pipe fails.
  void Run();

 private:
  void wake();
  bool takeMessages();
  // Updates the model; false when it asked to quit.
  bool apply(const Msg& msg);

  model model_;
  Terminal& term_;
  int wake_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Msg> pending_;
  bool quit_ = false;
  bool ended_ = false;
};

}  // namespace ferry::hidferry::debug
