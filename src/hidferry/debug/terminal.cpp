#include "hidferry/debug/terminal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "core/write_all.hpp"

namespace ferry::hidferry::debug {
namespace {

// Defined at the end of the file, where the terminfo header cannot clash with the names
// above.
bool loadTermCaps(int fd, TermCaps& caps, std::string& why);
void releaseTermCaps();

}  // namespace

std::string Terminal::Open() {
  if (::isatty(STDOUT_FILENO) != 1) return "standard output is not a terminal";
  // Changing the modes of a terminal from the background would stop the process.
  if (::tcgetpgrp(STDOUT_FILENO) != ::getpgrp()) return "not the terminal's foreground process";
  out_ = STDOUT_FILENO;
  std::string why;
  if (!loadTermCaps(out_, caps_, why)) return why;
  capsLoaded_ = true;
  if (::isatty(STDIN_FILENO) == 1) {
    in_ = STDIN_FILENO;
  } else {
    ownIn_ = ::open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    in_ = ownIn_;  // may stay -1: the view then only shows, Ctrl+C comes as a signal
  }
  if (in_ >= 0 && ::tcgetattr(in_, &saved_) == 0) {
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    restoreModes_ = ::tcsetattr(in_, TCSANOW, &raw) == 0;
  }
  // A failed write is left alone here and below: a terminal that went away is no reason to
  // stop, the supervisor goes on without it.
  WriteAll(out_, caps_.enterAltScreen + caps_.hideCursor);
  open_ = true;
  return "";
}

void Terminal::Close() {
  if (open_) {
    WriteAll(out_, caps_.resetAttrs + caps_.showCursor + caps_.leaveAltScreen);
    open_ = false;
  }
  if (restoreModes_) ::tcsetattr(in_, TCSANOW, &saved_);
  restoreModes_ = false;
  if (ownIn_ >= 0) ::close(ownIn_);
  ownIn_ = -1;
  in_ = -1;
  if (capsLoaded_) releaseTermCaps();
  capsLoaded_ = false;
}

void Terminal::Draw(const std::string& view) {
  std::string frame;
  std::size_t start = 0;
  int row = 0;
  while (start < view.size()) {
    std::size_t nl = view.find('\n', start);
    std::string_view line(view.data() + start, (nl == std::string::npos ? view.size() : nl) - start);
    frame += caps_.moveTo(row++);
    frame += line;
    frame += caps_.clearToEol;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  frame += caps_.moveTo(row) + caps_.clearToEos;
  WriteAll(out_, frame);
}

TableStyles Terminal::Styles() const {
  if (caps_.frameOn.empty()) return {};
  return {caps_.frameOn, caps_.resetAttrs};
}

std::string NextKey(std::string_view& in) {
  unsigned char c = static_cast<unsigned char>(in[0]);
  if (c == 0x1b && in.size() >= 3 && (in[1] == '[' || in[1] == 'O')) {
    std::size_t end = 2;
    while (end < in.size() && !(in[end] >= 0x40 && in[end] <= 0x7e)) ++end;
    char final = end < in.size() ? in[end] : '\0';
    in.remove_prefix(std::min(end + 1, in.size()));
    switch (final) {
      case 'A': return "up";
      case 'B': return "down";
      case 'C': return "right";
      case 'D': return "left";
      default: return "esc-seq";
    }
  }
  in.remove_prefix(1);
  if (c == 0x03) return "ctrl+c";
  if (c == 0x1b) return "esc";
  if (c == '\r' || c == '\n') return "enter";
  if (c < 0x20) return "ctrl+" + std::string(1, static_cast<char>('a' + c - 1));
  return std::string(1, static_cast<char>(c));
}

}  // namespace ferry::hidferry::debug

// Terminfo, last: its header defines a macro for every capability name.
#include <term.h>

namespace ferry::hidferry::debug {
namespace {

std::string capability(const char* name) {
  char* s = ::tigetstr(name);
  if (s == nullptr || s == reinterpret_cast<char*>(-1)) return "";
  return s;
}

std::string moveToRow(int row) {
  char* cup = ::tigetstr("cup");
  if (cup == nullptr || cup == reinterpret_cast<char*>(-1)) return "";
  char* s = ::tiparm(cup, row, 0);
  return s ? s : "";
}

bool loadTermCaps(int fd, TermCaps& caps, std::string& why) {
  int err = 0;
  if (::setupterm(nullptr, fd, &err) != 0) {
    why = err == 0 ? "no terminfo entry for this TERM" : "terminal description not usable";
    return false;
  }
  if (capability("cup").empty()) {
    releaseTermCaps();
    why = "the terminal cannot address the cursor";
    return false;
  }
  caps.enterAltScreen = capability("smcup");
  caps.leaveAltScreen = capability("rmcup");
  caps.hideCursor = capability("civis");
  caps.showCursor = capability("cnorm");
  caps.resetAttrs = capability("sgr0");
  caps.clearToEol = capability("el");
  caps.clearToEos = capability("ed");
  caps.moveTo = &moveToRow;
  // Colour 240 of the 256-colour palette is a dark grey; with 16 colours the nearest is
  // bright black (8), with 8 it is black (0).
  int colors = ::tigetnum("colors");
  std::string setaf = capability("setaf");
  if (!setaf.empty() && colors >= 8) {
    int index = colors >= 256 ? 240 : colors >= 16 ? 8 : 0;
    if (char* s = ::tiparm(setaf.c_str(), index)) caps.frameOn = s;
  }
  return true;
}

void releaseTermCaps() {
  if (cur_term != nullptr) ::del_curterm(cur_term);
}

}  // namespace
}  // namespace ferry::hidferry::debug
