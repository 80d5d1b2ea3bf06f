#pragma once
// Waiting for a condition that another thread or process brings about.
#include <chrono>
#include <functional>

namespace ferry::test {

// Checks pred at once and then every poll until it holds (true) or the timeout has passed
// (false). Suites keep the poll they were written with: a short one notices a state that
// lasts only a moment, a long one keeps a busy guest quiet.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10),
               std::chrono::milliseconds poll = std::chrono::milliseconds(10));

}  // namespace ferry::test
