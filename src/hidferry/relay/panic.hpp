#pragma once
// Reports an unexpected failure caught in a relay task: its value (core/failure.hpp's
// CurrentFailure) and a trace of the call stack, on standard error.
#include <string>

#include "core/failure.hpp"

namespace ferry::hidferry {

// "<where> Recovered from panic: <what>\n", then the trace line: "%s\n" after the
// marker, or with traceOnNewLine the trace on a line of its own.
void ReportPanic(const char* where, const std::string& what, bool traceOnNewLine = false);

}  // namespace ferry::hidferry
