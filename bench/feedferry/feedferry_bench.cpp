// Many viewers on one feedferry: how long after a change of the file every viewer has it,
// memory per connection and idle CPU of the server, and what a busy file costs; the same
// figures for a baseline build (for example the polling one before the change watcher) in
// the same run, with ratios.
//
//   feedferry_bench [viewers=10000] [bigViewers=1000] [bigBytes=1048576] [idleSeconds=10] [baseline]
//
// baseline: path of another feedferry binary (or $FEEDFERRY_BASELINE); none skips it.
// Viewers are plain WebSocket clients on loopback, spread over a few threads with epoll.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/proc.hpp"
#include "harness.hpp"
#include "standin/standin.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

void die(const std::string& what) {
  std::fprintf(stderr, "feedferry_bench: %s (%s)\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// The suite's watchdog, which feedferry asks for its identity before it serves.
struct Watchdog {
  ferry::test::SuiteStandin standin;

  Watchdog() { ::setenv("WATCHDOG_ADDRESS", standin.WatchdogAddress().c_str(), 1); }
};

struct Server {
  pid_t pid = -1;
  int port = 0;

  Server(const std::string& bin, const std::string& file, const fs::path& log) {
    port = feedtest::FreePort();
    pid = ::fork();
    if (pid == 0) {
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::string addr = "127.0.0.1:" + std::to_string(port);
      ::execl(bin.c_str(), bin.c_str(), "-addr", addr.c_str(), file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(20ms))
      if (int fd = feedtest::DialLoopback(port); fd >= 0) {
        ::close(fd);
        return;
      }
    die("feedferry did not start");
  }
  ~Server() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  long RssKb() const { return ferry::test::StatusKb(pid, "VmRSS").value_or(0); }
  double CpuSeconds() const { return ferry::test::CpuSeconds(pid); }
  // Share of one core used over the given time.
  double CpuShare(std::chrono::seconds over) const {
    double a = CpuSeconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(over);
    double b = CpuSeconds();
    return (b - a) / std::chrono::duration<double>(Clock::now() - t0).count();
  }
};

// ---- viewers -----------------------------------------------------------------------------
// Frames are parsed as they stream in and payloads are skipped, not stored, so the client
// stays cheap enough that the figures are the server's.
struct Viewer {
  int fd = -1;
  bool upgraded = false;
  std::string in;          // the HTTP answer, then a partial frame header
  size_t remaining = 0;    // payload bytes of the current frame still to come
  size_t payloadSize = 0;  // of the current frame
  int opcode = 0;
  bool inPayload = false;
  size_t messages = 0;  // text messages of the expected size
  size_t texts = 0;     // text messages of any size
  size_t lastSize = 0;  // of the last text message
  Clock::time_point lastMessage{};
};

// A group of viewers served by one thread and one epoll set.
class ViewerGroup {
 public:
  ViewerGroup(int port, std::string target, size_t count) : port_(port), target_(std::move(target)), viewers_(count) {
    ep_ = ::epoll_create1(0);
  }
  ~ViewerGroup() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& v : viewers_)
      if (v.fd >= 0) ::close(v.fd);
    ::close(ep_);
  }

  void Start() { thread_ = std::thread([this] { run(); }); }
  size_t Upgraded() const { return upgraded_.load(); }
  size_t Failed() const { return failed_.load(); }
  // Text messages received in all, and the viewers whose last one had the given size.
  std::pair<size_t, size_t> Texts(size_t lastSize) {
    std::lock_guard lock(mutex_);
    size_t all = 0, endedOn = 0;
    for (auto& v : viewers_) all += v.texts, endedOn += v.lastSize == lastSize;
    return {all, endedOn};
  }
  // Viewers that have received at least want messages, and when each got its last.
  std::vector<Clock::time_point> Arrivals(size_t want) {
    std::lock_guard lock(mutex_);
    std::vector<Clock::time_point> out;
    for (auto& v : viewers_)
      if (v.messages >= want) out.push_back(v.lastMessage);
    return out;
  }

 private:
  void connectOne(size_t i) {
    Viewer& v = viewers_[i];
    v.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (v.fd < 0) die("socket");
    int one = 1;
    ::setsockopt(v.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(v.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, v.fd, &ev);
  }

  void sendAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n > 0) off += size_t(n);
      else if (n < 0 && (errno == EAGAIN || errno == EINTR)) std::this_thread::yield();
      else return;
    }
  }

  void onWritable(size_t i) {
    Viewer& v = viewers_[i];
    std::string req = "GET " + target_ +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    sendAll(v.fd, req);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, v.fd, &ev);
  }

  void onReadable(size_t i, std::vector<char>& tmp) {
    Viewer& v = viewers_[i];
    for (;;) {
      ssize_t n = ::recv(v.fd, tmp.data(), tmp.size(), 0);
      if (n > 0) {
        consume(v, tmp.data(), size_t(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, v.fd, nullptr);
        if (!v.upgraded) ++failed_;
        return;
      }
      if (errno == EAGAIN) break;
    }
  }

  void consume(Viewer& v, const char* data, size_t n) {
    if (!v.upgraded) {
      v.in.append(data, n);
      size_t end = v.in.find("\r\n\r\n");
      if (end == std::string::npos) return;
      if (v.in.compare(0, 12, "HTTP/1.1 101") != 0) {
        ++failed_;
        v.in.clear();
        return;
      }
      v.upgraded = true;
      ++upgraded_;
      std::string rest = v.in.substr(end + 4);
      v.in.clear();
      if (startNext_ < viewers_.size()) connectOne(startNext_++);
      return consume(v, rest.data(), rest.size());
    }
    while (n > 0) {
      if (v.inPayload) {
        size_t take = std::min(n, v.remaining);
        v.remaining -= take, data += take, n -= take;
        if (v.remaining == 0) frameDone(v);
        continue;
      }
      v.in += *data++, --n;
      auto b = [&](size_t k) { return static_cast<unsigned char>(v.in[k]); };
      if (v.in.size() < 2) continue;
      size_t len = b(1) & 0x7F, head = len == 126 ? 4 : len == 127 ? 10 : 2;
      if (v.in.size() < head) continue;
      if (len == 126) len = (size_t(b(2)) << 8) | b(3);
      if (head == 10) {
        len = 0;
        for (int k = 2; k < 10; ++k) len = (len << 8) | b(k);
      }
      v.opcode = b(0) & 0x0F;
      v.payloadSize = v.remaining = len;
      v.in.clear();
      v.inPayload = true;
      if (len == 0) frameDone(v);
    }
  }

  void frameDone(Viewer& v) {
    v.inPayload = false;
    if (v.opcode == 1) {
      std::lock_guard lock(mutex_);
      ++v.texts;
      v.lastSize = v.payloadSize;
      if (v.payloadSize == expectedSize) {
        ++v.messages;
        v.lastMessage = Clock::now();
      }
    } else if (v.opcode == 9) {  // keep the server's read deadline alive; its pings are empty
      sendAll(v.fd, std::string{char(0x8A), char(0x80), 0, 0, 0, 0});
    }
  }

 public:
  std::atomic<size_t> expectedSize{0};

 private:
  void run() {
    // Keep a bounded number of handshakes in flight so the listen queue never overflows.
    for (; startNext_ < std::min<size_t>(viewers_.size(), 128); ++startNext_) connectOne(startNext_);
    std::vector<epoll_event> events(1024);
    std::vector<char> tmp(1 << 20);
    while (!stop_) {
      int n = ::epoll_wait(ep_, events.data(), int(events.size()), 50);
      for (int k = 0; k < n; ++k) {
        size_t i = events[k].data.u64;
        if (!viewers_[i].upgraded && (events[k].events & EPOLLOUT) && viewers_[i].in.empty() &&
            !(events[k].events & (EPOLLERR | EPOLLHUP))) {
          onWritable(i);
          continue;
        }
        onReadable(i, tmp);
      }
    }
  }

  int port_;
  std::string target_;
  std::vector<Viewer> viewers_;
  size_t startNext_ = 0;
  int ep_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> upgraded_{0}, failed_{0};
  std::mutex mutex_;
  std::thread thread_;
};

struct Viewers {
  std::vector<std::unique_ptr<ViewerGroup>> groups;

  Viewers(int port, const std::string& target, size_t count, size_t threads) {
    for (size_t t = 0; t < threads; ++t)
      groups.push_back(std::make_unique<ViewerGroup>(port, target, count / threads + (t < count % threads ? 1 : 0)));
    for (auto& g : groups) g->Start();
    auto end = Clock::now() + 120s;
    while (Upgraded() + Failed() < count && Clock::now() < end) std::this_thread::sleep_for(20ms);
    if (Upgraded() != count)
      die("only " + std::to_string(Upgraded()) + " of " + std::to_string(count) + " viewers connected");
  }
  size_t Upgraded() const {
    size_t n = 0;
    for (auto& g : groups) n += g->Upgraded();
    return n;
  }
  size_t Failed() const {
    size_t n = 0;
    for (auto& g : groups) n += g->Failed();
    return n;
  }
  std::pair<size_t, size_t> Texts(size_t lastSize) {
    size_t all = 0, endedOn = 0;
    for (auto& g : groups) {
      auto [a, e] = g->Texts(lastSize);
      all += a, endedOn += e;
    }
    return {all, endedOn};
  }
  void Expect(size_t size) {
    for (auto& g : groups) g->expectedSize = size;
  }
  std::vector<Clock::time_point> Arrivals(size_t want) {
    std::vector<Clock::time_point> all;
    for (auto& g : groups) {
      auto a = g->Arrivals(want);
      all.insert(all.end(), a.begin(), a.end());
    }
    return all;
  }
  // Waits until every viewer has want messages (or the limit passes); delays from t0 in ms.
  std::vector<double> DelaysAfter(Clock::time_point t0, size_t want, size_t count, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    std::vector<Clock::time_point> got;
    while ((got = Arrivals(want)).size() < count && Clock::now() < end) std::this_thread::sleep_for(5ms);
    std::vector<double> ms;
    for (auto t : got) ms.push_back(std::chrono::duration<double, std::milli>(t - t0).count());
    std::sort(ms.begin(), ms.end());
    return ms;
  }
};

std::string lastModOf(const std::string& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  long long ns = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", ns);
  return buf;
}

void writeFile(const std::string& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

struct Latency {
  size_t received = 0, expected = 0;
  double p50 = 0, p99 = 0, max = 0;
};

Latency summarize(std::vector<double> ms, size_t expected) {
  Latency l;
  l.received = ms.size();
  l.expected = expected;
  if (ms.empty()) return l;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
  l.p50 = at(0.5), l.p99 = at(0.99), l.max = ms.back();
  return l;
}

// Several changes, one after the other once every viewer has the previous one; every
// viewer's receipt of every change counts.
Latency changes(Viewers& all, const std::string& file, size_t viewers, size_t bytes, int rounds) {
  std::vector<double> ms;
  all.Expect(bytes);
  for (int r = 1; r <= rounds; ++r) {
    std::string text(bytes, char('a' + r % 26));
    std::this_thread::sleep_for(300ms);  // past any gathering window: each change is news
    auto t0 = Clock::now();
    writeFile(file, text);
    auto got = all.DelaysAfter(t0, size_t(r), viewers, 20s);
    ms.insert(ms.end(), got.begin(), got.end());
  }
  return summarize(ms, viewers * size_t(rounds));
}

struct Figures {
  Latency small1k, small10k, big1k;
  double kbPerViewer = 0, idleCpu = 0, baseCpu = 0;
  long rss0 = 0, rssIdle = 0;
  double busyPushesPerSecond = 0;
  size_t endedOnLast = 0, busyViewers = 0;
  double lastVersionAfterMs = 0;
};

Figures measure(const std::string& bin, const fs::path& dir, size_t viewers, size_t bigViewers, size_t bigBytes,
                std::chrono::seconds idle, size_t threads, int rounds) {
  Figures f;
  std::string file = (dir / "feed.txt").string();
  size_t small = 100;
  if (viewers > 0) {
    writeFile(file, std::string(small, 'v'));
    Server server(bin, file, dir / "server.log");
    std::this_thread::sleep_for(500ms);
    f.rss0 = server.RssKb();
    f.baseCpu = server.CpuShare(3s);
    // 1,000 first, then up to the full count on the same server.
    size_t first = std::min<size_t>(1000, viewers);
    auto some = std::make_unique<Viewers>(server.port, "/ws?lastMod=" + lastModOf(file), first, threads);
    f.small1k = changes(*some, file, first, small, rounds);
    some.reset();
    std::this_thread::sleep_for(1s);
    Viewers all(server.port, "/ws?lastMod=" + lastModOf(file), viewers, threads);
    std::this_thread::sleep_for(2s);
    f.rssIdle = server.RssKb();
    f.kbPerViewer = double(f.rssIdle - f.rss0) / double(viewers);
    f.idleCpu = server.CpuShare(idle);
    f.small10k = changes(all, file, viewers, small, rounds);

    // A busy file: written every 2 ms for 2 s, the last write of a size of its own.
    auto before = all.Texts(0).first;
    auto t0 = Clock::now();
    for (int i = 0; Clock::now() - t0 < 2s; ++i) {
      writeFile(file, std::string(small + 1 + i % 50, 'w'));
      std::this_thread::sleep_for(2ms);
    }
    // The last version is written the way editors save (a new file renamed into place). A
    // new file takes its time from the kernel's coarse clock, which can lag a few ms behind
    // the fine time a watched file got at its last write: it would look older, and an older
    // time is no change. A short pause keeps it later.
    std::this_thread::sleep_for(20ms);
    std::string next = file + ".next";
    writeFile(next, std::string(small + 77, 'z'));
    fs::rename(next, file);
    auto tLast = Clock::now();
    double busy = std::chrono::duration<double>(tLast - t0).count();
    while (all.Texts(small + 77).second < viewers && Clock::now() - tLast < 20s) std::this_thread::sleep_for(10ms);
    f.lastVersionAfterMs = std::chrono::duration<double, std::milli>(Clock::now() - tLast).count();
    auto [after, ended] = all.Texts(small + 77);
    f.busyPushesPerSecond = double(after - before) / double(viewers) / busy;
    f.endedOnLast = ended;
    f.busyViewers = viewers;
  }
  if (bigViewers > 0) {
    writeFile(file, std::string(bigBytes, 'a'));
    Server server(bin, file, dir / "server-big.log");
    Viewers all(server.port, "/ws?lastMod=" + lastModOf(file), bigViewers, threads);
    std::this_thread::sleep_for(1500ms);
    f.big1k = changes(all, file, bigViewers, bigBytes, std::max(1, rounds / 2));
  }
  return f;
}

void printLatency(const char* what, const Latency& a, const Latency* b) {
  std::printf("%-34s received %zu of %zu; p50 %6.1f ms, p99 %6.1f ms, max %6.1f ms", what, a.received, a.expected,
              a.p50, a.p99, a.max);
  if (b && b->received)
    std::printf("   | baseline %zu of %zu; p50 %6.1f, p99 %6.1f, max %6.1f ms | ratio p50 %.3f p99 %.3f max %.3f",
                b->received, b->expected, b->p50, b->p99, b->max, a.p50 / b->p50, a.p99 / b->p99, a.max / b->max);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  size_t viewers = argc > 1 ? std::stoul(argv[1]) : 10000;
  size_t bigViewers = argc > 2 ? std::stoul(argv[2]) : 1000;
  size_t bigBytes = argc > 3 ? std::stoul(argv[3]) : (1 << 20);
  auto idle = std::chrono::seconds(argc > 4 ? std::stoul(argv[4]) : 10);
  std::string baseline = argc > 5 ? argv[5] : (std::getenv("FEEDFERRY_BASELINE") ? std::getenv("FEEDFERRY_BASELINE") : "");
  size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
  const int rounds = 10;

  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < viewers + 64) die("descriptor limit " + std::to_string(lim.rlim_cur) + " is below the viewer count");

  fs::path dir = fs::temp_directory_path() / ("feedferry-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::printf("machine: %u cores; viewer threads: %zu; %d changes per latency figure\n",
              std::thread::hardware_concurrency(), threads, rounds);
  Watchdog watchdog;

  std::string bin = std::string(FERRY_BIN_DIR) + "/feedferry";
  Figures now = measure(bin, dir, viewers, bigViewers, bigBytes, idle, threads, rounds);
  Figures base;
  bool haveBase = !baseline.empty();
  if (haveBase) base = measure(baseline, dir, viewers, bigViewers, bigBytes, idle, threads, rounds);

  std::printf("\nthis build: %s\n", bin.c_str());
  if (haveBase) std::printf("baseline:   %s\n", baseline.c_str());
  const Latency* none = nullptr;
  if (viewers > 0) {
    printLatency("100-byte change, 1,000 viewers:", now.small1k, haveBase ? &base.small1k : none);
    char what[64];
    std::snprintf(what, sizeof what, "100-byte change, %zu viewers:", viewers);
    printLatency(what, now.small10k, haveBase ? &base.small10k : none);
  }
  if (bigViewers > 0) {
    char what[64];
    std::snprintf(what, sizeof what, "%zu-byte file, %zu viewers:", bigBytes, bigViewers);
    printLatency(what, now.big1k, haveBase ? &base.big1k : none);
  }
  if (viewers > 0) {
    std::printf("RSS no viewers %ld KB, with %zu idle viewers %ld KB: %.2f KB per connection", now.rss0, viewers,
                now.rssIdle, now.kbPerViewer);
    if (haveBase) std::printf("   | baseline %.2f KB | ratio %.3f", base.kbPerViewer, now.kbPerViewer / base.kbPerViewer);
    std::printf("\nidle CPU with %zu viewers: %.2f %% of one core (no viewers %.2f %%)", viewers, now.idleCpu * 100,
                now.baseCpu * 100);
    if (haveBase)
      std::printf("   | baseline %.2f %% (no viewers %.2f %%) | ratio %.3f", base.idleCpu * 100, base.baseCpu * 100,
                  base.idleCpu > 0 ? now.idleCpu / base.idleCpu : 0.0);
    std::printf("\nbusy file (a write every 2 ms for 2 s): %.1f pushes per viewer per second; %zu of %zu viewers ended on the last version, all within %.0f ms",
                now.busyPushesPerSecond, now.endedOnLast, now.busyViewers, now.lastVersionAfterMs);
    if (haveBase)
      std::printf("   | baseline %.1f per second; %zu of %zu, within %.0f ms", base.busyPushesPerSecond, base.endedOnLast,
                  base.busyViewers, base.lastVersionAfterMs);
    std::printf("\n");
  }
  fs::remove_all(dir);
}
