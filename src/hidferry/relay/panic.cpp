#include "hidferry/relay/panic.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace ferry::hidferry {
namespace {

std::string stackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

void writeAll(const std::string& s) {
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string CurrentFailure() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

void ReportPanic(const char* where, const std::string& what, bool traceOnNewLine) {
  writeAll(std::string(where) + " Recovered from panic: " + what + "\n");
  writeAll(std::string("\xF0\x9F\x9A\xA8 stacktrace from panic: ") + (traceOnNewLine ? "\n" : "") + stackTrace() +
           (traceOnNewLine ? "" : "\n"));
}

}  // namespace ferry::hidferry
