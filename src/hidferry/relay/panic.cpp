#include "hidferry/relay/panic.hpp"
#include "frame/stack_trace.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace ferry::hidferry {
namespace {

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
  writeAll(std::string("\xF0\x9F\x9A\xA8 stacktrace from panic: ") + (traceOnNewLine ? "\n" : "") + StackTrace() +
           (traceOnNewLine ? "" : "\n"));
}

}  // namespace ferry::hidferry
