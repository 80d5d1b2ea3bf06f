#pragma once
// The process title shown by process listings in place of the command line.
#include <string>

#include "core/result.hpp"

namespace ferry {

// Replaces the title shown by ps and /proc/PID/cmdline; cut to 255 bytes and to the room
// the original command line and environment occupied. The environment stays intact
// (it is moved aside before the first title is written). Never ends the process: a
// failure of the setter comes back as an error.
Status SetProcTitle(const std::string& title);

}  // namespace ferry
