#pragma once
// Reading a file whole, and cutting text into its items.
#include <string>
#include <vector>

namespace ferry::test {

// The whole content; empty when the file cannot be opened. A read that fails half-way
// (a /proc file of a process that has just ended fails with ESRCH) ends the text there
// instead of throwing.
std::string ReadFile(const std::string& path);

// The items of a text in which each item ends with the terminator ('\n' for lines, '\0'
// for /proc's cmdline and environ); a last item without its terminator is left out, as it
// may still be being written.
std::vector<std::string> SplitTerminated(const std::string& text, char terminator);

}  // namespace ferry::test
