#pragma once
// Runs a program for an end-to-end test: captured stdout/stderr, signals, exit status.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ferry::test {

class Subprocess {
 public:
  struct Options {
    std::vector<std::string> argv;            // argv[0] is the program path
    std::map<std::string, std::string> env;   // added to (or replacing) the test's environment
    std::vector<std::string> unsetEnv;        // removed from the environment
    std::vector<std::string> netns;           // e.g. {"ip","netns","exec","ns1"}: run through this prefix
    // A reader that has stopped: stdout and stderr are pipes of one page, full (of line
    // feeds) before the program starts, and not read until ResumeOutput().
    bool stallOutput = false;
  };
  explicit Subprocess(Options opts);
  ~Subprocess();  // kills (SIGKILL) and reaps a process still running
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig);
  // Exit status (or 128+signal) once ended; nullopt when still running after the timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  // Waits until the process has a handler of its own for sig (a signal sent before that
  // takes its default action); false on timeout.
  bool WaitCatches(int sig, std::chrono::milliseconds timeout);

  std::string Stdout();
  std::string Stderr();
  // Starts reading a stalled stdout and stderr (Wait does too, once the process ended).
  void ResumeOutput();
  // The peak resident memory of the process in KiB, once it has been reaped.
  std::optional<long> MaxRssKb() const { return maxRssKb_; }
  // Waits until stdout (or stderr) contains text; false on timeout.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout);
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);

 private:
  void pump(int fd, std::string* into);
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::optional<long> maxRssKb_;
  std::condition_variable resumed_;
  bool stalled_ = false;
  std::mutex mutex_;
  std::string out_, err_;
  std::thread outThread_, errThread_;
};

// Runs to completion (killed after the timeout) and returns {status, stdout, stderr}.
struct RunResult {
  int status = -1;
  std::string out, err;
  std::optional<long> maxRssKb;
};
RunResult RunProcess(Subprocess::Options opts, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace ferry::test
