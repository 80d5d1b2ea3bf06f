#pragma once
// The process's two logging channels.
//
// Shared logger: levelled entries; after Setup one JSON object per line on stdout with the
// members app, level, msg and time. Plain logger: unlevelled lines with a date/time prefix
// on stderr until Setup, afterwards each line becomes an "info" entry of the shared logger.
// Log-fatal writes through the plain logger and ends the process with status 1 at once.
#include <chrono>
#include <cstdarg>
#include <ctime>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ferry::log {

// Done once, first thing in main, before any other thread exists.
void Setup(std::string_view appName, bool json = true);

#define FERRY_PRINTF(a, b) __attribute__((format(printf, a, b)))
void Infof(const char* format, ...) FERRY_PRINTF(1, 2);
void Warningf(const char* format, ...) FERRY_PRINTF(1, 2);
void Errorf(const char* format, ...) FERRY_PRINTF(1, 2);
// The message exactly as given.
void Info(std::string_view msg);
void Warning(std::string_view msg);
void Error(std::string_view msg);

// Operands turned into text and joined with single blanks, no final line feed.
template <class... A>
void InfoLine(const A&... operands) {
  std::string msg;
  ((msg += fmt::format("{}", operands), msg += ' '), ...);
  if (!msg.empty()) msg.pop_back();
  Info(msg);
}

// Plain logger: one line (a line feed is added when missing).
void Print(std::string_view msg);
void Printf(const char* format, ...) FERRY_PRINTF(1, 2);

// Log-fatal: the message through the plain logger, then exit status 1 with no clean-up.
[[noreturn]] void Fatal(std::string_view msg);
[[noreturn]] void Fatalf(const char* format, ...) FERRY_PRINTF(1, 2);

// Text written as it is, not as a log entry (the banner, stack traces, usage), in order
// with the log lines of the same stream.
void Stdout(std::string_view text);
void Stderr(std::string_view text);

// Nothing written to standard output or standard error ever makes a caller wait for the
// reader: each stream has a bounded buffer drained by a thread of its own; a stalled
// reader costs lines (counted, and reported once writing resumes), never progress.
// Flush waits for what was handed over so far, at most `limit`; false when the streams
// did not take it in time. Log-fatal and a normal exit flush with this limit.
inline constexpr std::chrono::milliseconds kExitFlushLimit{1000};
bool Flush(std::chrono::milliseconds limit = kExitFlushLimit);

// printf into a std::string; shared by everything that formats printf-style.
std::string Sprintf(const char* format, ...) FERRY_PRINTF(1, 2);
std::string Vsprintf(const char* format, va_list ap);
#undef FERRY_PRINTF

// Redirects the shared logger's output (stdout after Setup) to fd; tests only.
void SetOutputFdForTest(int fd);

}  // namespace ferry::log
