#pragma once
// Failures as text: the exception being handled, and the system's words for an errno.
#include <string>

namespace ferry {

// The exception being handled, as its what(); "unknown failure" for one that is not a
// std::exception. Call only while handling an exception (in a catch block).
std::string CurrentFailure();
// The same led by the exception's demangled type, "std::runtime_error: boom"; the type alone
// for one that is not a std::exception.
std::string CurrentFailureWithType();

enum class FirstLetter { AsGiven, Lower };
// The system's description of err, "Connection refused"; with FirstLetter::Lower
// "connection refused", to follow an operation's name in a longer message.
std::string ErrnoText(int err, FirstLetter first = FirstLetter::AsGiven);

}  // namespace ferry
