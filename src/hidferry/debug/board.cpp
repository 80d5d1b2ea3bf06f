#include "hidferry/debug/board.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "frame/log.hpp"

namespace ferry::hidferry::debug {
namespace {

// Each section has a slot of its own, so the relay's tasks, which tag every packet they
// move, never wait on one another; only a snapshot visits every slot.
struct Slot {
  std::mutex mutex;
  std::string status;
  bool written = false;  // a slot is made just before its first status lands
};
struct Board {
  std::mutex mutex;  // guards the map; slots are never removed, so pointers stay valid
  std::map<std::string, std::unique_ptr<Slot>, std::less<>> slots;
};
Board& board() {
  static Board b;
  return b;
}
std::string& mode() {
  static std::string m = "table";
  return m;
}
const int kProcessId = ::getpid();

Slot& slotFor(std::string_view section) {
  // A task uses a handful of sections; remembering them spares the shared map's lock.
  thread_local std::vector<std::pair<std::string, Slot*>> known;
  for (auto& [name, slot] : known)
    if (name == section) return *slot;
  Board& b = board();
  Slot* slot;
  {
    std::lock_guard lock(b.mutex);
    auto it = b.slots.find(section);
    if (it == b.slots.end()) it = b.slots.emplace(std::string(section), std::make_unique<Slot>()).first;
    slot = it->second.get();
  }
  known.emplace_back(std::string(section), slot);
  return *slot;
}

}  // namespace

void debugTag(std::string_view section, const char* format, ...) {
  Slot& slot = slotFor(section);
  if (std::strchr(format, '%') == nullptr) {
    // Most statuses are fixed texts: copied into the slot's buffer, no formatting.
    std::lock_guard lock(slot.mutex);
    slot.status.assign(format);
    slot.written = true;
    return;
  }
  va_list ap;
  va_start(ap, format);
  std::string text = log::Vsprintf(format, ap);
  va_end(ap);
  std::lock_guard lock(slot.mutex);
  slot.status.swap(text);
  slot.written = true;
}

void debugLine(const char* format, ...) {
  if (mode() != "log") return;
  va_list ap;
  va_start(ap, format);
  std::string text = log::Vsprintf(format, ap);
  va_end(ap);
  log::Infof("[%d] %s", kProcessId, text.c_str());
}

std::vector<Row> generateTable() {
  Board& b = board();
  std::lock_guard lock(b.mutex);
  std::vector<Row> rows;
  rows.reserve(b.slots.size());
  for (const auto& [section, slot] : b.slots) {
    std::lock_guard slotLock(slot->mutex);
    if (slot->written) rows.push_back({section, slot->status});
  }
  // std::map already orders std::string keys byte by byte; keep the rule explicit.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a[0] < b[0]; });
  return rows;
}

void SetDebugMode(std::string m) { mode() = std::move(m); }
const std::string& DebugMode() { return mode(); }

}  // namespace ferry::hidferry::debug
