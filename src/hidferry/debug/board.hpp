#pragma once
// The section status board: every long-running task records its latest step under its
// section ("MAIN", "USBREAD", ...); the debug table view shows a sorted snapshot.
// debugLine writes a diagnostic line only when the process's debug mode is "log".
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace ferry::hidferry::debug {

using Row = std::array<std::string, 2>;  // section, status

void debugTag(std::string_view section, const char* format, ...) __attribute__((format(printf, 2, 3)));
void debugLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::vector<Row> generateTable();

// Set once before the process starts its other tasks: "table" (the start value), "log",
// or anything else (silent).
void SetDebugMode(std::string mode);
const std::string& DebugMode();

}  // namespace ferry::hidferry::debug
