#include "core/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace ferry::test {
namespace {

using namespace std::chrono_literals;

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

TEST(BoundedQueue, SwapsHandBuffersBackAndPopAllTakesEverythingInOrder) {
  using Buf = std::vector<int>;
  auto tok = CancelToken::Root();
  {
    // One place: the buffer a pop leaves behind is the one the next push takes.
    BoundedQueue<Buf> one(1);
    Buf out;
    out.reserve(64);
    const int* spare = out.data();
    Buf item{1};
    ASSERT_EQ(one.PushSwap(item, tok), QueueStatus::Ok);
    ASSERT_EQ(one.PopSwap(out, tok), QueueStatus::Ok);
    EXPECT_EQ(out, Buf{1});
    item = {2};
    ASSERT_EQ(one.PushSwap(item, tok), QueueStatus::Ok);
    EXPECT_EQ(item.data(), spare) << "the producer gets the consumer's spare buffer back";
  }
  BoundedQueue<Buf> q(3);
  ASSERT_EQ(q.TryPush(Buf{2}), QueueStatus::Ok);
  ASSERT_EQ(q.TryPush(Buf{3}), QueueStatus::Ok);
  ASSERT_EQ(q.TryPush(Buf{4}), QueueStatus::Ok);
  std::vector<Buf> batch;
  std::size_t n = 0;
  ASSERT_EQ(q.PopAllSwap(batch, n, tok), QueueStatus::Ok);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(batch[0], Buf{2});
  EXPECT_EQ(batch[1], Buf{3});
  EXPECT_EQ(batch[2], Buf{4});
  EXPECT_EQ(q.Size(), 0u);
  q.Close();
  EXPECT_EQ(q.PopAllSwap(batch, n, tok), QueueStatus::Closed);
  EXPECT_EQ(n, 0u);
}

// A blocked producer is woken in batches, never lost: a consumer that takes one item at
// a time, or all of them at once, must both let it through.
TEST(BoundedQueue, BlockedProducerWakesWhenDrainedOneByOneOrAllAtOnce) {
  auto root = CancelToken::Root();
  for (bool all : {false, true}) {
    BoundedQueue<int> q(4);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(q.TryPush(i), QueueStatus::Ok);
    std::jthread producer([&] { EXPECT_EQ(q.Push(4, root), QueueStatus::Ok); });
    std::this_thread::sleep_for(20ms);
    std::vector<int> got;
    if (all) {
      std::vector<int> batch;
      std::size_t n = 0;
      ASSERT_EQ(q.PopAllSwap(batch, n, root), QueueStatus::Ok);
      got.assign(batch.begin(), batch.begin() + static_cast<long>(n));
    } else {
      for (int i = 0; i < 4; ++i) {
        int v = -1;
        ASSERT_EQ(q.Pop(v, root), QueueStatus::Ok);
        got.push_back(v);
      }
    }
    producer.join();
    int v = -1;
    ASSERT_EQ(q.Pop(v, root), QueueStatus::Ok);
    got.push_back(v);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4})) << (all ? "all at once" : "one by one");
  }
}

}  // namespace
}  // namespace ferry::test
