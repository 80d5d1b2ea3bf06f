#include "subprocess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace ferry::test {

Subprocess::Subprocess(Options opts) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
  if (opts.stallOutput) {
    stalled_ = true;
    for (int fd : {out[1], err[1]}) {
      ::fcntl(fd, F_SETPIPE_SZ, 4096);
      // Non-blocking only while filling: the flag belongs to the open file, which the
      // program is about to inherit.
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
      std::string fill(4096, '\n');
      while (::write(fd, fill.data(), fill.size()) > 0) {
      }
      ::fcntl(fd, F_SETFL, flags);
    }
  }
  std::vector<std::string> argv = opts.netns;
  argv.insert(argv.end(), opts.argv.begin(), opts.argv.end());
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& k : opts.unsetEnv) env.erase(k);
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envStrings) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]), ::close(out[1]), ::close(err[0]), ::close(err[1]);
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    std::fprintf(stderr, "exec %s: %s\n", cargv[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  outThread_ = std::thread([this, fd = out[0]] { pump(fd, &out_); });
  errThread_ = std::thread([this, fd = err[0]] { pump(fd, &err_); });
}

Subprocess::~Subprocess() {
  ResumeOutput();
  if (!status_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  // Grandchildren may still hold the pipes open; the pumps end when they do.
  if (outThread_.joinable()) outThread_.detach();
  if (errThread_.joinable()) errThread_.detach();
}

void Subprocess::pump(int fd, std::string* into) {
  {
    std::unique_lock lock(mutex_);
    resumed_.wait(lock, [&] { return !stalled_; });
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    std::lock_guard lock(mutex_);
    into->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

void Subprocess::Signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> Subprocess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    rusage usage{};
    pid_t r = ::wait4(pid_, &st, WNOHANG, &usage);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      maxRssKb_ = usage.ru_maxrss;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ResumeOutput();
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
  return status_;
}

bool Subprocess::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

bool Subprocess::WaitCatches(int sig, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string path = "/proc/" + std::to_string(pid_) + "/status";
  for (;;) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
      if (mask & (1ULL << (sig - 1))) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline || !Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Subprocess::ResumeOutput() {
  {
    std::lock_guard lock(mutex_);
    stalled_ = false;
  }
  resumed_.notify_all();
}

std::string Subprocess::Stdout() {
  std::lock_guard lock(mutex_);
  return out_;
}
std::string Subprocess::Stderr() {
  std::lock_guard lock(mutex_);
  return err_;
}

static bool waitFor(Subprocess& p, bool out, const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if ((out ? p.Stdout() : p.Stderr()).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return (out ? p.Stdout() : p.Stderr()).find(text) != std::string::npos;
}
bool Subprocess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(*this, true, text, timeout);
}
bool Subprocess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(*this, false, text, timeout);
}

RunResult RunProcess(Subprocess::Options opts, std::chrono::milliseconds timeout) {
  Subprocess p(std::move(opts));
  auto st = p.Wait(timeout);
  if (!st) {
    p.Signal(SIGKILL);
    st = p.Wait(std::chrono::seconds(10));
  }
  return {st.value_or(-1), p.Stdout(), p.Stderr(), p.MaxRssKb()};
}

}  // namespace ferry::test
