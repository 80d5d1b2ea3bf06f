#include "frame/stack_trace.hpp"

#include <execinfo.h>

#include <cstdlib>

namespace ferry {

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names != nullptr ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

}  // namespace ferry
