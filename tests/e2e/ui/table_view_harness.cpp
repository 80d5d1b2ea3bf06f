// Shows the debug table view of a board filled from the arguments ("SECTION=STATUS"
// each), exactly as the supervisor starts it, so that tests can put boards on screen
// that the supervisor itself never has (empty, or with over-long statuses). SIGINT or
// SIGTERM cancels the view's token; the exit status is 0 once the view has ended.
#include <signal.h>

#include <string>
#include <thread>

#include "core/cancel.hpp"
#include "frame/log.hpp"
#include "hidferry/debug/board.hpp"
#include "hidferry/debug/table_view.hpp"

int main(int argc, char** argv) {
  ferry::log::Setup("hidferry", true);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // inherited by every thread started below

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    if (eq == std::string::npos) return 2;
    ferry::hidferry::debug::debugTag(arg.substr(0, eq), "%s", arg.substr(eq + 1).c_str());
  }
  ferry::CancelToken root = ferry::CancelToken::Root();
  std::thread signals([root, stop] {
    int sig = 0;
    sigwait(&stop, &sig);
    root.Cancel();
  });
  ferry::hidferry::debug::showDebug(root);
  root.Wait();
  signals.join();
  return 0;
}
