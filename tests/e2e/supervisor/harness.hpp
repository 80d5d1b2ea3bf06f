#pragma once
// The real supervisor under test: build/bin/hidferry started in a process group of its
// own (as a shell starts a job), inside a network namespace of the test's own, next to
// the suite stand-in, with simulated devices. Its stdout and stderr - shared with its
// children - go to a file the test reads.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/proc.hpp"
#include "common/tcp.hpp"
#include "common/wait.hpp"
#include "fakehid/fakehid_control.hpp"
#include "netns/netns.hpp"
#include "standin/standin.hpp"

namespace ferry::supervisore2e {

using namespace std::chrono_literals;

using test::NetnsScope;

struct Launch {
  std::string program = FERRY_BIN_DIR "/hidferry";  // as given to exec (argv[0] too)
  std::vector<std::string> args;
  std::string cwd;                                 // empty: the test's
  std::map<std::string, std::string> env;          // added or replaced
  std::string nofile;  // "SOFT:HARD": the open-file limit it starts with (through prlimit)
};

class Supervisor {
 public:
  Supervisor(const fakehid::FakeHid& hid, const test::SuiteStandin& standin, Launch launch = {});
  ~Supervisor();  // kills the supervisor and every child it left, and reaps them
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const;
  std::optional<int> Wait(std::chrono::milliseconds timeout);  // exit status or 128+signal

  std::string Output() const;  // everything written so far
  // The "msg" of every JSON line so far, in order.
  std::vector<std::string> Messages() const;
  int Count(const std::string& msg) const;  // exact messages
  bool WaitForMessage(const std::string& msg, int times = 1, std::chrono::milliseconds timeout = 10s) const;

  // The supervisor's living children (zombies included), by pid.
  std::vector<pid_t> Children() const;
  // The living child relaying the device path, once it listens on its port; pid 0 on
  // time-out.
  struct ChildSeen {
    pid_t pid = 0;
    int port = 0;
  };
  ChildSeen WaitForChild(const std::string& devicePath, std::chrono::milliseconds timeout = 15s) const;

 private:
  pid_t pid_ = -1;
  std::string outPath_;
  std::optional<int> status_;
};

// /proc looks and waiting, from the shared test support.
using test::ChildrenOf;
using test::DescriptorsOf;
using test::DescriptorTargets;
using test::GroupOf;
using test::ParentOf;
using test::ReadFile;
using test::SplitNul;
using test::StateOf;
using test::WaitUntil;
bool Listening(pid_t inNamespaceOf, int port);  // without connecting
// A short request for the relay's device-information document on a child's port; the
// answer's payload (BSON), empty on failure.
std::string DeviceInfoDocument(int port);

}  // namespace ferry::supervisore2e
