// What a person sees of the programs: the supervisor's debug table in a real terminal
// (tmux), and the process titles in /proc.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cwchar>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/proc.hpp"
#include "common/wait.hpp"
#include "fakehid_control.hpp"
#include "netns/netns.hpp"
#include "subprocess.hpp"
#include "standin.hpp"
#include "tmux.hpp"

namespace ferry::test {
namespace {

using namespace std::chrono_literals;

int columnsOf(const std::string& s) {
  static const bool utf8 = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  EXPECT_TRUE(utf8);
  std::mbstate_t state{};
  int width = 0;
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    wchar_t wc;
    std::size_t n = std::mbrtowc(&wc, p, left, &state);
    if (n == 0 || n > left) return -1;
    width += ::wcwidth(wc);
    p += n;
    left -= n;
  }
  return width;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string row(const std::string& section, const std::string& status) {
  auto pad = [](std::string s, int w) { return s + std::string(static_cast<std::size_t>(w - columnsOf(s)), ' '); };
  return "│ " + pad(section, 16) + "  " + pad(status, 64) + " │";
}

// The screen of a view whose body shows rows (section, shown status).
std::vector<std::string> expectedFrame(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::vector<std::string> lines;
  lines.push_back("┌" + repeat("─", 84) + "┐");
  lines.push_back(row("Section", "Status"));
  lines.push_back("│" + repeat("─", 84) + "│");
  for (int i = 0; i < 20; ++i)
    lines.push_back(i < static_cast<int>(rows.size()) ? row(rows[i].first, rows[i].second) : "│" + std::string(84, ' ') + "│");
  lines.push_back("└" + repeat("─", 84) + "┘");
  return lines;
}

std::vector<std::string> top(const std::vector<std::string>& screen, std::size_t n) {
  return std::vector<std::string>(screen.begin(), screen.begin() + std::min(n, screen.size()));
}

// One character cell of a captured screen with the attributes that matter here.
struct Cell {
  std::string glyph;
  int fg = -1;  // palette index, -1 for the default colour
  bool reverse = false;
};

// Reads "capture-pane -e" output: tmux writes an SGR sequence only where attributes
// change, so the state carries over from cell to cell and from line to line.
std::vector<std::vector<Cell>> attributed(const std::vector<std::string>& lines) {
  std::vector<std::vector<Cell>> screen;
  int fg = -1;
  bool reverse = false;
  for (const std::string& line : lines) {
    std::vector<Cell> cells;
    for (std::size_t i = 0; i < line.size();) {
      if (line.compare(i, 2, "\x1b[") == 0) {
        std::size_t m = line.find('m', i);
        if (m == std::string::npos) break;
        std::vector<std::string> params;
        std::stringstream ps(line.substr(i + 2, m - i - 2));
        for (std::string p; std::getline(ps, p, ';');) params.push_back(p);
        if (params.empty()) params.push_back("0");
        for (std::size_t k = 0; k < params.size(); ++k) {
          const std::string& p = params[k];
          if (p == "0") {
            fg = -1;
            reverse = false;
          } else if (p == "39") {
            fg = -1;
          } else if (p == "7") {
            reverse = true;
          } else if (p == "27") {
            reverse = false;
          } else if (p == "38" && k + 2 < params.size() && params[k + 1] == "5") {
            fg = std::stoi(params[k + 2]);
            k += 2;
          } else if ((p == "38" || p == "48") && k + 1 < params.size() && params[k + 1] == "2") {
            k += 4;
          } else if (p.size() == 2 && (p[0] == '3' || p[0] == '9') && p[1] >= '0' && p[1] <= '7') {
            fg = (p[0] == '3' ? 0 : 8) + (p[1] - '0');
          }
        }
        i = m + 1;
        continue;
      }
      std::size_t len = 1;
      unsigned char c = static_cast<unsigned char>(line[i]);
      if (c >= 0xF0) len = 4;
      else if (c >= 0xE0) len = 3;
      else if (c >= 0xC0) len = 2;
      cells.push_back({line.substr(i, len), fg, reverse});
      i += len;
    }
    screen.push_back(std::move(cells));
  }
  return screen;
}

// Frame, header underline and sides in colour 240; every text cell in the default colour;
// nothing highlighted.
void expectFrameColours(const std::vector<std::string>& captured) {
  auto screen = attributed(captured);
  ASSERT_GE(screen.size(), 24u);
  for (std::size_t i = 0; i < 24; ++i) {
    const auto& cells = screen[i];
    ASSERT_EQ(cells.size(), 86u) << "line " << i;
    bool ruled = i == 0 || i == 2 || i == 23;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      bool frame = ruled || c == 0 || c == cells.size() - 1;
      EXPECT_EQ(cells[c].fg, frame ? 240 : -1) << "line " << i << " column " << c << " '" << cells[c].glyph << "'";
      EXPECT_FALSE(cells[c].reverse) << "line " << i << " column " << c;
    }
  }
}

// Environment of a program in the terminal: what the tests fix, plus the sanitizer
// settings of the build under test.
std::vector<std::string> terminalEnv(std::vector<std::string> more = {}) {
  std::vector<std::string> env = {"TERM=tmux-256color", "LANG=C.UTF-8", "VXS=true", "COLORTERM="};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

class TableView : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Tmux::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(TableView, EmptyBoardIsTheFramedHeaderAndTwentyEmptyLines) {
  Tmux term(100, 30);
  ASSERT_TRUE(term.Start({FERRY_UI_HARNESS}, terminalEnv()));
  ASSERT_TRUE(term.WaitForText("└", 10s)) << term.ScreenText();
  auto screen = term.Screen();
  ASSERT_GE(screen.size(), 24u);
  EXPECT_EQ(top(screen, 24), expectedFrame({}));
  for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(columnsOf(screen[i]), 86) << "line " << i;
  for (std::size_t i = 24; i < screen.size(); ++i) EXPECT_EQ(screen[i], "") << "line " << i;

  expectFrameColours(term.Screen(true));

  term.SendKeys({"C-c"});
  EXPECT_TRUE(term.WaitForText("EXIT=0", 10s)) << term.ScreenText();
}

TEST_F(TableView, LongStatusesAreCutToTheColumn) {
  std::string status70 = "a status of seventy characters: ";
  while (status70.size() < 70) status70 += static_cast<char>('0' + status70.size() % 10);
  ASSERT_EQ(status70.size(), 70u);
  const std::string status64 = std::string(64, 'x');
  const std::string section17 = "SEVENTEENLETTERSX";
  Tmux term(100, 30);
  ASSERT_TRUE(term.Start({FERRY_UI_HARNESS, "USBREAD=" + status70, "ABORT=" + status64, section17 + "=ok"},
                         terminalEnv()));
  // The first snapshot reaches the view 100 ms after it started.
  const auto expected = expectedFrame({{"ABORT", status64},
                                       {section17.substr(0, 15) + "…", "ok"},
                                       {"USBREAD", status70.substr(0, 63) + "…"}});
  EXPECT_TRUE(term.WaitForScreen([&](const std::string&) { return top(term.Screen(), 24) == expected; }, 10s))
      << term.ScreenText();
  term.SendKeys({"C-c"});
  EXPECT_TRUE(term.WaitForText("EXIT=0", 10s)) << term.ScreenText();
}

// The real supervisor, with the suite stand-in and no devices.
class SupervisorView : public TableView {
 protected:
  void SetUp() override {
    TableView::SetUp();
    if (IsSkipped()) return;
    standin_ = std::make_unique<SuiteStandin>();
    env_ = terminalEnv({"WATCHDOG_ADDRESS=" + standin_->WatchdogAddress()});
    for (const auto& kv : hid_.Env()) env_.push_back(kv);
  }
  std::unique_ptr<SuiteStandin> standin_;
  fakehid::FakeHid hid_;
  std::vector<std::string> env_;
};

TEST_F(SupervisorView, ShowsMainIgnoresKeysAndEndsOnCtrlC) {
  Tmux term(100, 30);
  ASSERT_TRUE(term.Start({FERRY_BIN_DIR "/hidferry", "-debug"}, env_));
  const std::vector<std::string> withMain = expectedFrame({{"MAIN", "usb scanner start"}});
  ASSERT_TRUE(term.WaitForScreen([&](const std::string&) { return top(term.Screen(), 24) == withMain; }, 15s))
      << term.ScreenText();
  expectFrameColours(term.Screen(true));

  // Keys and a resize change nothing.
  term.SendKeys({"a", "q", "j", "k", "Up", "Down", "Left", "Right", "Enter", "Space", "PageDown", "Tab"});
  term.Resize(120, 40);
  std::this_thread::sleep_for(400ms);
  auto after = term.Screen();
  EXPECT_EQ(top(after, 24), withMain);
  for (std::size_t i = 24; i < after.size(); ++i) EXPECT_EQ(after[i], "") << "line " << i;

  // Ctrl+C: an interrupt for the supervisor, which ends normally; the screen is restored.
  auto pressed = std::chrono::steady_clock::now();
  term.SendKeys({"C-c"});
  ASSERT_TRUE(term.WaitForText("EXIT=0", 15s)) << term.ScreenText();
  EXPECT_GE(std::chrono::steady_clock::now() - pressed, 1900ms) << "the supervisor's fixed shutdown wait";
  std::string restored = term.ScreenText();
  EXPECT_NE(restored.find("BEFORE-VIEW"), std::string::npos) << restored;
  EXPECT_EQ(restored.find("┌"), std::string::npos) << restored;
  std::string recorded = term.Recorded();
  EXPECT_NE(recorded.find(R"("msg":"debug:Update(): cancelling\n")"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("\x1b[?1049l"), std::string::npos) << "alternate screen left";
}

TEST_F(SupervisorView, EndsPromptlyWhenTheSupervisorShutsDown) {
  Tmux term(100, 30);
  ASSERT_TRUE(term.Start({FERRY_BIN_DIR "/hidferry", "-debug"}, env_));
  ASSERT_TRUE(term.WaitForText("usb scanner start", 15s)) << term.ScreenText();
  pid_t pid = term.ProgramPid();
  ASSERT_GT(pid, 0);
  auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(term.WaitForText("BEFORE-VIEW", 5s)) << term.ScreenText();
  // The view is gone long before the supervisor's two-second wait ends.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1500ms);
  EXPECT_EQ(term.ScreenText().find("EXIT="), std::string::npos) << "the supervisor was still waiting";
  EXPECT_TRUE(term.WaitForText("EXIT=0", 10s)) << term.ScreenText();
}

TEST(TableViewWithoutTerminal, SupervisorStillWorks) {
  SuiteStandin standin;
  fakehid::FakeHid hid;
  Subprocess::Options o;
  o.argv = {FERRY_BIN_DIR "/hidferry", "-debug"};
  o.env = {{"WATCHDOG_ADDRESS", standin.WatchdogAddress()}, {"VXS", "true"}};
  for (const auto& kv : hid.Env()) o.env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  Subprocess sup(o);
  ASSERT_TRUE(sup.WaitForStdout("debug:showDebug(): no table view: standard output is not a terminal", 15s))
      << sup.Stdout() << sup.Stderr();
  std::this_thread::sleep_for(200ms);
  sup.Signal(SIGINT);
  EXPECT_EQ(sup.Wait(10s), 0) << sup.Stdout() << sup.Stderr();
}

// Process titles as listings show them.

std::string cmdline(pid_t pid) { return ReadFile("/proc/" + std::to_string(pid) + "/cmdline"); }

bool waitForTitle(pid_t pid, const std::string& title, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return cmdline(pid) == title + '\0'; }, timeout, 20ms);
}

TEST(ProcessTitle, SupervisorAndChild) {
  if (::geteuid() != 0) GTEST_SKIP() << "a relay child must run in its own network namespace, which needs root";
  // This thread, and what it starts, in a network namespace of its own, so that a relay
  // child's multicast stays inside.
  NetnsScope netns;
  ASSERT_TRUE(netns.ok());
  SuiteStandin standin;
  fakehid::FakeHid hid;
  hid.Plug(fakehid::PanelSpec("TITLE0001"));
  Subprocess::Options o;
  o.argv = {FERRY_BIN_DIR "/hidferry"};
  o.env = {{"WATCHDOG_ADDRESS", standin.WatchdogAddress()}, {"VXS", "true"}};
  for (const auto& kv : hid.Env()) o.env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  Subprocess sup(o);
  EXPECT_TRUE(waitForTitle(sup.Pid(), "hidferry - Corvane Panelry", 15s)) << cmdline(sup.Pid());
  ASSERT_TRUE(hid.WaitForCall(fakehid::IsOpen(), 15s).has_value()) << sup.Stdout();
  auto kids = ChildrenOf(sup.Pid());
  ASSERT_EQ(kids.size(), 1u) << sup.Stdout();
  EXPECT_TRUE(waitForTitle(kids[0], "panelry-hidferry", 5s)) << cmdline(kids[0]);
  sup.Signal(SIGINT);
  EXPECT_EQ(sup.Wait(10s), 0);
}

TEST(ProcessTitle, Feedferry) {
  char dir[] = "/tmp/ferry-ui-feed-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/feed.txt";
  std::ofstream(file) << "hello\n";
  SuiteStandin standin;
  Subprocess::Options o;
  o.argv = {FERRY_BIN_DIR "/feedferry", "-addr", "127.0.0.1:0", file};
  o.env = {{"WATCHDOG_ADDRESS", standin.WatchdogAddress()}, {"VXS", "true"}};
  Subprocess feed(o);
  EXPECT_TRUE(waitForTitle(feed.Pid(), "panelry-feedferry", 15s)) << cmdline(feed.Pid()) << feed.Stdout() << feed.Stderr();
  feed.Signal(SIGKILL);
  feed.Wait(5s);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ferry::test
