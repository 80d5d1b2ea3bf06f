// Stands in for a relay child in the supervisor's tests: started as "<program> child",
// it appends "START <pid> <DEVICE_PATH> <PORT> <DEBUG_MODE>" and one "SIGINT <pid>" per
// interrupt to $STUB_LOG, then ends STUB_LINGER_MS (default 200) after the first
// interrupt, so that a second, unwanted interrupt is still seen. A DEVICE_PATH that starts
// with "exit" makes it end at once.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

int logFd = -1;
volatile sig_atomic_t interrupted = 0;

void say(const char* text) {
  if (logFd >= 0) [[maybe_unused]] ssize_t n = ::write(logFd, text, std::strlen(text));
}

void onInterrupt(int) {
  char line[64];
  // snprintf is not async-signal-safe; build the line by hand.
  long pid = ::getpid();
  char digits[24];
  int n = 0;
  do digits[n++] = static_cast<char>('0' + pid % 10), pid /= 10;
  while (pid > 0);
  std::size_t k = 0;
  for (const char* p = "SIGINT "; *p; ++p) line[k++] = *p;
  while (n > 0) line[k++] = digits[--n];
  line[k++] = '\n';
  if (logFd >= 0) [[maybe_unused]] ssize_t w = ::write(logFd, line, k);
  interrupted = 1;
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "-";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "child") != 0) return 3;
  if (const char* path = std::getenv("STUB_LOG")) logFd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (std::strncmp(env("DEVICE_PATH"), "exit", 4) == 0) return 0;

  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  ::sigprocmask(SIG_BLOCK, &block, &old);
  struct sigaction sa {};
  sa.sa_handler = &onInterrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);

  char line[512];
  std::snprintf(line, sizeof line, "START %d %s %s %s\n", static_cast<int>(::getpid()), env("DEVICE_PATH"),
                env("PORT"), env("DEBUG_MODE"));
  say(line);

  while (!interrupted) ::sigsuspend(&old);
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  long linger = std::getenv("STUB_LINGER_MS") ? std::atol(std::getenv("STUB_LINGER_MS")) : 200;
  timespec left{linger / 1000, (linger % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0) {
  }
  return 0;
}
