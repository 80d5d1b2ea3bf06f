#include "hidferry/debug/table_view.hpp"

#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <mutex>
#include <optional>
#include <thread>

#include "frame/log.hpp"

namespace ferry::debug {
namespace {

constexpr int kSectionWidth = 16;
constexpr int kStatusWidth = 64;
constexpr int kBodyHeight = 20;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Capabilities of the terminal, read from its terminfo entry (defined at the end of the
// file, where the terminfo header cannot clash with the names above).
struct TermCaps {
  std::string enterAltScreen, leaveAltScreen, hideCursor, showCursor, resetAttrs;
  std::string clearToEol, clearToEos;
  std::string frameOn;                 // foreground colour 240 or its nearest; may be empty
  std::string (*moveTo)(int row) = nullptr;
};
bool loadTermCaps(int fd, TermCaps& caps, std::string& why);
void releaseTermCaps();

// Width measurement needs a UTF-8 character type; the process itself may run in the "C"
// locale, so the view switches only its own thread while it measures.
class Utf8Scope {
 public:
  Utf8Scope() {
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 != static_cast<locale_t>(nullptr)) previous_ = uselocale(utf8);
  }
  ~Utf8Scope() {
    if (previous_ != static_cast<locale_t>(nullptr)) uselocale(previous_);
  }
  Utf8Scope(const Utf8Scope&) = delete;
  Utf8Scope& operator=(const Utf8Scope&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

// One displayable piece of a text: its bytes and its columns.
struct Glyph {
  std::string bytes;
  int width;
};

std::vector<Glyph> glyphs(std::string_view text) {
  Utf8Scope utf8;
  std::vector<Glyph> out;
  std::mbstate_t state{};
  while (!text.empty()) {
    wchar_t wc = 0;
    std::size_t n = std::mbrtowc(&wc, text.data(), text.size(), &state);
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) {
      // An invalid or cut sequence (or a NUL): one byte becomes one replacement glyph.
      out.push_back({std::string(kReplacement), 1});
      state = std::mbstate_t{};
      text.remove_prefix(1);
      continue;
    }
    int w = ::wcwidth(wc);
    if (w < 0 || std::iswcntrl(static_cast<wint_t>(wc))) out.push_back({std::string(kReplacement), 1});
    else out.push_back({std::string(text.substr(0, n)), w});
    text.remove_prefix(n);
  }
  return out;
}

// Cells have one blank on each side of their fitted text.
std::string cell(std::string_view text, int width) { return " " + FitCell(text, width) + " "; }

}  // namespace

std::string FitCell(std::string_view text, int width) {
  std::vector<Glyph> gs = glyphs(text);
  int total = 0;
  for (const Glyph& g : gs) total += g.width;
  std::string out;
  int used = 0;
  if (total <= width) {
    for (const Glyph& g : gs) out += g.bytes;
    used = total;
  } else if (width > 0) {
    for (const Glyph& g : gs) {
      if (used + g.width > width - 1) break;
      out += g.bytes;
      used += g.width;
    }
    out += "…";
    used += 1;
  }
  out.append(static_cast<std::size_t>(std::max(0, width - used)), ' ');
  return out;
}

void Table::SetRows(std::vector<Row> newRows) {
  rows = std::move(newRows);
  renderBody();
}

void Table::renderBody() {
  body.clear();
  for (std::size_t i = 0; i < rows.size() && static_cast<int>(i) < height; ++i) {
    std::string line;
    for (std::size_t c = 0; c < columns.size(); ++c) line += cell(rows[i][c], columns[c].width);
    body.push_back(std::move(line));
  }
}

std::string Table::View() const {
  int inner = 0;
  std::string header;
  for (const Column& c : columns) {
    inner += c.width + 2;
    header += cell(c.title, c.width);
  }
  const std::string& on = styles.frameOn;
  const std::string& off = styles.frameOff;
  const std::string side = on + "│" + off;
  std::string view;
  view += on + "┌" + repeat("─", inner) + "┐" + off + "\n";
  view += side + header + side + "\n";
  view += on + "│" + repeat("─", inner) + "│" + off + "\n";
  for (int i = 0; i < height; ++i) {
    const std::string blank(static_cast<std::size_t>(inner), ' ');
    view += side + (i < static_cast<int>(body.size()) ? body[i] : blank) + side + "\n";
  }
  view += on + "└" + repeat("─", inner) + "┘" + off;
  return view;
}

Table newTable(std::vector<Row> rows, TableStyles styles) {
  Table t;
  t.columns = {{"Section", kSectionWidth}, {"Status", kStatusWidth}};
  t.rows = std::move(rows);
  t.focused = false;
  t.height = kBodyHeight;
  t.styles = std::move(styles);
  t.renderBody();
  return t;
}

void model::Init() { table.cursor = -1; }

std::pair<model, Cmd> model::Update(const Msg& msg) const {
  if (const auto* update = std::get_if<updateTable>(&msg)) {
    model next = *this;
    next.rows = update->rows;
    next.table.SetRows(update->rows);
    return {std::move(next), Cmd::None};
  }
  if (const auto* key = std::get_if<KeyMsg>(&msg); key != nullptr && key->name == "ctrl+c") {
    ::kill(::getpid(), SIGINT);
    log::Infof("debug:Update(): cancelling\n");
    return {*this, Cmd::Quit};
  }
  // Everything else would go to the table, which is not focused and ignores it.
  return {*this, Cmd::None};
}

std::string model::View() const { return table.View() + "\n"; }

namespace {

// Names the key at the start of input and consumes its bytes. Only Ctrl+C matters to the
// model; the rest are named so that they can be told apart when debugging.
std::string nextKey(std::string_view& in) {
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

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a terminal that went away: the supervisor goes on without it
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The terminal while the view owns it: alternate screen, hidden cursor, keys unbuffered
// and without echo or signal generation (Ctrl+C arrives as a key). Everything is put
// back by Close, once.
class Terminal {
 public:
  ~Terminal() { Close(); }

  std::string Open() {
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
    writeAll(out_, caps_.enterAltScreen + caps_.hideCursor);
    open_ = true;
    return "";
  }

  void Close() {
    if (open_) {
      writeAll(out_, caps_.resetAttrs + caps_.showCursor + caps_.leaveAltScreen);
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

  // Paints the whole frame each time: log lines that share the terminal are painted over.
  void Draw(const std::string& view) {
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
    writeAll(out_, frame);
  }

  int Input() const { return in_; }
  TableStyles Styles() const {
    if (caps_.frameOn.empty()) return {};
    return {caps_.frameOn, caps_.resetAttrs};
  }

 private:
  int out_ = -1;
  int in_ = -1;
  int ownIn_ = -1;
  bool open_ = false;
  bool capsLoaded_ = false;
  bool restoreModes_ = false;
  termios saved_{};
  TermCaps caps_;
};

// The loop: the only place where the model is updated and drawn. Messages from other
// tasks are handed over one at a time through Send.
class Program {
 public:
  Program(model m, Terminal& term) : model_(std::move(m)), term_(term) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  ~Program() {
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }

  // Waits until the loop has taken msg; false when the program has ended (msg dropped).
  bool Send(Msg msg) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return ended_ || !pending_; });
    if (ended_) return false;
    pending_ = std::move(msg);
    wake();
    cv_.wait(lock, [&] { return ended_ || !pending_; });
    if (pending_) {
      pending_.reset();
      return false;
    }
    return true;
  }

  void Quit() {
    std::lock_guard lock(mutex_);
    quit_ = true;
    wake();
  }

  void Run() {
    model_.Init();
    term_.Draw(model_.View());
    bool running = wake_[0] >= 0;
    int input = term_.Input();
    while (running) {
      pollfd fds[2] = {{wake_[0], POLLIN, 0}, {input, POLLIN, 0}};
      int n = ::poll(fds, input >= 0 ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) running = takeMessages();
      if (running && input >= 0 && fds[1].revents != 0) {
        char buf[256];
        ssize_t got = ::read(input, buf, sizeof buf);
        if (got <= 0 && !(got < 0 && (errno == EINTR || errno == EAGAIN))) {
          input = -1;  // the terminal's input is gone; the view still shows until the end
        } else if (got > 0) {
          std::string_view keys(buf, static_cast<std::size_t>(got));
          while (running && !keys.empty()) running = apply(KeyMsg{nextKey(keys)});
        }
      }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    pending_.reset();
    cv_.notify_all();
  }

 private:
  void wake() {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);  // a full pipe already wakes the loop
  }

  bool takeMessages() {
    char buf[64];
    while (::read(wake_[0], buf, sizeof buf) > 0) {
    }
    std::optional<Msg> msg;
    bool quit;
    {
      std::lock_guard lock(mutex_);
      msg.swap(pending_);
      quit = quit_;
      cv_.notify_all();
    }
    if (msg && !apply(*msg)) return false;
    return !quit;
  }

  // Updates the model; false when it asked to quit.
  bool apply(const Msg& msg) {
    auto [next, cmd] = model_.Update(msg);
    model_ = std::move(next);
    if (cmd == Cmd::Quit) return false;
    if (std::holds_alternative<updateTable>(msg)) term_.Draw(model_.View());
    return true;
  }

  model model_;
  Terminal& term_;
  int wake_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Msg> pending_;
  bool quit_ = false;
  bool ended_ = false;
};

}  // namespace

void showDebug(CancelToken token) {
  Terminal term;
  if (std::string why = term.Open(); !why.empty()) {
    log::Infof("debug:showDebug(): no table view: %s\n", why.c_str());
    return;
  }
  model m{newTable({}, term.Styles()), {}};
  Program program(std::move(m), term);
  std::thread refresh([&program, token] {
    while (!token.WaitFor(std::chrono::milliseconds(100))) program.Send(updateTable{generateTable()});
    program.Quit();
  });
  program.Run();
  term.Close();
  // The refresh task ends with the token; until then its snapshots are dropped.
  refresh.join();
}

}  // namespace ferry::debug

// Terminfo, last: its header defines a macro for every capability name.
#include <term.h>

namespace ferry::debug {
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

}  // namespace

namespace {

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
}  // namespace ferry::debug
