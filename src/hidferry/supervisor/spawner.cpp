#include "hidferry/supervisor/spawner.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>

#include "frame/log.hpp"
#include "hidferry/debug/board.hpp"

extern char** environ;

namespace ferry::hidferry {
namespace {

constexpr const char* kRunningExecutable = "/proc/self/exe";

struct ProgramPath {
  std::mutex mutex;
  std::string argv0;
  bool captured = false;
  std::string override;  // tests: the executable to start instead of the running one
};

ProgramPath& programPath() {
  static ProgramPath p;
  return p;
}

// glibc hands (argc, argv, envp) to the program's initialisers. argv[0] is copied here,
// before main runs, because setting the process title later may overwrite the argument
// area in place.
void captureProgramPath(int argc, char** argv, char**) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) return;
  ProgramPath& p = programPath();
  std::lock_guard lock(p.mutex);
  if (!p.captured) {
    p.argv0 = argv[0];
    p.captured = true;
  }
}
__attribute__((section(".init_array"), used)) void (*const kCaptureProgramPathInit)(int, char**, char**) =
    &captureProgramPath;

bool hasName(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=';
}

// Owns the spawn attributes and file actions for one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int Prepare() {
    // A new process group led by the child (group id 0 = the child's own pid).
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (int rc = ::posix_spawnattr_setpgroup(&attr_, 0)) return rc;
    // The child must be stoppable by SIGINT even when the supervisor itself was started
    // with it ignored or blocked (a background job of a non-interactive shell).
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &none)) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &defaults)) return rc;
    if (int rc = ::posix_spawnattr_setflags(&attr_, flags)) return rc;
    if (int rc = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) return rc;
    // Only the three standard streams cross over; descriptors of the supervisor that
    // were opened without close-on-exec stay behind.
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1)) return rc;
    return 0;
  }
  const posix_spawnattr_t* Attr() const { return &attr_; }
  const posix_spawn_file_actions_t* Actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

std::string ChildProgram() {
  ProgramPath& p = programPath();
  std::lock_guard lock(p.mutex);
  if (!p.override.empty()) return p.override;
  if (!p.captured) return program_invocation_name != nullptr ? program_invocation_name : "";
  return p.argv0;
}

void SetChildProgram(std::string path) {
  ProgramPath& p = programPath();
  std::lock_guard lock(p.mutex);
  p.override = std::move(path);
}

std::vector<std::string> ChildEnvironment(char** base, const std::string& usbPath, std::int64_t port,
                                          const std::string& debugMode) {
  std::vector<std::string> env;
  for (char** e = base; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (hasName(entry, "DEVICE_PATH") || hasName(entry, "PORT") || hasName(entry, "DEBUG_MODE") ||
        hasName(entry, kSupervisorPidVariable))
      continue;
    env.emplace_back(entry);
  }
  env.push_back("DEVICE_PATH=" + usbPath);
  env.push_back("PORT=" + std::to_string(port));
  env.push_back("DEBUG_MODE=" + debugMode);
  env.push_back(std::string(kSupervisorPidVariable) + "=" + std::to_string(::getpid()));
  return env;
}

std::int64_t spawnChild(const std::string& usbPath, std::int64_t port, bool quiet) {
  if (!quiet) log::Infof("Spawning child process for device %s (POSIX)\n", usbPath.c_str());
  std::string executable;
  {
    ProgramPath& p = programPath();
    std::lock_guard lock(p.mutex);
    executable = p.override.empty() ? kRunningExecutable : p.override;
  }
  std::vector<std::string> env = ChildEnvironment(environ, usbPath, port, debug::DebugMode());
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = ChildProgram(), arg1 = "child";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  SpawnSetup setup;
  int rc = setup.Prepare();
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, executable.c_str(), setup.Actions(), setup.Attr(), argv, envp.data());
  if (rc != 0) {
    if (!quiet) log::Infof("Error starting child process: %s: %s", executable.c_str(), std::strerror(rc));
    return -1;
  }
  log::Infof("Spawned child process (PID %d) for a connection (POSIX)\n", static_cast<int>(pid));
  return pid;
}

bool ArmParentDeath(const char* argv0) {
  const char* supervisor = std::getenv(kSupervisorPidVariable);
  // Started by hand (or by a test) rather than by a supervisor: nothing to follow.
  if (supervisor == nullptr || *supervisor == '\0') return true;
  // Started from /proc/self/exe, the kernel names the process "exe"; process lists and
  // tools that find processes by name must see the program's name, as before.
  if (argv0 != nullptr && *argv0 != '\0') {
    const char* slash = std::strrchr(argv0, '/');
    ::prctl(PR_SET_NAME, slash != nullptr ? slash + 1 : argv0);
  }
  // The kernel sends it when the thread that started this child ends; in the supervisor
  // that is the scanner's, which lives until the supervisor shuts down (and then stops
  // every child anyway). A supervisor that died before this call is caught by the check
  // that follows: this process has been handed to another parent by then.
  ::prctl(PR_SET_PDEATHSIG, SIGINT);
  return std::to_string(::getppid()) == supervisor;
}

void killChild(std::int64_t pid) {
  // A pid outside pid_t's positive range names no single process (kill would signal a
  // group or every process).
  if (pid < 1 || pid > std::numeric_limits<pid_t>::max()) {
    log::Infof("Error finding process: invalid pid %lld", static_cast<long long>(pid));
    return;
  }
  if (::kill(static_cast<pid_t>(pid), SIGINT) != 0)
    log::Infof("Error sending signal to process: %s", std::strerror(errno));
}

}  // namespace ferry::hidferry
