#include "hidferry/debug/board.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <map>
#include <mutex>

#include "frame/log.hpp"

namespace ferry::debug {
namespace {

struct Board {
  std::mutex mutex;
  std::map<std::string, std::string> statuses;
};
Board& board() {
  static Board b;
  return b;
}
std::string& mode() {
  static std::string m = "table";
  return m;
}
const int processId = ::getpid();

}  // namespace

void debugTag(const std::string& section, const char* format, ...) {
  Board& b = board();
  std::lock_guard lock(b.mutex);
  va_list ap;
  va_start(ap, format);
  b.statuses[section] = log::Vsprintf(format, ap);
  va_end(ap);
}

void debugLine(const char* format, ...) {
  if (mode() != "log") return;
  va_list ap;
  va_start(ap, format);
  std::string text = log::Vsprintf(format, ap);
  va_end(ap);
  log::Infof("[%d] %s", processId, text.c_str());
}

std::vector<Row> generateTable() {
  Board& b = board();
  std::lock_guard lock(b.mutex);
  std::vector<Row> rows;
  rows.reserve(b.statuses.size());
  for (const auto& [section, status] : b.statuses) rows.push_back({section, status});
  // std::map already orders std::string keys byte by byte; keep the rule explicit.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a[0] < b[0]; });
  return rows;
}

void SetDebugMode(std::string m) { mode() = std::move(m); }
const std::string& DebugMode() { return mode(); }

}  // namespace ferry::debug
