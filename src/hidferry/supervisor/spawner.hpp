#pragma once
// Starting and signalling the supervisor's relay children.
//
// A child is this same program run with the single argument "child": the program path is
// the one the supervisor was started with (a bare name is looked up in PATH, a relative
// path is taken from the working directory), the environment is the supervisor's with
// DEVICE_PATH, PORT and DEBUG_MODE replaced, standard input is the null device, standard
// output and error are shared, and the child leads a new process group of its own so that
// a terminal interrupt aimed at the supervisor's group does not reach it.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ferry::hidferry {

// Starts a child for the device; its pid, or -1 when the start failed (logged).
std::int64_t spawnChild(const std::string& usbPath, std::int64_t port);

// Sends SIGINT to that process alone; failures are logged.
void killChild(std::int64_t pid);

// The program path children are started from: the supervisor's own first argument.
std::string ChildProgram();
// Replaces it, for programs that drive the supervisor's pieces themselves (tests, tools).
void SetChildProgram(std::string path);

// The environment handed to a child: `base` without any DEVICE_PATH, PORT or DEBUG_MODE,
// followed by those three.
std::vector<std::string> ChildEnvironment(char** base, const std::string& usbPath, std::int64_t port,
                                          const std::string& debugMode);

}  // namespace ferry::hidferry
