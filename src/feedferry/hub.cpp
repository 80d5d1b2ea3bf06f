#include "feedferry/hub.hpp"

#include "feedferry/ws_session.hpp"

namespace ferry::feedferry {

using namespace std::chrono_literals;

void Hub::StartSweep() {
  sweep_->expires_after(1s);
  sweep_->async_wait([this](beast::error_code ec) {
    if (ec || !sweep_) return;
    sweep();
    StartSweep();
  });
}

void Hub::Add(WsSession* s) {
  s->listed_ = true;
  s->prev_ = nullptr;
  s->next_ = first_;
  if (first_) first_->prev_ = s;
  first_ = s;
}

void Hub::Remove(WsSession* s) {
  if (!s->listed_) return;
  s->listed_ = false;
  if (s->prev_) s->prev_->next_ = s->next_;
  else first_ = s->next_;
  if (s->next_) s->next_->prev_ = s->prev_;
  s->prev_ = s->next_ = nullptr;
}

void Hub::Deliver(const VersionPtr& v) {
  for (WsSession* s = first_; s;) {
    WsSession* next = s->next_;
    s->Offer(v);
    s = next;
  }
}

void Hub::sweep() {
  auto now = Clock::now();
  for (WsSession* s = first_; s;) {
    WsSession* next = s->next_;
    s->Tick(now);  // may close s, which takes it off the list
    s = next;
  }
}

}  // namespace ferry::feedferry
