#pragma once
// Reports an unexpected failure caught in a relay task: its value and a trace of the
// call stack, on standard error.
#include <exception>
#include <string>

namespace ferry::hidferry {

// The value of the exception being handled, as text.
std::string CurrentFailure();
// "<where> Recovered from panic: <what>\n", then the trace line: "%s\n" after the
// marker, or with traceOnNewLine the trace on a line of its own.
void ReportPanic(const char* where, const std::string& what, bool traceOnNewLine = false);

}  // namespace ferry::hidferry
