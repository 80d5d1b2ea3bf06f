#pragma once
// The table widget of the debug view: fixed columns ("Section" 16 wide, "Status" 64 wide),
// a 20-line body and a frame, rendered as text.
#include <string>
#include <string_view>
#include <vector>

#include "hidferry/debug/board.hpp"

namespace ferry::hidferry::debug {

// Terminal control strings that switch the frame colour on and off; both empty on a
// terminal without colours.
struct TableStyles {
  std::string frameOn;
  std::string frameOff;
};

struct Column {
  std::string title;
  int width = 0;
};

// The table widget: fixed columns and body height, never focused, so no key moves its
// cursor and no row is ever highlighted.
struct Table {
  std::vector<Column> columns;
  std::vector<Row> rows;
  bool focused = false;
  int height = 0;
  int cursor = -1;  // -1: before the first row
  TableStyles styles;
  std::vector<std::string> body;  // rendered body lines, without the frame

  void SetRows(std::vector<Row> newRows);
  void RenderBody();
  std::string View() const;
};

Table newTable(std::vector<Row> rows, TableStyles styles = {});

// A cell's text fitted to exactly width terminal columns: padded with blanks, or cut with
// a closing "…". Control characters and invalid UTF-8 become U+FFFD, so board texts can
// never steer the terminal.
std::string FitCell(std::string_view text, int width);

}  // namespace ferry::hidferry::debug
