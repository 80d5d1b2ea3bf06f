#include "hidferry/debug/board.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace ferry::hidferry::debug;

// The board is process-wide: one test walks through its life in order.
TEST(Board, SnapshotsSortedByteOrderAndIndependent) {
  EXPECT_TRUE(generateTable().empty());
  debugTag("USBREAD", "init");
  debugTag("USBREAD", "exit");
  debugTag("USBTONET", "x");
  debugTag("MAIN", "init");
  debugTag("ABORT", "ran %d times", 3);
  debugTag("ML", "m");
  debugTag("a", "lower case sorts after upper");
  auto snap = generateTable();
  std::vector<Row> want{{"ABORT", "ran 3 times"}, {"MAIN", "init"}, {"ML", "m"},
                        {"USBREAD", "exit"},      {"USBTONET", "x"}, {"a", "lower case sorts after upper"}};
  EXPECT_EQ(snap, want);
  debugTag("MAIN", "later");
  EXPECT_EQ(snap[1][1], "init") << "a snapshot keeps the old status";
  EXPECT_EQ(generateTable()[1][1], "later");
}

TEST(Board, ConcurrentTagsAndSnapshots) {
  std::vector<std::jthread> tasks;
  for (int t = 0; t < 4; ++t)
    tasks.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        debugTag("SECTION" + std::to_string(t), "step %d", i);
        (void)generateTable();
      }
    });
  tasks.clear();
  for (const auto& row : generateTable()) {
    if (row[0].rfind("SECTION", 0) == 0) {
      EXPECT_EQ(row[1], "step 499");
    }
  }
}
