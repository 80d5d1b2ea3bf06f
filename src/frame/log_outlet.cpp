#include "frame/log_outlet.hpp"

#include <new>
#include <system_error>
#include <thread>

#include "core/failure.hpp"
#include "core/write_all.hpp"

namespace ferry::log {
namespace {
// How long queued lines may wait for the writer to make any progress before the stream
// counts as stalled. A reader that keeps up takes a full buffer in far less, even on a
// loaded machine.
constexpr std::chrono::milliseconds kStallAfter{200};
}  // namespace

Outlet::Outlet(int fd, std::size_t bound, std::function<std::string(std::uint64_t)> notice)
    : fd_(fd), bound_(bound), notice_(std::move(notice)) {}

void Outlet::startLocked() {
  if (started_) return;
  started_ = true;
  try {
    // Never joined: the outlet lives as long as the process, and at exit a writer stuck
    // on a stalled reader must not hold the process back (Flush bounds that wait).
    std::thread([this] { run(); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had (address-space or thread limits): write in the caller, as
    // without an outlet, rather than lose every line.
    threadless_ = true;
  }
}

void Outlet::Write(std::string_view unit) {
  std::unique_lock lock(mutex_);
  startLocked();
  if (threadless_) {
    std::string data(unit);
    writeOut(fd_, data);
    return;
  }
  auto fits = [&] { return pending_.empty() || pending_.size() + unit.size() <= bound_; };
  if (!fits()) {
    // A burst from many threads is not a stall: wait while the writer gets on. Once
    // lines are being dropped the reader has shown it is stalled, and nobody waits again
    // until it resumes.
    if (dropped_ == 0) written_.wait_until(lock, progressAt_ + kStallAfter, fits);
    if (!fits()) {
      ++dropped_;
      return;
    }
  }
  if (pending_.empty()) progressAt_ = std::chrono::steady_clock::now();  // work waits from now
  if (dropped_ > 0) {
    std::string notice = notice_(dropped_);
    dropped_ = 0;
    pending_ += notice;
    handedOver_ += notice.size();
  }
  pending_ += unit;
  handedOver_ += unit.size();
  wake_.notify_one();
}

void Outlet::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return !pending_.empty(); });
    std::string batch;
    batch.swap(pending_);
    int fd = fd_;
    progressAt_ = std::chrono::steady_clock::now();
    written_.notify_all();  // room again for a caller waiting out a burst
    lock.unlock();
    writeOut(fd, batch);
    lock.lock();
    done_ += batch.size();
    progressAt_ = std::chrono::steady_clock::now();
    // Writing has resumed: say what was lost, even when nothing else follows for now.
    if (pending_.empty() && dropped_ > 0) {
      pending_ = notice_(dropped_);
      dropped_ = 0;
      handedOver_ += pending_.size();
    }
    written_.notify_all();
  }
}

void Outlet::writeOut(int fd, const std::string& data) {
  // Someone else may have made the shared open file non-blocking: wait here, the one place
  // allowed to.
  WriteResult written = WriteAll(fd, data, WhenFull::Wait);
  if (!written && onWriteError)
    onWriteError(written.kind == WriteResult::Kind::Failed ? ErrnoText(written.error) : "short write");
}

bool Outlet::Flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!started_ || threadless_) return true;
  std::uint64_t target = handedOver_;
  return written_.wait_until(lock, deadline, [&] { return done_ >= target; });
}

void Outlet::SetNotice(std::function<std::string(std::uint64_t)> notice) {
  std::lock_guard lock(mutex_);
  notice_ = std::move(notice);
}

void Outlet::SetFd(int fd) {
  Flush(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  std::lock_guard lock(mutex_);
  fd_ = fd;
}

int Outlet::Fd() {
  std::lock_guard lock(mutex_);
  return fd_;
}

void Outlet::BeforeFork() { mutex_.lock(); }

void Outlet::AfterForkInParent() { mutex_.unlock(); }

void Outlet::AfterForkInChild() {
  // The parent's threads do not exist here, so waiters they left on the conditions are
  // phantoms: start with fresh ones. What the parent had queued is the parent's to write.
  // A forked copy of a threaded process is short-lived (it execs or exits) and may not
  // be able to start threads at all: it writes in the caller.
  new (&wake_) std::condition_variable;
  new (&written_) std::condition_variable;
  pending_.clear();
  done_ = handedOver_;
  dropped_ = 0;
  started_ = true;
  threadless_ = true;
  mutex_.unlock();
}

}  // namespace ferry::log
