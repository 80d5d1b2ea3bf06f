// suite-standin: plays the suite's watchdog (HTTP) and discovery service (TCP, frames of a
// 4-byte little-endian length and one BSON document) on one host, for tests and local runs.
//
//   suite-standin [--host 127.0.0.1] [--watchdog-port N] [--discovery-port N]
//                 [--machine-id X] [--session-id Y] [--ports-status 200] [--ports-body TEXT]
//                 [--listed-port N] [--discovery-down] [--events] [--exit-on-eof]
//                 [--watchdog-mode answer|silent|chunk-flood] [--discovery-no-read]
//
// Hostile variants, for the programs' defences: --watchdog-mode silent accepts and reads
// each request and never answers; chunk-flood answers 200 with a chunked body of one-byte
// chunks, each carrying a 60,000-byte chunk extension, written so that reads rarely end at
// a line end, until the client goes away. --discovery-no-read accepts discovery
// connections with the smallest receive buffer and never reads them.
//
// Port 0 picks a free port. On start one line "READY watchdog=http://HOST:PORT
// discovery=PORT" goes to stdout, then one JSON line per discovery frame received:
//   {"event":"frame","t":<unix seconds>,"conn":<n>,"len":<L>,"hex":"..",
//    "elements":[[key,bson type],..],"doc":{..}}   ("doc" null and "error" set when the
//   payload is not a well-formed document).
// With --events, connection, HTTP and control events are JSON lines too ("event" names
// them). Control: one command per stdin line, each answered (with --events) by
// {"event":"ack","cmd":..}:
//   close | reset            end every discovery connection: FIN (frames the peer sends
//                            until it closes are still read) | RST
//   down | up                stop listening (and close every connection) | listen again
//   restart MS               down, wait MS milliseconds, up
//   send HEX                 raw bytes to every discovery connection
//   status DOMAIN true|false a status frame {domain, active} to every connection
//   ports-status N | ports-body TEXT|- | listed-port N     change the port-lookup answer
//   quit
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bson/bson.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using ojson = nlohmann::ordered_json;

struct Config {
  std::string host = "127.0.0.1";
  int watchdogPort = 0;
  int discoveryPort = 0;
  std::string machineId = "0123456789abcdef0123456789abcdef01234567";
  std::string sessionId = "standin-session";
  int portsStatus = 200;
  std::optional<std::string> portsBody;
  std::optional<long long> listedPort;
  bool discoveryDown = false;
  bool events = false;
  bool exitOnEof = false;
  std::string watchdogMode = "answer";
  bool discoveryNoRead = false;
};

std::mutex configMutex;  // guards the answers that control commands change
Config config;

std::mutex outMutex;
void emitLine(const std::string& line) {
  std::lock_guard lock(outMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void emitEvent(ojson j) {
  if (!config.events) return;
  ojson line;
  line["event"] = j["event"];
  line["t"] = unixNow();
  for (auto& [k, v] : j.items())
    if (k != "event") line[k] = v;
  emitLine(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string hex(const std::uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::optional<std::string> unhex(const std::string& s) {
  if (s.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    auto v = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = v(s[i]), lo = v(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

int listenOn(const std::string& host, int port, int* boundPort) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) return -1;
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
    if (fd >= 0) ::close(fd);
    ::freeaddrinfo(res);
    return -1;
  }
  ::freeaddrinfo(res);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *boundPort = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// ---- discovery service ----------------------------------------------------------------

ojson describeFrame(int conn, const std::uint8_t* p, std::size_t n) {
  ojson line;
  line["event"] = "frame";
  line["t"] = unixNow();
  line["conn"] = conn;
  line["len"] = n;
  line["hex"] = hex(p, n);
  bson_t doc;
  bson_error_t err;
  if (!bson_init_static(&doc, p, n)) {
    line["doc"] = nullptr;
    line["error"] = "not a BSON document";
    return line;
  }
  if (!bson_validate_with_error(&doc, BSON_VALIDATE_UTF8_ALLOW_NULL, &err)) {
    line["doc"] = nullptr;
    line["error"] = err.message;
    return line;
  }
  ojson elements = ojson::array();
  bson_iter_t it;
  if (bson_iter_init(&it, &doc))
    while (bson_iter_next(&it)) elements.push_back(ojson::array({bson_iter_key(&it), static_cast<int>(bson_iter_type(&it))}));
  line["elements"] = elements;
  std::size_t jlen = 0;
  char* text = bson_as_relaxed_extended_json(&doc, &jlen);
  if (text) {
    line["doc"] = ojson::parse(text, text + jlen, nullptr, false);
    bson_free(text);
  } else {
    line["doc"] = nullptr;
  }
  return line;
}

class Discovery {
 public:
  void Start(const std::string& host, int port, bool down) {
    host_ = host;
    if (!down) {
      listenFd_ = listenOn(host, port, &port_);
      if (listenFd_ < 0) {
        std::perror("discovery listen");
        std::exit(1);
      }
      shrinkIfNotReading(listenFd_);
      up_ = true;
    } else {
      // Reserve a free port number to report, then give it up.
      int fd = listenOn(host, port, &port_);
      if (fd < 0) {
        std::perror("discovery listen");
        std::exit(1);
      }
      ::close(fd);
    }
    std::thread([this] { acceptLoop(); }).detach();
  }
  int Port() const { return port_; }

  void Down() {
    {
      std::unique_lock lock(mutex_);
      if (!up_) return;
      up_ = false;
      if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
      cv_.wait(lock, [&] { return listenFd_ < 0; });
    }
    CloseAll(false);
  }
  bool Up() {
    std::unique_lock lock(mutex_);
    if (up_) return true;
    int bound = 0;
    int fd = listenOn(host_, port_, &bound);
    if (fd < 0) return false;
    shrinkIfNotReading(fd);
    listenFd_ = fd;
    up_ = true;
    cv_.notify_all();
    return true;
  }
  void CloseAll(bool reset) {
    std::lock_guard lock(mutex_);
    for (auto& [id, fd] : conns_) {
      if (reset) {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::shutdown(fd, SHUT_RD);  // the reader wakes and closes: the peer gets a reset
      } else {
        // A graceful close: the peer sees the end of the stream, and whatever it wrote
        // before it noticed is still read and reported.
        ::shutdown(fd, SHUT_WR);
      }
    }
  }
  void SendAll(const std::string& bytes) {
    std::lock_guard lock(mutex_);
    for (auto& [id, fd] : conns_) writeAll(fd, bytes.data(), bytes.size());
  }

 private:
  void acceptLoop() {
    for (;;) {
      int lfd;
      {
        std::unique_lock lock(mutex_);
        releaseListenerIfDown();
        cv_.wait(lock, [&] { return up_ && listenFd_ >= 0; });
        lfd = listenFd_;
      }
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        std::unique_lock lock(mutex_);
        if (!up_) {
          releaseListenerIfDown();
        } else if (errno != EINTR && errno != ECONNABORTED) {
          lock.unlock();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        continue;
      }
      int id;
      {
        std::lock_guard lock(mutex_);
        if (!up_) {
          ::close(c);
          continue;
        }
        id = ++nextId_;
        conns_[id] = c;
      }
      emitEvent({{"event", "connect"}, {"conn", id}});
      if (!config.discoveryNoRead) std::thread([this, id, c] { readLoop(id, c); }).detach();
    }
  }

  // A service that never reads should fill up after little data: the smallest receive
  // buffer, inherited by every connection the listener accepts.
  static void shrinkIfNotReading(int listenFd) {
    if (!config.discoveryNoRead) return;
    int smallest = 1;  // the kernel rounds it up to its minimum
    ::setsockopt(listenFd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
  }

  // Only the accept loop closes the listener, once it is out of accept(); mutex_ held.
  void releaseListenerIfDown() {
    if (up_ || listenFd_ < 0) return;
    ::close(listenFd_);
    listenFd_ = -1;
    cv_.notify_all();
  }

  void readLoop(int id, int fd) {
    std::vector<std::uint8_t> buf;
    std::uint8_t chunk[4096];
    std::string why = "eof";
    for (;;) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) why = std::strerror(errno);
        break;
      }
      buf.insert(buf.end(), chunk, chunk + n);
      std::size_t off = 0;
      while (buf.size() - off >= 4) {
        std::uint32_t len = buf[off] | buf[off + 1] << 8 | buf[off + 2] << 16 | static_cast<std::uint32_t>(buf[off + 3]) << 24;
        if (buf.size() - off - 4 < len) break;
        emitLine(describeFrame(id, buf.data() + off + 4, len).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        off += 4 + static_cast<std::size_t>(len);
      }
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(off));
      if (buf.size() > (64u << 20)) {
        why = "frame too large";
        break;
      }
    }
    {
      std::lock_guard lock(mutex_);
      conns_.erase(id);
      ::close(fd);
    }
    emitEvent({{"event", "disconnect"}, {"conn", id}, {"reason", why}});
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::string host_;
  int port_ = 0;
  int listenFd_ = -1;
  bool up_ = false;
  int nextId_ = 0;
  std::map<int, int> conns_;
};

Discovery discovery;

std::string statusFrame(const std::string& domain, bool active) {
  bson_t* doc = bson_new();
  BSON_APPEND_UTF8(doc, "domain", domain.c_str());
  BSON_APPEND_BOOL(doc, "active", active);
  std::string out(4, '\0');
  std::uint32_t len = doc->len;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(len >> (8 * i));
  out.append(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
  bson_destroy(doc);
  return out;
}

// ---- watchdog -------------------------------------------------------------------------

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

void respond(int fd, int status, const std::string& body, const std::string& extraHeaders = "",
             const std::string& contentType = "application/json") {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  r += "Content-Type: " + contentType + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += extraHeaders;
  r += "Connection: close\r\n\r\n";
  r += body;
  writeAll(fd, r.data(), r.size());
}

void serveHttp(int fd) {
  std::string req;
  char chunk[4096];
  std::size_t headerEnd;
  while ((headerEnd = req.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || req.size() > (1u << 20)) {
      ::close(fd);
      return;
    }
    req.append(chunk, static_cast<std::size_t>(n));
  }
  std::istringstream head(req.substr(0, headerEnd));
  std::string method, target, version;
  head >> method >> target >> version;
  std::size_t contentLength = 0;
  {
    std::string lower = req.substr(0, headerEnd);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto p = lower.find("\r\ncontent-length:");
    if (p != std::string::npos) contentLength = std::strtoull(lower.c_str() + p + 17, nullptr, 10);
  }
  std::string body = req.substr(headerEnd + 4);
  while (body.size() < contentLength && contentLength < (64u << 20)) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    body.append(chunk, static_cast<std::size_t>(n));
  }
  emitEvent({{"event", "http"}, {"method", method}, {"target", target}, {"bodyLength", body.size()}});

  Config c;
  {
    std::lock_guard lock(configMutex);
    c = config;
  }
  if (c.watchdogMode == "silent") {
    // Keep the connection open and say nothing until the client gives up.
    for (;;) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::close(fd);
    return;
  }
  if (c.watchdogMode == "chunk-flood") {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string chunkText = "1;" + std::string(60000, 'e') + "\r\n[\r\n";
    std::string stream = head;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Pieces of an odd size, each sent on its own, so that reads end anywhere but
    // after a line end.
    constexpr std::size_t kPiece = 4099;
    std::size_t offset = 0;
    while (std::chrono::steady_clock::now() < until) {
      while (stream.size() - offset < kPiece) stream += chunkText;
      if (!writeAll(fd, stream.data() + offset, kPiece)) break;
      offset += kPiece;
      if (offset > stream.size() / 2) {
        stream.erase(0, offset);
        offset = 0;
      }
    }
    ::close(fd);
    return;
  }
  const std::string prefix = "/process/", suffix = "/ports";
  if (target.rfind("/moved/", 0) == 0) {
    // Lets tests check that redirects are followed and that a path inside the address
    // is kept: /moved/X answers with a redirect to /X.
    respond(fd, 302, "", "Location: " + target.substr(6) + "\r\n", "text/plain");
  } else if (method == "GET" && target.rfind(prefix, 0) == 0 && target.size() > prefix.size() + suffix.size() &&
             target.compare(target.size() - suffix.size(), suffix.size(), suffix) == 0) {
    std::string name = target.substr(prefix.size(), target.size() - prefix.size() - suffix.size());
    if (name != "scoutwell") {
      respond(fd, 404, "404 page not found\n", "", "text/plain");
    } else {
      long long port = c.listedPort ? *c.listedPort : discovery.Port();
      std::string answer = c.portsBody ? *c.portsBody : nlohmann::json::array({{{"name", "scoutwell"}, {"port", port}}}).dump();
      if (!c.portsBody && c.portsStatus != 200) answer = std::to_string(c.portsStatus) + " " + reason(c.portsStatus) + "\n";
      respond(fd, c.portsStatus, answer);
    }
  } else if (method == "GET" && target == "/machine-id") {
    respond(fd, 200, nlohmann::json{{"machineId", c.machineId}, {"sessionId", c.sessionId}}.dump());
  }
  // Further endpoints of the suite (error-report uploads among them) join here.
  else {
    respond(fd, 404, "404 page not found\n", "", "text/plain");
  }
  ::close(fd);
}

void watchdogLoop(int lfd) {
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::thread(serveHttp, c).detach();
  }
}

// ---- control --------------------------------------------------------------------------

void controlLoop() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd.empty()) continue;
    std::string arg;
    std::getline(in >> std::ws, arg);
    ojson ack{{"event", "ack"}, {"cmd", cmd}};
    if (cmd == "close") {
      discovery.CloseAll(false);
    } else if (cmd == "reset") {
      discovery.CloseAll(true);
    } else if (cmd == "down") {
      discovery.Down();
    } else if (cmd == "up") {
      if (!discovery.Up()) ack["error"] = std::strerror(errno);
    } else if (cmd == "restart") {
      discovery.Down();
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(arg.c_str())));
      if (!discovery.Up()) ack["error"] = std::strerror(errno);
    } else if (cmd == "send") {
      auto bytes = unhex(arg);
      if (bytes) discovery.SendAll(*bytes);
      else ack["error"] = "bad hex";
    } else if (cmd == "status") {
      std::istringstream a(arg);
      std::string domain, active;
      a >> domain >> active;
      discovery.SendAll(statusFrame(domain, active == "true"));
    } else if (cmd == "ports-status") {
      std::lock_guard lock(configMutex);
      config.portsStatus = std::atoi(arg.c_str());
    } else if (cmd == "ports-body") {
      std::lock_guard lock(configMutex);
      if (arg == "-") config.portsBody.reset();
      else config.portsBody = arg;
    } else if (cmd == "listed-port") {
      std::lock_guard lock(configMutex);
      config.listedPort = std::atoll(arg.c_str());
    } else if (cmd == "quit") {
      emitEvent(ack);
      std::_Exit(0);
    } else {
      ack["error"] = "unknown command";
    }
    emitEvent(ack);
  }
  if (config.exitOnEof) std::_Exit(0);
}

[[noreturn]] void usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s [--host H] [--watchdog-port N] [--discovery-port N] [--machine-id X]\n"
               "          [--session-id Y] [--ports-status N] [--ports-body TEXT] [--listed-port N]\n"
               "          [--discovery-down] [--events] [--exit-on-eof]\n"
               "          [--watchdog-mode answer|silent|chunk-flood] [--discovery-no-read]\n",
               self);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string value;
    auto eq = a.find('=');
    bool inlineValue = eq != std::string::npos;
    if (inlineValue) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    }
    auto next = [&]() -> std::string {
      if (inlineValue) return value;
      if (i + 1 >= argc) usage(argv[0]);
      return argv[++i];
    };
    if (a == "--host") config.host = next();
    else if (a == "--watchdog-port") config.watchdogPort = std::atoi(next().c_str());
    else if (a == "--discovery-port") config.discoveryPort = std::atoi(next().c_str());
    else if (a == "--machine-id") config.machineId = next();
    else if (a == "--session-id") config.sessionId = next();
    else if (a == "--ports-status") config.portsStatus = std::atoi(next().c_str());
    else if (a == "--ports-body") config.portsBody = next();
    else if (a == "--listed-port") config.listedPort = std::atoll(next().c_str());
    else if (a == "--discovery-down") config.discoveryDown = true;
    else if (a == "--events") config.events = true;
    else if (a == "--exit-on-eof") config.exitOnEof = true;
    else if (a == "--watchdog-mode") config.watchdogMode = next();
    else if (a == "--discovery-no-read") config.discoveryNoRead = true;
    else usage(argv[0]);
  }

  int watchdogPort = 0;
  int wfd = listenOn(config.host, config.watchdogPort, &watchdogPort);
  if (wfd < 0) {
    std::perror("watchdog listen");
    return 1;
  }
  discovery.Start(config.host, config.discoveryPort, config.discoveryDown);
  std::string hostInUrl = config.host.find(':') != std::string::npos ? "[" + config.host + "]" : config.host;
  emitLine("READY watchdog=http://" + hostInUrl + ":" + std::to_string(watchdogPort) +
           " discovery=" + std::to_string(discovery.Port()));
  std::thread(watchdogLoop, wfd).detach();
  controlLoop();
  // Without control input the stand-in serves until it is signalled.
  for (;;) ::pause();
}
