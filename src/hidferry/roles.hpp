#pragma once
// The two roles of a hidferry process, run once the common start-up is done: the
// supervisor (the default) and the relay child of one device.
#include <string>
#include <vector>

namespace ferry::hidferry {

// True when the process is to be a child: of the arguments after the program name, the
// first is exactly "child". Flags never come first in a child, so this holds before they
// are parsed.
bool ChildRoleRequested(const std::vector<std::string>& args);

// Runs the role the arguments ask for; returns the exit status once it has ended.
int RunRole(const std::vector<std::string>& args, bool debugFlag);

}  // namespace ferry::hidferry
