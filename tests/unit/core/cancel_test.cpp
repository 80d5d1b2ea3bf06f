#include "core/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace ferry::test {
namespace {

using namespace std::chrono_literals;

TEST(CancelToken, ParentCancelsWholeSubtreeOnce) {
  CancelToken root = CancelToken::Root();
  CancelToken child = root.Child();
  CancelToken grandchild = child.Child();
  CancelToken sibling = root.Child();
  std::atomic<int> fired{0};
  auto cb = grandchild.OnCancel([&] { ++fired; });

  EXPECT_TRUE(child.Cancel());
  EXPECT_TRUE(grandchild.Cancelled());
  EXPECT_FALSE(root.Cancelled());
  EXPECT_FALSE(sibling.Cancelled());

  EXPECT_TRUE(root.Cancel());
  EXPECT_TRUE(sibling.Cancelled());
  EXPECT_FALSE(root.Cancel()) << "only the first cancel reports that it cancelled";
  EXPECT_FALSE(grandchild.Cancel());
  EXPECT_EQ(fired.load(), 1);
}

TEST(CancelToken, ChildOfCancelledIsBornCancelled) {
  CancelToken root = CancelToken::Root();
  root.Cancel();
  EXPECT_TRUE(root.Child().Cancelled());
}

TEST(CancelToken, WaitersWakeOnAncestorCancel) {
  CancelToken root = CancelToken::Root();
  CancelToken leaf = root.Child().Child();
  std::atomic<int> woke{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&] {
    leaf.Wait();
    ++woke;
  });
  EXPECT_FALSE(leaf.WaitFor(20ms));
  root.Cancel();
  waiters.clear();
  EXPECT_EQ(woke.load(), 4);
  EXPECT_TRUE(leaf.WaitFor(1h));
}

TEST(CancelToken, ChildOutlivingParentHandleStillWorks) {
  CancelToken child = [] {
    CancelToken root = CancelToken::Root();
    return root.Child();
  }();
  EXPECT_FALSE(child.Cancelled());
  EXPECT_TRUE(child.Cancel());
}

TEST(CancelToken, ConcurrentCancelsCountOnce) {
  for (int round = 0; round < 50; ++round) {
    CancelToken root = CancelToken::Root();
    CancelToken child = root.Child();
    std::atomic<int> winners{0}, fired{0};
    auto cb = child.OnCancel([&] { ++fired; });
    {
      std::jthread a([&] { winners += child.Cancel(); });
      std::jthread b([&] { root.Cancel(); });
      std::jthread c([&] { winners += child.Cancel(); });
    }
    EXPECT_EQ(fired.load(), 1);
    EXPECT_LE(winners.load(), 1);
  }
}

}  // namespace
}  // namespace ferry::test
