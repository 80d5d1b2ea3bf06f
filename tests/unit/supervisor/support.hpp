#pragma once
// Shared pieces of the supervisor's unit tests: a log capture and the stub child's record.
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

#include "common/files.hpp"
#include "common/proc.hpp"
#include "common/wait.hpp"
#include "frame/log.hpp"

namespace ferry::supervisortest {

// These tests look every 5 ms: a child's state may last only a moment.
inline bool waitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return test::WaitUntil(pred, timeout, std::chrono::milliseconds(5));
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
    return test::ReadFile(path_);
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
  std::string text() const { return test::ReadFile(path_); }
  int interrupts(long pid) const { return countOf(text(), "SIGINT " + std::to_string(pid) + "\n"); }
  bool started(long pid) const { return countOf(text(), "START " + std::to_string(pid) + " ") == 1; }

 private:
  std::string path_;
};

}  // namespace ferry::supervisortest
