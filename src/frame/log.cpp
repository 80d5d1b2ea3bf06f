#include "frame/log.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <mutex>

#include "frame/log_line.hpp"
#include "frame/log_outlet.hpp"

namespace ferry::log {
namespace {

constexpr std::size_t kBridgePiece = 65536;
// What each stream may hold while its reader is not taking it: a few thousand log lines,
// a few stack traces.
constexpr std::size_t kStdoutBound = 256 * 1024;  // about 2,000 lines
constexpr std::size_t kStderrBound = 64 * 1024;

// Never destroyed: writer threads, the exit-time flush and static destructors of other
// components may all still log while the process winds down.
struct State {
  std::mutex mutex;  // covers formatting and handing over of one entry
  bool json = false;
  bool setUp = false;
  std::string app;
  Outlet* out = nullptr;  // standard error until Setup, standard output after
};

std::string plainStamp(std::time_t t);
std::string droppedText(std::uint64_t n, const char* stream) {
  return Sprintf("logging:writer(): %llu lines dropped while standard %s was not being read",
                 static_cast<unsigned long long>(n), stream);
}

// The notice in the layout of the shared logger's entries on standard output.
std::function<std::string(std::uint64_t)> stdoutNotice(std::string app, bool json) {
  return [app = std::move(app), json](std::uint64_t n) {
    std::time_t now = std::time(nullptr);
    if (json) return EncodeEntry(app, "warning", droppedText(n, "output"), now);
    return plainStamp(now) + "warning " + droppedText(n, "output") + "\n";
  };
}

struct Outlets {
  Outlet* out;
  Outlet* err;
};

Outlets& outlets() {
  static Outlets* o = [] {
    auto* made = new Outlets{};
    made->err = new Outlet(STDERR_FILENO, kStderrBound, [](std::uint64_t n) {
      return plainStamp(std::time(nullptr)) + droppedText(n, "error") + "\n";
    });
    made->out = new Outlet(STDOUT_FILENO, kStdoutBound, stdoutNotice("", false));
    made->out->onWriteError = [err = made->err](const std::string& why) {
      err->Write("Failed to write to log, " + why + "\n");
    };
    ::pthread_atfork(
        [] {
          outlets().out->BeforeFork();
          outlets().err->BeforeFork();
        },
        [] {
          outlets().err->AfterForkInParent();
          outlets().out->AfterForkInParent();
        },
        [] {
          outlets().err->AfterForkInChild();
          outlets().out->AfterForkInChild();
        });
    // Normal exits (returning from main, exit()) let queued lines out, for a bounded time.
    std::atexit([] { Flush(kExitFlushLimit); });
    return made;
  }();
  return *o;
}

State& state() {
  static State* s = [] {
    auto* made = new State;
    made->out = outlets().err;
    return made;
  }();
  return *s;
}

std::string plainStamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void entry(std::string_view level, std::string_view msg) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  std::time_t now = std::time(nullptr);
  std::string line;
  if (s.json) {
    line = EncodeEntry(s.app, level, msg, now);
  } else {
    line = plainStamp(now);
    line += level;
    line += ' ';
    line += msg;
    if (line.back() != '\n') line += '\n';
  }
  s.out->Write(line);
}

void bridge(std::string_view text) {
  // Same pieces as reading the plain logger's stream line by line through a 64 KiB
  // buffer: long lines are cut every 64 KiB, trailing CR/LF dropped, empty lines kept.
  if (text.empty() || text.back() != '\n') {
    std::string withNewline(text);
    withNewline += '\n';
    return bridge(withNewline);
  }
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    while (true) {
      std::string_view piece = line.substr(0, std::min(line.size(), kBridgePiece));
      bool full = piece.size() == kBridgePiece;
      line.remove_prefix(piece.size());
      while (!piece.empty() && (piece.back() == '\r' || piece.back() == '\n')) piece.remove_suffix(1);
      entry("info", piece);
      if (!full) break;
    }
  }
}

}  // namespace

std::string Vsprintf(const char* format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, ap);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string Sprintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = Vsprintf(format, ap);
  va_end(ap);
  return s;
}

void Setup(std::string_view appName, bool json) {
  // A reader that went away must cost log lines ("Failed to write to log"), never the
  // process; sockets get the same protection from this.
  ::signal(SIGPIPE, SIG_IGN);
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.app = appName;
  s.json = json;
  s.out = outlets().out;
  s.out->SetNotice(stdoutNotice(s.app, json));
  s.setUp = true;
}

void SetOutputFdForTest(int fd) {
  std::lock_guard lock(state().mutex);
  state().out = outlets().out;
  outlets().out->SetFd(fd);
}

void Stdout(std::string_view text) { outlets().out->Write(text); }
void Stderr(std::string_view text) { outlets().err->Write(text); }

bool Flush(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool out = outlets().out->Flush(deadline);
  bool err = outlets().err->Flush(deadline);
  return out && err;
}

void Info(std::string_view msg) { entry("info", msg); }
void Warning(std::string_view msg) { entry("warning", msg); }
void Error(std::string_view msg) { entry("error", msg); }

void Print(std::string_view msg) {
  bool setUp;
  {
    std::lock_guard lock(state().mutex);
    setUp = state().setUp;
  }
  if (setUp) return bridge(msg);
  std::string line = plainStamp(std::time(nullptr));
  line += msg;
  if (line.back() != '\n') line += '\n';
  outlets().err->Write(line);
}

void Fatal(std::string_view msg) {
  Print(msg);
  // The message must reach a reader that is there; one that is not must not keep the
  // process from ending.
  Flush(kExitFlushLimit);
  std::_Exit(1);
}

// Every printf-style entry point formats alike and hands the text to its line-form twin.
#define FERRY_FORMATTED_TO(sink)         \
  va_list ap;                            \
  va_start(ap, format);                  \
  std::string m = Vsprintf(format, ap);  \
  va_end(ap);                            \
  sink(m)

void Infof(const char* format, ...) { FERRY_FORMATTED_TO(Info); }
void Warningf(const char* format, ...) { FERRY_FORMATTED_TO(Warning); }
void Errorf(const char* format, ...) { FERRY_FORMATTED_TO(Error); }
void Printf(const char* format, ...) { FERRY_FORMATTED_TO(Print); }
void Fatalf(const char* format, ...) { FERRY_FORMATTED_TO(Fatal); }
#undef FERRY_FORMATTED_TO

}  // namespace ferry::log
