#pragma once
// A tiny HTTP/1.1 responder on 127.0.0.1 with a free port, for tests that need a watchdog
// answering in odd ways or an endpoint that records uploads. One connection at a time,
// one request per connection. A reply can "hang": the connection is held open unanswered
// until the responder is destroyed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/write_all.hpp"

namespace ferry::test {

struct HttpRequest {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string body;
  bool hang = false;
};

class LoopbackHttp {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  explicit LoopbackHttp(Handler handler) : handler_(std::move(handler)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("loopback responder: cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~LoopbackHttp() {
    ::shutdown(listenFd_, SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      for (int fd : held_) ::shutdown(fd, SHUT_RDWR);
    }
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listenFd_);
  }

  int Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<HttpRequest> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Requests whose target starts with prefix, once there are at least n of them.
  std::vector<HttpRequest> WaitFor(const std::string& prefix, std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::vector<HttpRequest> found;
    changed_.wait_for(lock, timeout, [&] {
      found.clear();
      for (const auto& r : requests_)
        if (r.target.rfind(prefix, 0) == 0) found.push_back(r);
      return found.size() >= n;
    });
    return found;
  }

 private:
  void serve() {
    while (true) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      bool hold = handle(fd);
      if (hold) {
        std::lock_guard lock(mutex_);
        held_.push_back(fd);
      } else {
        ::close(fd);
      }
    }
  }

  // One read with a 5 s limit, so a silent peer cannot stall the responder.
  bool readMore(int fd, std::string& in) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  bool handle(int fd) {
    std::string in;
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos)
      if (!readMore(fd, in)) return false;
    HttpRequest req;
    std::size_t lineEnd = in.find("\r\n");
    std::string line = in.substr(0, lineEnd);
    std::size_t s1 = line.find(' '), s2 = line.find(' ', s1 + 1);
    req.method = line.substr(0, s1);
    req.target = line.substr(s1 + 1, s2 - s1 - 1);
    for (std::size_t pos = lineEnd + 2; pos < end;) {
      std::size_t e = in.find("\r\n", pos);
      std::string h = in.substr(pos, e - pos);
      pos = e + 2;
      std::size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string name = h.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::size_t v = h.find_first_not_of(' ', colon + 1);
      req.headers[name] = v == std::string::npos ? "" : h.substr(v);
    }
    std::size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    if (req.headers["expect"] == "100-continue") WriteAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    req.body = in.substr(end + 4);
    while (req.body.size() < length)
      if (!readMore(fd, req.body)) return false;
    HttpReply reply = handler_(req);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
    }
    changed_.notify_all();
    if (reply.hang) return true;
    WriteAll(fd, "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: application/json\r\n" +
                     "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                     reply.body);
    return false;
  }

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<HttpRequest> requests_;
  std::vector<int> held_;
};

// Splits an upload into its envelope header, item header and event, parsed.
struct ParsedEnvelope {
  std::string header, itemHeader, event;
};
inline ParsedEnvelope SplitEnvelope(const std::string& body) {
  ParsedEnvelope p;
  std::size_t a = body.find('\n');
  std::size_t b = body.find('\n', a + 1);
  if (a == std::string::npos || b == std::string::npos) return p;
  p.header = body.substr(0, a);
  p.itemHeader = body.substr(a + 1, b - a - 1);
  p.event = body.substr(b + 1);
  if (!p.event.empty() && p.event.back() == '\n') p.event.pop_back();
  return p;
}

}  // namespace ferry::test
