#include "harness.hpp"

#include <dirent.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <regex>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace ferry::supervisore2e {
Supervisor::Supervisor(const fakehid::FakeHid& hid, const test::SuiteStandin& standin, Launch launch) {
  char name[] = "/tmp/supervisor-e2e-XXXXXX";
  int out = ::mkstemp(name);
  if (out < 0) throw std::runtime_error("mkstemp");
  outPath_ = name;
  ::fcntl(out, F_SETFL, O_APPEND);

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const char* k : {"DEVICE_PATH", "PORT", "DEBUG_MODE", "VXS"}) env.erase(k);
  env["WATCHDOG_ADDRESS"] = standin.WatchdogAddress();
  env["VXS"] = "true";  // no banner in the output
  for (const std::string& kv : hid.Env()) env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  for (const auto& [k, v] : launch.env) env[k] = v;
  std::vector<std::string> envStrings, argStrings = {launch.program};
  // prlimit sets the limit and then execs the program by the name given, as a shell would.
  std::string executable = launch.program;
  if (!launch.nofile.empty()) {
    executable = "/usr/bin/prlimit";
    argStrings = {executable, "--nofile=" + launch.nofile, "--", launch.program};
  }
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  argStrings.insert(argStrings.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // A shell job: a group of its own, stdin from the null device.
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out, 1);
  ::posix_spawn_file_actions_adddup2(&actions, out, 2);
  if (!launch.cwd.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, launch.cwd.c_str());
  int rc = ::posix_spawnp(&pid_, executable.c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  ::close(out);
  // posix_spawnp looks bare names up in the test's own PATH; the launch's PATH is what
  // the supervisor itself will use for its children.
  if (rc != 0) throw std::runtime_error("cannot start " + launch.program + ": " + std::strerror(rc));
}

Supervisor::~Supervisor() {
  if (!status_) {
    std::vector<pid_t> left = Children();
    ::kill(pid_, SIGKILL);
    for (pid_t c : left) ::kill(c, SIGKILL);
    Wait(10s);
  }
  // Children that outlived it were handed to init; end any still around.
  ::unlink(outPath_.c_str());
}

void Supervisor::Signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> Supervisor::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return status_;
}

std::string Supervisor::Output() const { return ReadFile(outPath_); }

std::vector<std::string> Supervisor::Messages() const {
  std::vector<std::string> m;
  std::istringstream in(Output());
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("msg") && j["msg"].is_string()) m.push_back(j["msg"]);
  }
  return m;
}

int Supervisor::Count(const std::string& msg) const {
  int n = 0;
  for (const auto& m : Messages()) n += m == msg;
  return n;
}

bool Supervisor::WaitForMessage(const std::string& msg, int times, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Count(msg) >= times; }, timeout);
}

std::vector<pid_t> Supervisor::Children() const { return ChildrenOf(pid_); }

Supervisor::ChildSeen Supervisor::WaitForChild(const std::string& devicePath, std::chrono::milliseconds timeout) const {
  // The environment a child was given is not readable from /proc once it has set its
  // process title (the title takes over that memory), so the child's own start-up line
  // says which device and port it took.
  const std::regex started(R"(^\[(\d+)\] usb-devicehandler:start\(\): Starting TCP server for device (.*) port (\d+)\n$)");
  ChildSeen found;
  WaitUntil(
      [&] {
        std::vector<pid_t> kids = Children();
        for (const auto& m : Messages()) {
          std::smatch match;
          if (!std::regex_match(m, match, started) || match[2] != devicePath) continue;
          pid_t pid = std::stoi(match[1]);
          int port = std::stoi(match[3]);
          if (std::find(kids.begin(), kids.end(), pid) != kids.end() && Listening(pid, port)) {
            found = {pid, port};
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

bool Listening(pid_t inNamespaceOf, int port) {
  const std::string net = "/proc/" + std::to_string(inNamespaceOf) + "/net/";
  return test::TcpTableListens(net + "tcp", port) || test::TcpTableListens(net + "tcp6", port);
}

std::string DeviceInfoDocument(int port) {
  const int fd = test::DialLoopback(port);
  if (fd < 0) return "";
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string doc;
  const unsigned char request[] = {3, 1, 0, 0};  // command 3: device information
  if (::write(fd, request, sizeof request) == static_cast<ssize_t>(sizeof request)) {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      got.append(buf, static_cast<std::size_t>(n));
      if (got.size() >= 3 && static_cast<unsigned char>(got[0]) == 3) {
        std::size_t len = static_cast<unsigned char>(got[1]) | static_cast<unsigned char>(got[2]) << 8;
        if (got.size() >= 3 + len) {
          doc = got.substr(3, len);
          break;
        }
      }
    }
  }
  ::close(fd);
  return doc;
}

}  // namespace ferry::supervisore2e
