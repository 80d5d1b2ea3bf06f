#include "hidferry/debug/table_view.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "frame/log.hpp"
#include "hidferry/debug/terminal.hpp"
#include "hidferry/debug/view_loop.hpp"

namespace ferry::hidferry::debug {

void model::Init() { table.cursor = -1; }

std::pair<model, Cmd> model::Update(const Msg& msg) const {
  if (const auto* update = std::get_if<updateTable>(&msg)) {
    model next = *this;
    next.rows = update->rows;
    next.table.SetRows(update->rows);
    return {std::move(next), Cmd::None};
  }
  if (const auto* key = std::get_if<KeyMsg>(&msg); key != nullptr && key->name == "ctrl+c") {
    ::kill(::getpid(), SIGINT);
    log::Infof("debug:Update(): cancelling\n");
    return {*this, Cmd::Quit};
  }
  // Everything else would go to the table, which is not focused and ignores it.
  return {*this, Cmd::None};
}

std::string model::View() const { return table.View() + "\n"; }

void showDebug(CancelToken token) {
  Terminal term;
  if (std::string why = term.Open(); !why.empty()) {
    log::Infof("debug:showDebug(): no table view: %s\n", why.c_str());
    return;
  }
  model m{newTable({}, term.Styles()), {}};
  ViewLoop loop(std::move(m), term);
  std::thread refresh([&loop, token] {
    while (!token.WaitFor(std::chrono::milliseconds(100))) loop.Send(updateTable{generateTable()});
    loop.Quit();
  });
  loop.Run();
  term.Close();
  // The refresh task ends with the token; until then its snapshots are dropped.
  refresh.join();
}

}  // namespace ferry::hidferry::debug
