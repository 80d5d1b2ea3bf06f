#pragma once
#include <string>

namespace ferry {

// The calling thread's stack, one frame a line, for reports of unexpected failures.
std::string StackTrace();

}  // namespace ferry
