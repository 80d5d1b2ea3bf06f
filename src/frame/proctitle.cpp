#include "frame/proctitle.hpp"

#include <bsd/unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <vector>

namespace ferry {
namespace {

// Where the kernel keeps this process's command line: fields 48 and 49 of its stat.
bool commandLineArea(unsigned long& start, unsigned long& end) {
  std::ifstream in("/proc/self/stat");
  std::stringstream text;
  text << in.rdbuf();
  std::string stat = text.str();
  auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> field{"", "pid", "comm"};  // index = field number
  for (std::string f; rest >> f;) field.push_back(f);
  if (field.size() <= 49) return false;
  start = std::strtoul(field[48].c_str(), nullptr, 10);
  end = std::strtoul(field[49].c_str(), nullptr, 10);
  return start != 0 && end > start;
}

// The kernel shows a rewritten command line as one string only when the last byte of
// the original arguments is no longer NUL; otherwise it shows the whole original area,
// and with several arguments listings read "title      ." or worse. The setter marks only
// the end of the first argument, so mark the end of the last one too.
void markEndOfArguments(const std::string& title) {
  unsigned long start = 0, end = 0;
  if (!commandLineArea(start, end)) return;
  char* base = reinterpret_cast<char*>(start);
  char* last = reinterpret_cast<char*>(end - 1);
  std::size_t shown = strnlen(base, end - start);
  // Touch the area only when it evidently holds the new title, i.e. the setter owns it.
  if (shown == 0 || shown > title.size() || std::memcmp(base, title.data(), shown) != 0) return;
  if (base + shown < last && *last == '\0') *last = '.';
}

}  // namespace

Status SetProcTitle(const std::string& title) {
  try {
    // The leading '-' drops the "program: " prefix the setter would add; the title goes
    // through %s so that a '%' in it stays text.
    ::setproctitle("-%s", title.c_str());
    markEndOfArguments(title);
  } catch (const std::exception& e) {
    return Error{std::string("catched panic: `") + e.what() + "`"};
  } catch (...) {
    return Error{"catched panic: `unknown failure`"};
  }
  return Ok{};
}

}  // namespace ferry
