#include "core/cancel.hpp"

namespace ferry {

CancelToken CancelToken::Root() { return CancelToken(std::make_shared<State>()); }

CancelToken CancelToken::Child() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  std::weak_ptr<State> weak = child;
  child->fromParent = std::make_unique<Callback>(state_->source.get_token(), std::function<void()>([weak] {
    if (auto c = weak.lock()) c->source.request_stop();
  }));
  return CancelToken(std::move(child));
}

bool CancelToken::Cancel() const { return state_->source.request_stop(); }

bool CancelToken::Cancelled() const noexcept { return state_->source.stop_requested(); }

void CancelToken::Wait() const {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, state_->source.get_token(), [] { return false; });
}

bool CancelToken::WaitFor(std::chrono::steady_clock::duration d) const {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait_for(lock, state_->source.get_token(), d, [] { return false; });
  return Cancelled();
}

std::unique_ptr<CancelToken::Callback> CancelToken::OnCancel(std::function<void()> fn) const {
  return std::make_unique<Callback>(state_->source.get_token(), std::move(fn));
}

}  // namespace ferry
