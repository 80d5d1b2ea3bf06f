#pragma once
// Starts frame_probe with its stdout on a pipe or on a raw pseudo-terminal.
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace ferry::test {

struct Probe {
  pid_t pid = -1;
  int out = -1;    // read end of its stdout
  int input = -1;  // write end of its stdin

  // env: values to set; std::nullopt removes the variable.
  static Probe Start(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env,
                     bool terminal) {
    Probe p;
    int outRead = -1, outWrite = -1;
    if (terminal) {
      if (::openpty(&outRead, &outWrite, nullptr, nullptr, nullptr) != 0) return p;
      termios raw{};
      ::tcgetattr(outWrite, &raw);
      ::cfmakeraw(&raw);  // no CR inserted before LF: the bytes arrive as written
      ::tcsetattr(outWrite, TCSANOW, &raw);
    } else {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return p;
      outRead = fds[0];
      outWrite = fds[1];
    }
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return p;

    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      if (env.count(name) == 0) envText.push_back(entry);
    }
    for (const auto& [name, value] : env)
      if (value) envText.push_back(name + "=" + *value);
    std::vector<char*> envp;
    for (auto& s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argText{FERRY_FRAME_PROBE};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argText) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outWrite, STDOUT_FILENO);
    if (terminal) posix_spawn_file_actions_addclose(&actions, outRead);
    ::posix_spawn(&p.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(outWrite);
    p.out = outRead;
    p.input = in[1];
    return p;
  }

  // Everything written to stdout until the probe ends (closes stdin first).
  std::string ReadAllAndWait() {
    CloseInput();
    std::string text;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EOF on a pipe, EIO on a terminal whose last writer left
      text.append(buf, static_cast<std::size_t>(n));
    }
    Wait();
    return text;
  }

  // Reads stdout up to and including the line that starts with prefix.
  std::string ReadThrough(const std::string& prefix) {
    std::string text;
    char c;
    while (::read(out, &c, 1) == 1) {
      text += c;
      if (c == '\n') {
        auto start = text.rfind('\n', text.size() - 2);
        start = start == std::string::npos ? 0 : start + 1;
        if (text.compare(start, prefix.size(), prefix) == 0) break;
      }
    }
    return text;
  }

  void CloseInput() {
    if (input >= 0) ::close(input);
    input = -1;
  }
  int Wait() {
    int status = -1;
    if (pid > 0) ::waitpid(pid, &status, 0);
    pid = -1;
    if (out >= 0) ::close(out);
    out = -1;
    return status;
  }
  ~Probe() {
    CloseInput();
    Wait();
  }
};

}  // namespace ferry::test
