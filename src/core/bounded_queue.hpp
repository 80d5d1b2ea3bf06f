#pragma once
// Fixed-capacity FIFO between tasks. The producer closes it; a consumer that waits
// together with a cancellation token learns whether the queue was closed (and drained)
// or the wait was cancelled.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "core/cancel.hpp"

namespace ferry {

enum class QueueStatus { Ok, Closed, Cancelled, Full };

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room. Closed when the queue was closed, Cancelled when the token was.
  QueueStatus Push(T item, const CancelToken& token) {
    std::unique_lock lock(mutex_);
    bool room = notFull_.wait(lock, token.StopToken(), [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return QueueStatus::Closed;
    if (!room) return QueueStatus::Cancelled;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return QueueStatus::Ok;
  }

  // Never waits: Full when there is no room.
  QueueStatus TryPush(T item) {
    std::lock_guard lock(mutex_);
    if (closed_) return QueueStatus::Closed;
    if (items_.size() >= capacity_) return QueueStatus::Full;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return QueueStatus::Ok;
  }

  // Waits for an item. Items pushed before Close are still handed out; Closed only once
  // the queue is closed and empty.
  QueueStatus Pop(T& out, const CancelToken& token) {
    std::unique_lock lock(mutex_);
    bool ready = notEmpty_.wait(lock, token.StopToken(), [&] { return closed_ || !items_.empty(); });
    if (!ready) return QueueStatus::Cancelled;
    if (items_.empty()) return QueueStatus::Closed;
    out = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return QueueStatus::Ok;
  }

  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  std::size_t Size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any notEmpty_, notFull_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace ferry
