#pragma once
// The real feedferry server, running inside the fuzz process on 127.0.0.1, and a client
// side for it: each input is one connection, and the server must answer and then close
// once the client has ended its side.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "feedferry/feed_file.hpp"
#include "feedferry/server.hpp"
#include "frame/log.hpp"

namespace ferry::fuzz {

inline std::uint16_t FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

inline int Dial(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int err = errno;
    ::close(s);
    errno = err;
    return -1;
  }
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

// A dial that rides out a machine-wide shortage (other programs may use up loopback
// ports for a moment); a server that stays unreachable for 10 s is a finding.
inline int DialPatiently(std::uint16_t port) {
  int err = 0;
  for (int attempt = 0; attempt < 200; ++attempt) {
    int s = Dial(port);
    if (s >= 0) return s;
    err = errno;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "feedferry unreachable on port %u: %s\n", port, std::strerror(err));
  std::abort();
}

inline bool SendAll(int s, std::string_view d) {
  while (!d.empty()) {
    ssize_t n = ::send(s, d.data(), d.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;  // the server may close early; that is its right
    d.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything the server sends until it closes. False when it has not closed within the
// limit: a connection whose client has gone must not be held.
inline bool ReadToEnd(int s, std::string& out, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[16384];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;  // the fuzzer's own timer signal
    if (n <= 0) return true;                // closed or reset
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Reads until the blank line that ends a response header; what came after it is left
// in rest.
inline std::string ReadHeader(int s, std::string& rest) {
  std::string out;
  char buf[4096];
  std::size_t end;
  while ((end = out.find("\r\n\r\n")) == std::string::npos && out.size() < 65536) {
    pollfd p{s, POLLIN, 0};
    int ready = ::poll(&p, 1, 10000);
    if (ready < 0 && errno == EINTR) continue;  // the fuzzer's own timer signal
    if (ready <= 0) break;
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (end != std::string::npos) {
    rest = out.substr(end + 4);
    out.resize(end + 4);
  }
  return out;
}

struct FeedServer {
  std::uint16_t port = 0;
  std::string path;

  FeedServer() {
    log::Setup("fuzz");
    log::SetOutputFdForTest(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    char dir[] = "/tmp/fuzz-feed-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    path = std::string(dir) + "/feed.txt";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    static constexpr std::string_view kText = "line one\n<b>two</b> & three\n";
    if (fd < 0 || ::write(fd, kText.data(), kText.size()) != static_cast<ssize_t>(kText.size())) std::abort();
    ::close(fd);
    port = FreePort();
    // Never destroyed: the server's threads outlive every static at exit.
    static feedferry::FeedFile& file = *new feedferry::FeedFile(path);
    std::thread([p = port] {
      feedferry::Serve("127.0.0.1:" + std::to_string(p), file);
      std::abort();  // serving never ends
    }).detach();
    for (int i = 0; i < 500; ++i) {
      int s = Dial(port);
      if (s >= 0) {
        ::close(s);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::abort();
  }

  // The page still comes, whatever came before.
  void CheckAlive() const {
    int s = DialPatiently(port);
    SendAll(s, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ::shutdown(s, SHUT_WR);
    std::string reply;
    if (!ReadToEnd(s, reply) || reply.rfind("HTTP/1.1 200 ", 0) != 0 || reply.find("<b>two</b>") != std::string::npos ||
        reply.find("&lt;b&gt;two&lt;/b&gt; &amp; three") == std::string::npos)
      std::abort();
    ::close(s);
  }
};

inline FeedServer& Server() {
  static FeedServer* s = new FeedServer();
  return *s;
}

}  // namespace ferry::fuzz
