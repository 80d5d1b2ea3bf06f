#pragma once
// Shared pieces of the supervisor's unit tests: a log capture, the stub child's record
// and looks at /proc.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/log.hpp"

namespace ferry::supervisortest {

inline bool waitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// The shared logger's output goes to a file for the lifetime of the capture.
class LogCapture {
 public:
  LogCapture() {
    char name[] = "/tmp/supervisor-log-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    log::SetOutputFdForTest(fd_);
  }
  ~LogCapture() {
    log::SetOutputFdForTest(STDERR_FILENO);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string text() const {
    log::Flush(std::chrono::seconds(10));  // lines still on their way to the file
    return readFile(path_);
  }
  int count(const std::string& needle) const { return countOf(text(), needle); }

 private:
  int fd_ = -1;
  std::string path_;
};

// The stub child's record ($STUB_LOG), one file per test.
class StubLog {
 public:
  StubLog() {
    char name[] = "/tmp/supervisor-stub-XXXXXX";
    int fd = ::mkstemp(name);
    ::close(fd);
    path_ = name;
    ::setenv("STUB_LOG", path_.c_str(), 1);
  }
  ~StubLog() {
    ::unsetenv("STUB_LOG");
    ::unlink(path_.c_str());
  }
  std::string text() const { return readFile(path_); }
  int interrupts(long pid) const { return countOf(text(), "SIGINT " + std::to_string(pid) + "\n"); }
  bool started(long pid) const { return countOf(text(), "START " + std::to_string(pid) + " ") == 1; }

 private:
  std::string path_;
};

// State letter of a process ('Z' for a zombie), or 0 when there is no such process.
inline char processState(long pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

// Pids of the processes whose parent is this process.
inline std::vector<long> childrenOfSelf() {
  std::vector<long> out;
  const long self = ::getpid();
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    char* end;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    long ppid;
    if (rest >> state >> ppid && ppid == self) out.push_back(pid);
  }
  if (d) ::closedir(d);
  return out;
}

inline int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

}  // namespace ferry::supervisortest
