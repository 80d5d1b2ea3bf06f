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

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the byte at i does
// not start a valid sequence (overlong forms, surrogates and values past U+10FFFF are
// invalid, as is a truncated sequence).
std::size_t utf8Length(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  std::size_t n;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07, min = 0x10000;
  else return 0;
  if (s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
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

std::string JsonString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = utf8Length(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
  return out;
}

std::string Rfc3339Local(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

std::string EncodeEntry(std::string_view app, std::string_view level, std::string_view msg, std::time_t t) {
  std::string line = "{\"app\":";
  line += JsonString(app);
  line += ",\"level\":";
  line += JsonString(level);
  line += ",\"msg\":";
  line += JsonString(msg);
  line += ",\"time\":";
  line += JsonString(Rfc3339Local(t));
  line += "}\n";
  return line;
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
