// Socket fault injection for end-to-end runs, loaded with LD_PRELOAD: the socket calls of
// the program under test fail now and then the ways the kernel lets them fail, on a
// seeded schedule, so that retry and clean-up paths run on purpose instead of by luck.
//
// Only TCP stream sockets are touched (files, pipes, UDP and unix sockets pass through),
// and only in the program named by FAULTSOCK_PROGRAM (the executable's file name; empty:
// every program). Settings, all optional:
//   FAULTSOCK_SEED         schedule seed (1)
//   FAULTSOCK_RATE         per mille of calls that get a harmless fault: EINTR, a short
//                          read or write, or EAGAIN where the socket has a time-out (100)
//   FAULTSOCK_FATAL_RATE   per mille of sends and receives that end the connection:
//                          ECONNRESET on a receive, EPIPE on a send, ECONNREFUSED on a
//                          connect (5)
//   FAULTSOCK_EMFILE_RATE  per mille of accepts that fail with EMFILE (100)
//   FAULTSOCK_KINDS        comma list of eintr,eagain,short,reset,epipe,refuse,emfile (all)
//   FAULTSOCK_DELAY_MS     no faults until this long after the program started (0), so
//                          that start-up steps whose failure is final by design pass
//   FAULTSOCK_REPORT       directory: faultsock.<pid> there holds the counts of what was
//                          injected, rewritten as faults happen and at exit.
// A connection ended by an injected fault is shut down both ways first, so the peer sees
// it end and later calls on it fail as they would after a real reset.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

#define REAL(name) static const auto real_##name = next<decltype(&::name)>(#name)

enum Kind { kEintr, kEagain, kShort, kReset, kEpipe, kRefuse, kEmfile, kKinds };
const char* const kKindNames[kKinds] = {"eintr", "eagain", "short", "reset", "epipe", "refuse", "emfile"};

struct Config {
  bool active = false;
  std::uint64_t seed = 1;
  unsigned rate = 100, fatalRate = 5, emfileRate = 100;
  bool kinds[kKinds] = {true, true, true, true, true, true, true};
  char report[512] = "";
  unsigned delayMs = 0;
};

unsigned envUnsigned(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}

Config load() {
  Config c;
  const char* program = std::getenv("FAULTSOCK_PROGRAM");
  if (program && *program) {
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return c;
    exe[n] = '\0';
    const char* base = std::strrchr(exe, '/');
    if (std::strcmp(base ? base + 1 : exe, program) != 0) return c;
  }
  c.active = true;
  if (const char* s = std::getenv("FAULTSOCK_SEED")) c.seed = std::strtoull(s, nullptr, 10);
  c.rate = envUnsigned("FAULTSOCK_RATE", c.rate);
  c.fatalRate = envUnsigned("FAULTSOCK_FATAL_RATE", c.fatalRate);
  c.emfileRate = envUnsigned("FAULTSOCK_EMFILE_RATE", c.emfileRate);
  c.delayMs = envUnsigned("FAULTSOCK_DELAY_MS", 0);
  if (const char* k = std::getenv("FAULTSOCK_KINDS"); k && *k) {
    for (int i = 0; i < kKinds; ++i) {
      const char* at = std::strstr(k, kKindNames[i]);
      std::size_t len = std::strlen(kKindNames[i]);
      c.kinds[i] = at && (at == k || at[-1] == ',') && (at[len] == '\0' || at[len] == ',');
    }
  }
  if (const char* r = std::getenv("FAULTSOCK_REPORT"); r && *r)
    std::snprintf(c.report, sizeof c.report, "%s/faultsock.%d", r, static_cast<int>(::getpid()));
  return c;
}

const Config& config() {
  static const Config c = load();
  return c;
}

std::atomic<std::uint64_t> calls{0};
std::atomic<std::uint64_t> injected[kKinds];

// The schedule: a fixed function of the seed and the call's number in the process.
unsigned draw() {
  std::uint64_t z = config().seed * 0x9E3779B97F4A7C15ULL + calls.fetch_add(1, std::memory_order_relaxed);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return static_cast<unsigned>((z ^ (z >> 31)) % 1000);
}

void writeReport() {
  const Config& c = config();
  if (!c.report[0]) return;
  char text[256];
  int n = 0;
  for (int i = 0; i < kKinds; ++i)
    n += std::snprintf(text + n, sizeof text - n, "%s=%llu\n", kKindNames[i],
                       static_cast<unsigned long long>(injected[i].load()));
  static const auto real_open = next<int (*)(const char*, int, ...)>("open");
  static const auto real_write = next<ssize_t (*)(int, const void*, size_t)>("write");
  static const auto real_close = next<int (*)(int)>("close");
  char tmp[600];
  std::snprintf(tmp, sizeof tmp, "%s.tmp", c.report);
  int fd = real_open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!real_write(fd, text, static_cast<size_t>(n));
  real_close(fd);
  ::rename(tmp, c.report);
}

struct ReportAtExit {
  ~ReportAtExit() {
    if (config().active) writeReport();
  }
} reportAtExit;

std::uint64_t nowMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000000;
}

bool started() {
  static const std::uint64_t from = nowMs() + config().delayMs;
  static std::atomic<bool> on{config().delayMs == 0};
  if (on.load(std::memory_order_relaxed)) return true;
  if (nowMs() < from) return false;
  on = true;
  return true;
}

bool take(Kind k, unsigned rate) {
  const Config& c = config();
  if (!c.kinds[k] || rate == 0 || !started() || draw() >= rate) return false;
  if (++injected[k] % 16 == 1) writeReport();
  return true;
}

// Per descriptor: 0 not yet known, 1 TCP stream socket, 2 anything else.
constexpr int kMaxFd = 1 << 16;
std::atomic<std::uint8_t> fdKind[kMaxFd];

bool isTcp(int fd) {
  if (!config().active || fd < 0 || fd >= kMaxFd) return false;
  std::uint8_t k = fdKind[fd].load(std::memory_order_relaxed);
  if (k == 0) {
    int saved = errno;  // a write to a file must not find ENOTSOCK left in errno
    int type = 0, domain = 0;
    socklen_t len = sizeof type;
    bool tcp = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM &&
               (len = sizeof domain, ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0) &&
               (domain == AF_INET || domain == AF_INET6);
    k = tcp ? 1 : 2;
    fdKind[fd].store(k, std::memory_order_relaxed);
    errno = saved;
  }
  return k == 1;
}

void forget(int fd) {
  if (fd >= 0 && fd < kMaxFd) fdKind[fd].store(0, std::memory_order_relaxed);
}

bool hasTimeout(int fd, int option) {
  timeval tv{};
  socklen_t len = sizeof tv;
  return ::getsockopt(fd, SOL_SOCKET, option, &tv, &len) == 0 && (tv.tv_sec != 0 || tv.tv_usec != 0);
}

int fail(int err) {
  errno = err;
  return -1;
}

// The fault for one transfer call, or 0 for none; len may be shortened instead.
int transferFault(int fd, bool receive, std::size_t& len) {
  const Config& c = config();
  if (take(receive ? kReset : kEpipe, c.fatalRate)) {
    ::shutdown(fd, SHUT_RDWR);
    return receive ? ECONNRESET : EPIPE;
  }
  if (!started()) return 0;
  unsigned r = draw();
  if (r >= c.rate) return 0;
  switch (r % 3) {
    case 0:
      if (take(kEintr, 1000)) return EINTR;
      break;
    case 1:
      if (hasTimeout(fd, receive ? SO_RCVTIMEO : SO_SNDTIMEO) && take(kEagain, 1000)) return EAGAIN;
      break;
    case 2:
      if (len > 1 && take(kShort, 1000)) len = 1 + draw() * (len - 1) / 1000;
      break;
  }
  return 0;
}

// Shortens an iovec list to at most len bytes in total; returns the number of entries kept.
int clip(const iovec* iov, int n, std::size_t len, iovec* out) {
  int k = 0;
  for (; k < n && len > 0; ++k) {
    out[k] = iov[k];
    if (out[k].iov_len > len) out[k].iov_len = len;
    len -= out[k].iov_len;
  }
  return k;
}

std::size_t total(const iovec* iov, int n) {
  std::size_t t = 0;
  for (int i = 0; i < n; ++i) t += iov[i].iov_len;
  return t;
}

}  // namespace

extern "C" {

ssize_t recv(int fd, void* buf, size_t len, int flags) {
  REAL(recv);
  if (isTcp(fd) && !(flags & MSG_PEEK))
    if (int e = transferFault(fd, true, len)) return fail(e);
  return real_recv(fd, buf, len, flags);
}

ssize_t recvfrom(int fd, void* buf, size_t len, int flags, sockaddr* from, socklen_t* fromLen) {
  REAL(recvfrom);
  if (isTcp(fd) && !(flags & MSG_PEEK))
    if (int e = transferFault(fd, true, len)) return fail(e);
  return real_recvfrom(fd, buf, len, flags, from, fromLen);
}

ssize_t read(int fd, void* buf, size_t len) {
  REAL(read);
  if (isTcp(fd))
    if (int e = transferFault(fd, true, len)) return fail(e);
  return real_read(fd, buf, len);
}

ssize_t readv(int fd, const iovec* iov, int n) {
  REAL(readv);
  if (isTcp(fd) && n > 0 && n <= 64) {
    std::size_t len = total(iov, n), was = len;
    if (int e = transferFault(fd, true, len)) return fail(e);
    if (len < was) {
      iovec part[64];
      return real_readv(fd, part, clip(iov, n, len, part));
    }
  }
  return real_readv(fd, iov, n);
}

ssize_t recvmsg(int fd, msghdr* msg, int flags) {
  REAL(recvmsg);
  if (isTcp(fd) && !(flags & MSG_PEEK) && msg->msg_iovlen > 0 && msg->msg_iovlen <= 64) {
    std::size_t len = total(msg->msg_iov, static_cast<int>(msg->msg_iovlen)), was = len;
    if (int e = transferFault(fd, true, len)) return fail(e);
    if (len < was) {
      iovec part[64];
      msghdr m = *msg;
      m.msg_iov = part;
      m.msg_iovlen = static_cast<std::size_t>(clip(msg->msg_iov, static_cast<int>(msg->msg_iovlen), len, part));
      ssize_t r = real_recvmsg(fd, &m, flags);
      msg->msg_flags = m.msg_flags;
      msg->msg_controllen = m.msg_controllen;
      return r;
    }
  }
  return real_recvmsg(fd, msg, flags);
}

ssize_t send(int fd, const void* buf, size_t len, int flags) {
  REAL(send);
  if (isTcp(fd))
    if (int e = transferFault(fd, false, len)) return fail(e);
  return real_send(fd, buf, len, flags);
}

ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to, socklen_t toLen) {
  REAL(sendto);
  if (isTcp(fd))
    if (int e = transferFault(fd, false, len)) return fail(e);
  return real_sendto(fd, buf, len, flags, to, toLen);
}

ssize_t write(int fd, const void* buf, size_t len) {
  REAL(write);
  if (isTcp(fd))
    if (int e = transferFault(fd, false, len)) return fail(e);
  return real_write(fd, buf, len);
}

ssize_t writev(int fd, const iovec* iov, int n) {
  REAL(writev);
  if (isTcp(fd) && n > 0 && n <= 64) {
    std::size_t len = total(iov, n), was = len;
    if (int e = transferFault(fd, false, len)) return fail(e);
    if (len < was) {
      iovec part[64];
      return real_writev(fd, part, clip(iov, n, len, part));
    }
  }
  return real_writev(fd, iov, n);
}

ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
  REAL(sendmsg);
  if (isTcp(fd) && msg->msg_iovlen > 0 && msg->msg_iovlen <= 64) {
    std::size_t len = total(msg->msg_iov, static_cast<int>(msg->msg_iovlen)), was = len;
    if (int e = transferFault(fd, false, len)) return fail(e);
    if (len < was) {
      iovec part[64];
      msghdr m = *msg;
      m.msg_iov = part;
      m.msg_iovlen = static_cast<std::size_t>(clip(msg->msg_iov, static_cast<int>(msg->msg_iovlen), len, part));
      return real_sendmsg(fd, &m, flags);
    }
  }
  return real_sendmsg(fd, msg, flags);
}

int accept(int fd, sockaddr* addr, socklen_t* len) {
  REAL(accept);
  if (isTcp(fd)) {
    if (take(kEmfile, config().emfileRate)) return fail(EMFILE);
    if (take(kEintr, config().rate / 2)) return fail(EINTR);
  }
  int c = real_accept(fd, addr, len);
  forget(c);
  return c;
}

int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  REAL(accept4);
  if (isTcp(fd)) {
    if (take(kEmfile, config().emfileRate)) return fail(EMFILE);
    if (take(kEintr, config().rate / 2)) return fail(EINTR);
  }
  int c = real_accept4(fd, addr, len, flags);
  forget(c);
  return c;
}

int connect(int fd, const sockaddr* addr, socklen_t len) {
  REAL(connect);
  if (isTcp(fd) && take(kRefuse, config().fatalRate)) return fail(ECONNREFUSED);
  return real_connect(fd, addr, len);
}

int poll(pollfd* fds, nfds_t n, int timeout) {
  REAL(poll);
  if (timeout != 0 && config().active) {
    for (nfds_t i = 0; i < n; ++i) {
      if (isTcp(fds[i].fd)) {
        if (take(kEintr, config().rate / 2)) return fail(EINTR);
        break;
      }
    }
  }
  return real_poll(fds, n, timeout);
}

int close(int fd) {
  REAL(close);
  forget(fd);
  return real_close(fd);
}

int socket(int domain, int type, int protocol) {
  REAL(socket);
  int s = real_socket(domain, type, protocol);
  forget(s);
  return s;
}

}  // extern "C"
