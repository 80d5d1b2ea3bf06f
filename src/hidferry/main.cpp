// hidferry: supervisor of one relay child per supported USB control surface, or, with the
// single argument "child", one such relay.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "frame/flags.hpp"
#include "frame/log.hpp"
#include "hidferry/debug/board.hpp"
#include "hidferry/entry.hpp"

int main(int argc, char** argv) {
  return ferry::hidferry::Main(argc, argv);
}
