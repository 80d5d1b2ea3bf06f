#pragma once
// Runs build/bin/suite-standin as a child process for a test: the suite's watchdog (HTTP)
// and discovery service (TCP) on loopback. Frames the stand-in receives are collected
// with their arrival times; control commands change its answers while it runs.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace ferry::test {

class SuiteStandin {
 public:
  // extraArgs go to the stand-in after the ones this class adds (--events, --exit-on-eof),
  // e.g. {"--ports-status", "404"} or {"--ports-body", "[]"}. Throws when it does not start.
  explicit SuiteStandin(std::vector<std::string> extraArgs = {});
  ~SuiteStandin();  // Stop()
  SuiteStandin(const SuiteStandin&) = delete;
  SuiteStandin& operator=(const SuiteStandin&) = delete;

  // "http://127.0.0.1:PORT": the value for WATCHDOG_ADDRESS or -watchdog.
  const std::string& WatchdogAddress() const { return watchdog_; }
  int WatchdogPort() const { return watchdogPort_; }
  int DiscoveryPort() const { return discoveryPort_; }

  // Every frame received so far, in arrival order; each is the stand-in's JSON line:
  // {"event":"frame","t":unix seconds,"conn":n,"len":L,"hex":..,"elements":[[key,type]..],
  //  "doc":{..} or null}.
  std::vector<nlohmann::json> Frames() const;
  // Waits until at least n frames have arrived; returns them (fewer on time-out).
  std::vector<nlohmann::json> WaitForFrames(std::size_t n, std::chrono::milliseconds timeout) const;
  // Every other event line ("connect", "disconnect", "http", "ack").
  std::vector<nlohmann::json> Events() const;
  // Waits until pred holds for some event; returns it, or null on time-out.
  nlohmann::json WaitForEvent(const std::function<bool(const nlohmann::json&)>& pred,
                              std::chrono::milliseconds timeout) const;
  // Number of discovery connections accepted so far.
  int Connections() const;
  // Waits until at least n connections have been accepted.
  bool WaitForConnections(int n, std::chrono::milliseconds timeout) const;

  // Sends one control line ("close", "reset", "down", "up", "restart MS", "send HEX",
  // "status DOMAIN true|false", "ports-status N", "ports-body TEXT", "listed-port N") and
  // waits for its acknowledgement. Returns false on time-out or when the stand-in refused it.
  bool Control(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Ends the stand-in (SIGKILL) and reaps it; safe to call twice.
  void Stop();

  // The stand-in's stderr so far, for failure messages.
  std::string StderrText() const;

 private:
  void readStdout();
  void readStderr();

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  std::string watchdog_;
  int watchdogPort_ = 0;
  int discoveryPort_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool ready_ = false;
  bool ended_ = false;
  std::vector<nlohmann::json> frames_;
  std::vector<nlohmann::json> events_;
  std::string stderr_;
  std::thread outReader_;
  std::thread errReader_;
};

}  // namespace ferry::test
