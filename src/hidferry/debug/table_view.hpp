#pragma once
// The supervisor's full-screen table of its status board, redrawn ten times a second on
// the terminal's alternate screen. Built as a small model/update/view loop: the loop alone
// owns the model; a refresh task feeds it board snapshots as messages.
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/cancel.hpp"
#include "hidferry/debug/board.hpp"

namespace ferry::debug {

// A board snapshot from the refresh task.
struct updateTable {
  std::vector<Row> rows;
};
// A key press, named like "ctrl+c", "a", "up", "enter".
struct KeyMsg {
  std::string name;
};
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};
using Msg = std::variant<updateTable, KeyMsg, WindowSizeMsg>;

enum class Cmd { None, Quit };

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
  void renderBody();
  std::string View() const;
};

Table newTable(std::vector<Row> rows, TableStyles styles = {});

struct model {
  Table table;
  std::vector<Row> rows;

  void Init();
  // Ctrl+C also sends SIGINT to this process and logs "debug:Update(): cancelling\n".
  std::pair<model, Cmd> Update(const Msg& msg) const;
  std::string View() const;
};

// Runs the view on the process's terminal until the token is cancelled or Ctrl+C is
// pressed, then restores the terminal. Without a usable terminal it logs why and returns.
void showDebug(CancelToken token);

// A cell's text fitted to exactly width terminal columns: padded with blanks, or cut with
// a closing "…". Control characters and invalid UTF-8 become U+FFFD, so board texts can
// never steer the terminal.
std::string FitCell(std::string_view text, int width);

}  // namespace ferry::debug
