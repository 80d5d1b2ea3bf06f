// The table view's model without a terminal: cell fitting and what messages change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hidferry/debug/table_view.hpp"

namespace ferry::hidferry::debug {
namespace {

TEST(TableCells, FitExactlyTheirColumns) {
  struct Case {
    std::string text;
    int width;
    std::string want;
  };
  const Case cases[] = {
      {"MAIN", 16, "MAIN            "},
      {"", 4, "    "},
      {std::string(16, 's'), 16, std::string(16, 's')},
      {std::string(17, 's'), 16, std::string(15, 's') + "…"},
      {std::string(70, 'x'), 64, std::string(63, 'x') + "…"},
      // Wide characters count two columns; one that would end past the cut is left out.
      {"ab\u754c\u754c\u754c", 6, "ab\u754c… "},
      {"ab\u754c\u754c", 6, "ab\u754c\u754c"},
      // Controls and broken UTF-8 never reach the terminal.
      {"a\x1b[2Jb\n", 8, "a\uFFFD[2Jb\uFFFD "},
      {"ok\xff", 4, "ok\uFFFD "},
  };
  for (const Case& c : cases) EXPECT_EQ(FitCell(c.text, c.width), c.want) << c.text;
}

TEST(TableModel, OnlySnapshotsChangeTheView) {
  model m{newTable({}, {"<F>", "</F>"}), {}};
  m.Init();
  const std::string empty = m.View();
  EXPECT_EQ(empty.rfind("<F>┌", 0), 0u);
  EXPECT_EQ(empty.back(), '\n');

  for (const Msg& msg : std::vector<Msg>{KeyMsg{"a"}, KeyMsg{"up"}, KeyMsg{"down"}, KeyMsg{"enter"},
                                         WindowSizeMsg{200, 60}, WindowSizeMsg{20, 5}}) {
    auto [next, cmd] = m.Update(msg);
    EXPECT_EQ(cmd, Cmd::None);
    EXPECT_EQ(next.View(), empty);
    EXPECT_EQ(next.table.cursor, -1);
  }

  std::vector<Row> rows = {{"MAIN", "usb scanner start"}};
  auto [updated, cmd] = m.Update(updateTable{rows});
  EXPECT_EQ(cmd, Cmd::None);
  EXPECT_EQ(updated.rows, rows);
  const std::string view = updated.View();
  EXPECT_NE(view.find("<F>│</F> MAIN" + std::string(14, ' ') + "usb scanner start"), std::string::npos) << view;

  // 25 rows: the body shows the first 20, the frame keeps its 24 lines.
  std::vector<Row> many;
  for (int i = 0; i < 25; ++i) many.push_back({"S" + std::to_string(100 + i), "x"});
  auto [full, cmd2] = m.Update(updateTable{many});
  std::string fullView = full.View();
  EXPECT_EQ(std::count(fullView.begin(), fullView.end(), '\n'), 24);
  EXPECT_NE(fullView.find("S119"), std::string::npos);
  EXPECT_EQ(fullView.find("S120"), std::string::npos);
}

}  // namespace
}  // namespace ferry::hidferry::debug
