#pragma once
// A private tmux server with one detached session, for driving a terminal program the way
// a person would: keys in, screen contents out. Each instance has its own socket and
// working files and kills its server at the end.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"

namespace ferry::test {

inline std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::string CommandOutput(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

class Tmux {
 public:
  // Why tmux cannot be used here, or empty.
  static std::string SkipReason() {
    if (std::system("tmux -V >/dev/null 2>&1") != 0) return "tmux is not installed";
    return "";
  }

  Tmux(int width, int height) {
    static std::atomic<int> serial{0};
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(serial++);
    socket_ = "ferry-ui-" + tag;
    char dirTemplate[] = "/tmp/ferry-ui-XXXXXX";
    dir_ = ::mkdtemp(dirTemplate) ? dirTemplate : "/tmp";
    size_ = "-x " + std::to_string(width) + " -y " + std::to_string(height);
  }
  ~Tmux() {
    tmux("kill-server");
    std::system(("rm -rf " + ShellQuote(dir_)).c_str());
  }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Runs program (argv) with env ("NAME=value" each) in the session's terminal. The pane
  // first prints "BEFORE-VIEW", after the program "EXIT=<status>"; everything the program
  // writes is recorded (Recorded()). Returns false when the session did not start.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::string program = "exec env";
    for (const auto& e : env) program += " " + ShellQuote(e);
    for (const auto& a : argv) program += " " + ShellQuote(a);
    std::ofstream script(dir_ + "/run.sh");
    script << "tmux wait-for go\n"
           << "echo BEFORE-VIEW\n"
           << "sh -c " << ShellQuote("echo $$ > " + ShellQuote(dir_ + "/pid") + "; " + program) << "\n"
           << "echo \"EXIT=$?\"\n"
           << "exec sleep 3600\n";
    script.close();
    if (tmux("new-session -d -s ui " + size_ + " " + ShellQuote("sh " + ShellQuote(dir_ + "/run.sh"))) != 0) return false;
    tmux("pipe-pane -o -t ui " + ShellQuote("cat >> " + ShellQuote(dir_ + "/recorded")));
    return tmux("wait-for -S go") == 0;
  }

  // The visible screen, one string per line; with escapes: tmux's SGR sequences included.
  std::vector<std::string> Screen(bool escapes = false) {
    std::string text = CommandOutput("tmux -L " + socket_ + " capture-pane -p " + (escapes ? "-e " : "") + "-t ui");
    return SplitTerminated(text, '\n');
  }

  std::string ScreenText() {
    std::string all;
    for (const auto& l : Screen()) all += l + "\n";
    return all;
  }

  // Polls the screen until pred holds; false on time-out.
  bool WaitForScreen(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    do {
      if (pred(ScreenText())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  bool WaitForText(const std::string& text, std::chrono::milliseconds timeout) {
    return WaitForScreen([&](const std::string& s) { return s.find(text) != std::string::npos; }, timeout);
  }

  // Key names as tmux knows them ("a", "Up", "Enter", "C-c").
  void SendKeys(const std::vector<std::string>& keys) {
    std::string cmd = "send-keys -t ui";
    for (const auto& k : keys) cmd += " " + ShellQuote(k);
    tmux(cmd);
  }

  void Resize(int width, int height) {
    tmux("resize-window -t ui -x " + std::to_string(width) + " -y " + std::to_string(height));
  }

  // The program's process id (0 until it has started).
  pid_t ProgramPid() { return static_cast<pid_t>(std::atol(ReadFile(dir_ + "/pid").c_str())); }

  std::string Recorded() { return ReadFile(dir_ + "/recorded"); }

 private:
  int tmux(const std::string& args) {
    return std::system(("tmux -L " + socket_ + " -f /dev/null " + args + " >/dev/null 2>&1").c_str());
  }
  std::string socket_, dir_, size_;
};

}  // namespace ferry::test
