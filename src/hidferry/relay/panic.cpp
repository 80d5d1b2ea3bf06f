#include "hidferry/relay/panic.hpp"

#include <string>

#include "frame/log.hpp"
#include "frame/stack_trace.hpp"

namespace ferry::hidferry {

void ReportPanic(const char* where, const std::string& what, bool traceOnNewLine) {
  log::Stderr(std::string(where) + " Recovered from panic: " + what + "\n");
  log::Stderr(std::string("\xF0\x9F\x9A\xA8 stacktrace from panic: ") + (traceOnNewLine ? "\n" : "") + StackTrace() +
           (traceOnNewLine ? "" : "\n"));
}

}  // namespace ferry::hidferry
