#include "core/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using ferry::BoundedQueue;
using ferry::CancelToken;
using ferry::QueueStatus;

TEST(BoundedQueue, FifoAndFullWithoutBlocking) {
  BoundedQueue<int> q(2);
  auto tok = CancelToken::Root();
  EXPECT_EQ(q.TryPush(1), QueueStatus::Ok);
  EXPECT_EQ(q.Push(2, tok), QueueStatus::Ok);
  EXPECT_EQ(q.TryPush(3), QueueStatus::Full);
  int v = 0;
  ASSERT_EQ(q.Pop(v, tok), QueueStatus::Ok);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(q.Pop(v, tok), QueueStatus::Ok);
  EXPECT_EQ(v, 2);
}

TEST(BoundedQueue, PopTellsClosedFromCancelled) {
  auto tok = CancelToken::Root();
  {
    BoundedQueue<int> q(4);
    q.TryPush(7);
    q.Close();
    int v = 0;
    EXPECT_EQ(q.Pop(v, tok), QueueStatus::Ok) << "items pushed before Close are still delivered";
    EXPECT_EQ(v, 7);
    EXPECT_EQ(q.Pop(v, tok), QueueStatus::Closed);
    EXPECT_EQ(q.TryPush(8), QueueStatus::Closed);
  }
  {
    BoundedQueue<int> q(4);
    auto child = tok.Child();
    std::jthread canceller([&] {
      std::this_thread::sleep_for(20ms);
      tok.Cancel();
    });
    int v = 0;
    EXPECT_EQ(q.Pop(v, child), QueueStatus::Cancelled);
  }
}

TEST(BoundedQueue, BlockedProducerWakesOnPopCloseOrCancel) {
  BoundedQueue<int> q(1);
  auto root = CancelToken::Root();
  q.TryPush(1);
  std::jthread consumer([&] {
    std::this_thread::sleep_for(20ms);
    int v;
    q.Pop(v, root);
  });
  EXPECT_EQ(q.Push(2, root), QueueStatus::Ok);

  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    q.Close();
  });
  EXPECT_EQ(q.Push(3, root), QueueStatus::Closed);

  BoundedQueue<int> full(1);
  full.TryPush(1);
  auto tok = root.Child();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    tok.Cancel();
  });
  EXPECT_EQ(full.Push(2, tok), QueueStatus::Cancelled);
  EXPECT_EQ(full.Size(), 1u);
}
