#include "common/proc.hpp"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "common/files.hpp"

namespace ferry::test {

std::vector<std::string> StatFields(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold blanks and parentheses: the fields start after the last ')'.
  const auto close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(stat.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

char StateOf(pid_t pid) {
  const auto f = StatFields(pid);
  return f.empty() ? 0 : f[0][0];
}

pid_t ParentOf(pid_t pid) {
  const auto f = StatFields(pid);
  return f.size() < 2 ? 0 : static_cast<pid_t>(std::atoi(f[1].c_str()));
}

pid_t GroupOf(pid_t pid) {
  const auto f = StatFields(pid);
  return f.size() < 3 ? 0 : static_cast<pid_t>(std::atoi(f[2].c_str()));
}

double CpuSeconds(pid_t pid) {
  const auto f = StatFields(pid);
  if (f.size() < 13) return 0;
  const double ticks = std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    char* end;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end == '\0' && pid > 0 && ParentOf(static_cast<pid_t>(pid)) == parent) out.push_back(static_cast<pid_t>(pid));
  }
  if (d) ::closedir(d);
  return out;
}

namespace {

int entriesOf(const std::string& dir) {
  int n = 0;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = d ? ::readdir(d) : nullptr) n += e->d_name[0] != '.';
  if (d) ::closedir(d);
  return n;
}

}  // namespace

int DescriptorsOf(pid_t pid) { return entriesOf("/proc/" + std::to_string(pid) + "/fd"); }

std::map<int, std::string> DescriptorTargets(pid_t pid) {
  std::map<int, std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    char target[PATH_MAX];
    // A descriptor closed between the listing and the look reads as empty.
    const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target);
    out[std::atoi(e->d_name)] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
  }
  if (d) ::closedir(d);
  return out;
}

int ThreadsOf(pid_t pid) { return entriesOf("/proc/" + std::to_string(pid) + "/task"); }

int OwnDescriptors() { return entriesOf("/proc/self/fd") - 1; }

namespace {

std::optional<std::string> fieldOf(pid_t pid, const std::string& field, const std::string& file) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/" + file));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
  return std::nullopt;
}

}  // namespace

std::string StatusField(pid_t pid, const std::string& field) { return fieldOf(pid, field, "status").value_or(""); }

std::optional<long> StatusKb(pid_t pid, const std::string& field, const std::string& file) {
  const auto text = fieldOf(pid, field, file);
  if (!text) return std::nullopt;
  return std::atol(text->c_str());
}

std::vector<std::string> SplitNul(const std::string& s) { return SplitTerminated(s, '\0'); }

bool TcpTableListens(const std::string& table, int port) {
  char hexPort[8];
  std::snprintf(hexPort, sizeof hexPort, ":%04X", port);
  std::istringstream in(ReadFile(table));
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, hexPort) == 0) return true;
  }
  return false;
}

}  // namespace ferry::test
