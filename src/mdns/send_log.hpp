#pragma once
// When each record last went to each destination, so that a responder sends a record
// again only after a gap, however fast the questions come. Entries older than the
// longest gap are forgotten; the table never holds more than its capacity.
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

namespace ferry::mdns {

class SendLog {
 public:
  using Clock = std::chrono::steady_clock;

  SendLog(Clock::duration horizon, std::size_t capacity) : horizon_(horizon), capacity_(capacity) {}

  // Whether key (destination and record) went out less than gap ago (gap <= horizon).
  bool Recent(const std::string& key, Clock::time_point now, Clock::duration gap) const {
    auto it = last_.find(key);
    return it != last_.end() && now - it->second < gap;
  }

  // Room for a new entry once the expired ones are gone. A full table means a flood from
  // more destinations than the capacity: the send is refused rather than remembered.
  bool HasRoom(Clock::time_point now) {
    expire(now);
    return last_.size() < capacity_;
  }

  void Note(const std::string& key, Clock::time_point now) {
    expire(now);
    auto [it, added] = last_.try_emplace(key, now);
    if (!added) it->second = now;
    order_.emplace_back(now, key);
  }

  std::size_t Size() const { return last_.size(); }

 private:
  void expire(Clock::time_point now) {
    while (!order_.empty() && now - order_.front().first >= horizon_) {
      auto it = last_.find(order_.front().second);
      // A key noted again since stays, under its later entry.
      if (it != last_.end() && it->second == order_.front().first) last_.erase(it);
      order_.pop_front();
    }
  }

  Clock::duration horizon_;
  std::size_t capacity_;
  std::unordered_map<std::string, Clock::time_point> last_;
  std::deque<std::pair<Clock::time_point, std::string>> order_;
};

}  // namespace ferry::mdns
