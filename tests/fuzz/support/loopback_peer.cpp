#include "loopback_peer.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace ferry::fuzz {
namespace {
std::mutex replyMutex;
std::string currentReply;
}  // namespace

LoopbackPeer::LoopbackPeer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  port_ = ntohs(a.sin_port);
  std::thread([this] { serve(); }).detach();
}

void LoopbackPeer::SetReply(std::string reply) {
  std::lock_guard lock(replyMutex);
  currentReply = std::move(reply);
}

void LoopbackPeer::serve() {
  while (true) {
    int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    timeval tv{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    std::string reply;
    {
      std::lock_guard lock(replyMutex);
      reply = currentReply;
    }
    for (std::size_t off = 0; off < reply.size();) {
      ssize_t n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }
}

}  // namespace ferry::fuzz

extern "C" {
int __real_getaddrinfo(const char*, const char*, const addrinfo*, addrinfo**);
int __real_connect(int, const sockaddr*, socklen_t);
void* __real_dlopen(const char*, int);

int __wrap_getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  if (node != nullptr && std::strcmp(node, "localhost") != 0 && std::strcmp(node, "127.0.0.1") != 0 &&
      std::strcmp(node, "::1") != 0)
    return EAI_NONAME;
  addrinfo h = hints ? *hints : addrinfo{};
  if (node != nullptr && std::strcmp(node, "localhost") == 0) node = "127.0.0.1";
  h.ai_flags |= AI_NUMERICHOST;
  return __real_getaddrinfo(node, service, &h, res);
}

int __wrap_connect(int fd, const sockaddr* addr, socklen_t len) {
  bool loopback = (addr->sa_family == AF_INET &&
                   (ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr) >> 24) == 127) ||
                  (addr->sa_family == AF_INET6 &&
                   IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr));
  if (!loopback) {
    errno = ENETUNREACH;
    return -1;
  }
  return __real_connect(fd, addr, len);
}

// No HTTP library: its own look-ups and connections would bypass the two wraps above.
void* __wrap_dlopen(const char* name, int flags) {
  if (name != nullptr && std::strstr(name, "curl") != nullptr) return nullptr;
  return __real_dlopen(name, flags);
}
}
