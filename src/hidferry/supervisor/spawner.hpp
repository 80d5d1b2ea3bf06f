#pragma once
// Starting and signalling the supervisor's relay children.
//
// A child is this same program run with the single argument "child". It is started from
// the running executable itself (/proc/self/exe), so neither a relative program path, a
// changed PATH nor an executable moved or replaced since the start can make it fail; its
// argv[0] is the supervisor's own, so it shows up under the same name. The environment is
// the supervisor's with DEVICE_PATH, PORT and DEBUG_MODE replaced, standard input is the
// null device, standard output and error are shared, and the child leads a new process
// group of its own so that a terminal interrupt aimed at the supervisor's group does not
// reach it. A child also learns the supervisor's pid, so that it can end when the
// supervisor dies however it dies (ArmParentDeath), instead of outliving it holding its
// port and announcing its device.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ferry::hidferry {

// Starts a child for the device; its pid, or -1 when the start failed (logged unless
// `quiet`: a start retried after a failure).
std::int64_t spawnChild(const std::string& usbPath, std::int64_t port, bool quiet = false);

// Sends SIGINT to that process alone; failures are logged.
void killChild(std::int64_t pid);

// The supervisor's own argv[0], which every child is given as its own.
std::string ChildProgram();
// Starts children from this executable (also their argv[0]) instead of the running one,
// for programs that drive the supervisor's pieces themselves (tests, tools); "" goes back
// to the running executable.
void SetChildProgram(std::string path);

// Names the supervisor's pid in a child's environment.
inline constexpr const char* kSupervisorPidVariable = "HIDFERRY_SUPERVISOR_PID";

// The environment handed to a child: `base` without any DEVICE_PATH, PORT, DEBUG_MODE or
// supervisor pid, followed by those four.
std::vector<std::string> ChildEnvironment(char** base, const std::string& usbPath, std::int64_t port,
                                          const std::string& debugMode);

// In a child started by a supervisor: SIGINT (its usual way to stop) as soon as the
// supervisor dies, and the process name taken from `argv0`. False when the supervisor is
// gone already, before the request could take effect.
bool ArmParentDeath(const char* argv0);

}  // namespace ferry::hidferry
