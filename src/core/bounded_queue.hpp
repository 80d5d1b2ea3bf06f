#pragma once
// Fixed-capacity FIFO between tasks. The producer closes it; a consumer that waits
// together with a cancellation token learns whether the queue was closed (and drained)
// or the wait was cancelled.
//
// The relay moves every packet through one of these, so the common paths stay cheap: a
// side is woken only when it is actually waiting, a producer stalled on a full queue is
// woken once the queue has drained to half rather than once per free place, and the
// swapping variants let buffers circulate between the two sides instead of being
// allocated for each item.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "core/cancel.hpp"

namespace ferry {

enum class QueueStatus { Ok, Closed, Cancelled, Full };

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity)
      : capacity_(capacity), lowWater_(capacity / 2), ring_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room. Closed when the queue was closed, Cancelled when the token was.
  QueueStatus Push(T item, const CancelToken& token) { return PushSwap(item, token); }

  // Like Push, and item comes back holding whatever the queue's place held before: a
  // buffer an earlier PopSwap left there, ready for reuse.
  QueueStatus PushSwap(T& item, const CancelToken& token) {
    std::unique_lock lock(mutex_);
    bool room = waitUntil(lock, notFull_, producersWaiting_, token, [&] { return closed_ || count_ < capacity_; });
    if (closed_) return QueueStatus::Closed;
    if (!room) return QueueStatus::Cancelled;
    put(item);
    return QueueStatus::Ok;
  }

  // Never waits: Full when there is no room.
  QueueStatus TryPush(T item) {
    std::lock_guard lock(mutex_);
    if (closed_) return QueueStatus::Closed;
    if (count_ >= capacity_) return QueueStatus::Full;
    put(item);
    return QueueStatus::Ok;
  }

  // Waits for an item. Items pushed before Close are still handed out; Closed only once
  // the queue is closed and empty. A token that is already cancelled makes this a look
  // that never waits.
  QueueStatus Pop(T& out, const CancelToken& token) { return take(out, token, false); }

  // Like Pop, and out's previous value stays in the queue for a later PushSwap to reuse.
  QueueStatus PopSwap(T& out, const CancelToken& token) { return take(out, token, true); }

  // Waits like Pop, then takes every queued item at once: batch[0, count) in queue
  // order, batch growing as needed; earlier values of those places stay in the queue for
  // reuse, as with PopSwap.
  QueueStatus PopAllSwap(std::vector<T>& batch, std::size_t& count, const CancelToken& token) {
    count = 0;
    std::unique_lock lock(mutex_);
    bool ready = waitUntil(lock, notEmpty_, consumersWaiting_, token, [&] { return closed_ || count_ > 0; });
    if (!ready) return QueueStatus::Cancelled;
    if (count_ == 0) return QueueStatus::Closed;
    if (batch.size() < count_) batch.resize(count_);
    using std::swap;
    for (; count_ > 0; --count_, head_ = (head_ + 1) % ring_.size()) swap(batch[count++], ring_[head_]);
    if (producersWaiting_ > 0) notFull_.notify_all();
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
    return count_;
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  // Must hold mutex_, with room for one more.
  void put(T& item) {
    using std::swap;
    swap(ring_[(head_ + count_) % ring_.size()], item);
    ++count_;
    if (consumersWaiting_ > 0) notEmpty_.notify_one();
  }

  QueueStatus take(T& out, const CancelToken& token, bool keepOld) {
    std::unique_lock lock(mutex_);
    bool ready = waitUntil(lock, notEmpty_, consumersWaiting_, token, [&] { return closed_ || count_ > 0; });
    if (!ready) return QueueStatus::Cancelled;
    if (count_ == 0) return QueueStatus::Closed;
    T& front = ring_[head_];
    if (keepOld) {
      using std::swap;
      swap(out, front);
    } else {
      out = std::move(front);
      front = T();
    }
    head_ = (head_ + 1) % ring_.size();
    --count_;
    if (producersWaiting_ > 0 && count_ <= lowWater_) notFull_.notify_all();
    return QueueStatus::Ok;
  }

  // Waits on cv until ready() holds or the token is cancelled; returns ready(). Only a
  // wait that cannot be satisfied at once registers as waiting (and pays for the
  // cancellation hook).
  template <class Ready>
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, int& waiting,
                 const CancelToken& token, Ready ready) {
    if (ready()) return true;
    ++waiting;
    bool ok = cv.wait(lock, token.StopToken(), ready);
    --waiting;
    return ok;
  }

  const std::size_t capacity_;
  const std::size_t lowWater_;
  mutable std::mutex mutex_;
  std::condition_variable_any notEmpty_, notFull_;
  std::vector<T> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  int producersWaiting_ = 0;
  int consumersWaiting_ = 0;
  bool closed_ = false;
};

}  // namespace ferry
