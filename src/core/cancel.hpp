#pragma once
// Cancellation tokens that form a tree: cancelling a token cancels every token derived
// from it, once. A token is a cheap shared handle; copies observe the same state.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace ferry {

class CancelToken {
 public:
  // A new root: cancelled only by its own Cancel().
  static CancelToken Root();

  // A token cancelled by its own Cancel() or together with this one.
  CancelToken Child() const;

  // Returns true for the call that actually cancelled (exactly one call per token,
  // whether it came from here or from an ancestor).
  bool Cancel() const;
  bool Cancelled() const noexcept;

  // Blocks until cancelled.
  void Wait() const;
  // Blocks until cancelled or the time has passed; true when cancelled.
  bool WaitFor(std::chrono::steady_clock::duration d) const;

  std::stop_token StopToken() const noexcept { return state_->source.get_token(); }

  // Runs fn once when the token is cancelled (at once, in this thread, when it already
  // is). Keep the returned object alive for as long as the callback may run.
  using Callback = std::stop_callback<std::function<void()>>;
  std::unique_ptr<Callback> OnCancel(std::function<void()> fn) const;

 private:
  struct State {
    std::stop_source source;
    std::unique_ptr<Callback> fromParent;  // keeps the link to the parent alive
    std::shared_ptr<State> parent;         // ancestors outlive descendants
    std::mutex mutex;
    std::condition_variable_any cv;
  };
  explicit CancelToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace ferry
