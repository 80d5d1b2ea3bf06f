#pragma once
// Runs the real feedferry binary and talks to it over loopback with raw sockets, so that
// every byte on the wire (odd handshakes, oversized frames) is under the test's control.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/tcp.hpp"

namespace feedtest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using ferry::test::DialLoopback;
using ferry::test::FreePort;

struct Exit {
  bool exited = false;
  int code = -1;
  std::string out, err;
};

// The feedferry binary as a child process, stdout and stderr captured in files.
class Feedferry {
 public:
  // maxFiles, when set, caps the process's descriptors (soft and hard limit alike).
  Feedferry(std::vector<std::string> args, const std::filesystem::path& dir, rlim_t maxFiles = 0) : dir_(dir) {
    std::vector<std::string> argv{std::string(FERRY_BIN_DIR) + "/feedferry"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      if (maxFiles != 0) {
        rlimit lim{maxFiles, maxFiles};
        ::setrlimit(RLIMIT_NOFILE, &lim);
      }
      int out = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
  }
  ~Feedferry() { stop(); }

  // Waits for the process to end on its own.
  Exit wait(std::chrono::milliseconds limit = 10s) {
    Exit e;
    auto end = Clock::now() + limit;
    int status = 0;
    while (pid_ > 0) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        e.exited = WIFEXITED(status);
        e.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        break;
      }
      if (Clock::now() > end) break;
      std::this_thread::sleep_for(10ms);
    }
    e.out = stdoutText();
    e.err = ferry::test::ReadFile(dir_ / "stderr");
    return e;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string stdoutText() const { return ferry::test::ReadFile(dir_ / "stdout"); }
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct Frame {
  int opcode = 0;
  std::string payload;
};

// One client connection with a read buffer; every read has a time limit.
class Conn {
 public:
  explicit Conn(int port) : fd_(DialLoopback(port)) {
    if (fd_ < 0) throw std::runtime_error("connect failed");
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;

  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Fills the buffer to at least n bytes; false on timeout or end of stream.
  bool fill(size_t n, Clock::time_point end) {
    while (buf_.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char tmp[65536];
      ssize_t r = ::recv(fd_, tmp, sizeof tmp, 0);
      if (r <= 0) {
        eof_ = true;
        return false;
      }
      buf_.append(tmp, static_cast<size_t>(r));
    }
    return true;
  }

  std::optional<Response> readResponse(bool expectBody = true, std::chrono::milliseconds limit = 5s) {
    auto end = Clock::now() + limit;
    size_t headEnd;
    while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(buf_.size() + 1, end)) return std::nullopt;
    Response r;
    std::istringstream head(buf_.substr(0, headEnd));
    std::string line;
    std::getline(head, line);
    r.status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    buf_.erase(0, headEnd + 4);
    size_t length = expectBody && r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    if (!fill(length, end)) return std::nullopt;
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  std::optional<Frame> readFrame(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    if (!fill(2, end)) return std::nullopt;
    auto b = [&](size_t i) { return static_cast<unsigned char>(buf_[i]); };
    size_t len = b(1) & 0x7F, head = 2;
    if (len == 126) {
      if (!fill(4, end)) return std::nullopt;
      len = (size_t(b(2)) << 8) | b(3);
      head = 4;
    } else if (len == 127) {
      if (!fill(10, end)) return std::nullopt;
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | b(i);
      head = 10;
    }
    if (!fill(head + len, end)) return std::nullopt;
    Frame f{b(0) & 0x0F, buf_.substr(head, len)};
    buf_.erase(0, head + len);
    return f;
  }

  // Data frames only; pings are skipped.
  std::optional<Frame> readMessage(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      auto f = readFrame(left > 0ms ? left : 0ms);
      if (!f || f->opcode != 9) return f;
    }
  }

  void sendFrame(int opcode, std::string_view payload) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
      f += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() < 65536) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xFF);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i) f += static_cast<char>((uint64_t(payload.size()) >> (8 * i)) & 0xFF);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    send(f);
  }

  // True when the server ends the connection within the limit.
  bool closedWithin(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (!eof_) {
      if (!fill(buf_.size() + 1, end) && !eof_) return false;
    }
    return true;
  }

  std::string& buffer() { return buf_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string buf_;
  bool eof_ = false;
};

inline std::string upgradeRequest(const std::string& target, const std::string& extra = "") {
  return "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
         extra + "\r\n";
}

}  // namespace feedtest
