#include "standin.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace ferry::test {
namespace {

std::string binary() { return std::string(FERRY_STANDIN_BIN_DIR) + "/suite-standin"; }

}  // namespace

SuiteStandin::SuiteStandin(std::vector<std::string> extraArgs) {
  int in[2], out[2], err[2];
  // Close-on-exec on our ends: processes a test starts later must not hold them, or the
  // stand-in would never see its stdin end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> args{binary(), "--events", "--exit-on-eof"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  stderrFd_ = err[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + binary() + ": " + std::strerror(rc));
  }
  outReader_ = std::thread([this] { readStdout(); });
  errReader_ = std::thread([this] { readStderr(); });
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return ready_ || ended_; }) || !ready_) {
    std::string why = stderr_;
    lock.unlock();
    Stop();
    throw std::runtime_error("suite-standin did not become ready: " + why);
  }
}

SuiteStandin::~SuiteStandin() { Stop(); }

void SuiteStandin::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  for (int* fd : {&stdinFd_, &stdoutFd_, &stderrFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void SuiteStandin::readStdout() {
  std::string buf;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(stdoutFd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      std::lock_guard lock(mutex_);
      if (line.rfind("READY ", 0) == 0) {
        auto w = line.find("watchdog=");
        auto d = line.find(" discovery=");
        watchdog_ = line.substr(w + 9, d - (w + 9));
        discoveryPort_ = std::stoi(line.substr(d + 11));
        watchdogPort_ = std::stoi(watchdog_.substr(watchdog_.rfind(':') + 1));
        ready_ = true;
      } else {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;
        if (j.value("event", "") == "frame") frames_.push_back(std::move(j));
        else events_.push_back(std::move(j));
      }
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  cv_.notify_all();
}

void SuiteStandin::readStderr() {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(stderrFd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    stderr_.append(chunk, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
}

std::vector<nlohmann::json> SuiteStandin::Frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<nlohmann::json> SuiteStandin::WaitForFrames(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return frames_.size() >= n || ended_; });
  return frames_;
}

std::vector<nlohmann::json> SuiteStandin::Events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

nlohmann::json SuiteStandin::WaitForEvent(const std::function<bool(const nlohmann::json&)>& pred,
                                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  nlohmann::json found;
  cv_.wait_for(lock, timeout, [&] {
    for (auto& e : events_)
      if (pred(e)) {
        found = e;
        return true;
      }
    return ended_;
  });
  return found;
}

int SuiteStandin::Connections() const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (auto& e : events_)
    if (e.value("event", "") == "connect") ++n;
  return n;
}

bool SuiteStandin::WaitForConnections(int n, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    int c = 0;
    for (auto& e : events_)
      if (e.value("event", "") == "connect") ++c;
    if (c >= n) return true;
    if (ended_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      c = 0;
      for (auto& e : events_)
        if (e.value("event", "") == "connect") ++c;
      return c >= n;
    }
  }
}

bool SuiteStandin::Control(const std::string& line, std::chrono::milliseconds timeout) {
  std::size_t before;
  {
    std::lock_guard lock(mutex_);
    before = 0;
    for (auto& e : events_)
      if (e.value("event", "") == "ack") ++before;
  }
  std::string l = line + "\n";
  const char* p = l.data();
  std::size_t left = l.size();
  while (left > 0) {
    ssize_t w = ::write(stdinFd_, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  std::unique_lock lock(mutex_);
  const nlohmann::json* ack = nullptr;
  cv_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (auto& e : events_)
      if (e.value("event", "") == "ack" && seen++ == before) {
        ack = &e;
        return true;
      }
    return ended_;
  });
  return ack != nullptr && !ack->contains("error");
}

std::string SuiteStandin::StderrText() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

}  // namespace ferry::test
