#include "core/failure.hpp"

#include <cerrno>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace ferry::test {
namespace {

template <class E>
std::pair<std::string, std::string> describe(E thrown) {
  try {
    throw thrown;
  } catch (...) {
    return {CurrentFailure(), CurrentFailureWithType()};
  }
}

TEST(Failure, TheExceptionBeingHandledAsText) {
  EXPECT_EQ(describe(std::runtime_error("boom")),
            (std::pair<std::string, std::string>{"boom", "std::runtime_error: boom"}));
  EXPECT_EQ(describe(42), (std::pair<std::string, std::string>{"unknown failure", "int"}));
}

TEST(Failure, ErrnoTextInTheSystemsWords) {
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "Connection refused");
  EXPECT_EQ(ErrnoText(ECONNREFUSED, FirstLetter::Lower), "connection refused");
}

}  // namespace
}  // namespace ferry::test
