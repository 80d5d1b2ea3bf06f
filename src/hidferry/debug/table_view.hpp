#pragma once
// The supervisor's full-screen table of its status board, redrawn ten times a second on
// the terminal's alternate screen. Built as a small model/update/view loop (view_loop.hpp):
// the loop alone owns the model; a refresh task feeds it board snapshots as messages.
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/cancel.hpp"
#include "hidferry/debug/board.hpp"
#include "hidferry/debug/table.hpp"

namespace ferry::hidferry::debug {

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

}  // namespace ferry::hidferry::debug
