#include "hidferry/debug/view_loop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace ferry::hidferry::debug {

ViewLoop::ViewLoop(model m, Terminal& term) : model_(std::move(m)), term_(term) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

ViewLoop::~ViewLoop() {
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

bool ViewLoop::Send(Msg msg) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return ended_ || !pending_; });
  if (ended_) return false;
  pending_ = std::move(msg);
  wake();
  cv_.wait(lock, [&] { return ended_ || !pending_; });
  if (pending_) {
    pending_.reset();
    return false;
  }
  return true;
}

void ViewLoop::Quit() {
  std::lock_guard lock(mutex_);
  quit_ = true;
  wake();
}

void ViewLoop::Run() {
  model_.Init();
  term_.Draw(model_.View());
  bool running = wake_[0] >= 0;
  int input = term_.Input();
  while (running) {
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {input, POLLIN, 0}};
    int n = ::poll(fds, input >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) running = takeMessages();
    if (running && input >= 0 && fds[1].revents != 0) {
      char buf[256];
      ssize_t got = ::read(input, buf, sizeof buf);
      if (got <= 0 && !(got < 0 && (errno == EINTR || errno == EAGAIN))) {
        input = -1;  // the terminal's input is gone; the view still shows until the end
      } else if (got > 0) {
        std::string_view keys(buf, static_cast<std::size_t>(got));
        while (running && !keys.empty()) running = apply(KeyMsg{NextKey(keys)});
      }
    }
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  pending_.reset();
  cv_.notify_all();
}

void ViewLoop::wake() {
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);  // a full pipe already wakes the loop
}

bool ViewLoop::takeMessages() {
  char buf[64];
  while (::read(wake_[0], buf, sizeof buf) > 0) {
  }
  std::optional<Msg> msg;
  bool quit;
  {
    std::lock_guard lock(mutex_);
    msg.swap(pending_);
    quit = quit_;
    cv_.notify_all();
  }
  if (msg && !apply(*msg)) return false;
  return !quit;
}

bool ViewLoop::apply(const Msg& msg) {
  auto [next, cmd] = model_.Update(msg);
  model_ = std::move(next);
  if (cmd == Cmd::Quit) return false;
  if (std::holds_alternative<updateTable>(msg)) term_.Draw(model_.View());
  return true;
}

}  // namespace ferry::hidferry::debug
