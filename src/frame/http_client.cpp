#include "frame/http_client.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/failure.hpp"
#include "core/fd.hpp"

namespace ferry::http {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Length of a leading scheme ("http" in "http://..."), or 0 when the text has none.
std::size_t schemeLength(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return i;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

std::string seconds(std::chrono::milliseconds d) {
  return std::to_string((d.count() + 999) / 1000) + " s";
}

// Milliseconds left until the deadline for poll(), at least 0.
int remainingMs(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Waits until fd is ready for `events`; false once the deadline has passed.
bool waitReady(int fd, short events, Deadline deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, remainingMs(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // let the call itself report the failure
  }
}

// Buffered reads from the connection, within the request's deadline and size bound.
class Reader {
 public:
  Reader(int fd, Deadline deadline, std::chrono::milliseconds budget) : fd_(fd), deadline_(deadline), budget_(budget) {}

  // Appends what arrives next; false at the end of the stream, with error_ set on a
  // failure rather than an orderly close.
  bool fill() {
    char chunk[16 * 1024];
    while (true) {
      if (!waitReady(fd_, POLLIN, deadline_)) {
        error_ = "timed out after " + seconds(budget_) + " waiting for the reply";
        return false;
      }
      std::size_t room = kMaxReplyBytes - received_;
      if (room == 0) {
        error_ = "reply larger than " + std::to_string(kMaxReplyBytes) + " bytes";
        return false;
      }
      ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, room + 1), 0);
      if (n > 0) {
        received_ += static_cast<std::size_t>(n);
        if (received_ > kMaxReplyBytes) {
          error_ = "reply larger than " + std::to_string(kMaxReplyBytes) + " bytes";
          return false;
        }
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n < 0) error_ = std::string("receiving the reply: ") + ErrnoText(errno);
      return false;
    }
  }

  // One line without its end (CRLF or a bare LF). Fails at a too-long line or the end of
  // the stream.
  Result<std::string> line(std::size_t limit) {
    std::size_t scanned = start_;
    while (true) {
      std::size_t nl = buf_.find('\n', scanned);
      if (nl != std::string::npos) {
        if (nl - start_ > limit) return Error{"reply header too large"};
        std::string out = buf_.substr(pos(), nl - pos());
        if (!out.empty() && out.back() == '\r') out.pop_back();
        start_ = nl + 1;
        compact();
        return out;
      }
      scanned = buf_.size();
      if (buf_.size() - pos() > limit) return Error{"reply header too large"};
      if (!fill()) return Error{error_.empty() ? "connection closed before the end of the reply header" : error_};
    }
  }

  // Moves exactly n bytes into out.
  Status take(std::size_t n, std::string& out) {
    while (available() < n) {
      if (!fill()) return Error{error_.empty() ? "connection closed before the end of the body" : error_};
    }
    out.append(buf_, pos(), n);
    start_ += n;
    compact();
    return Ok{};
  }

  // Everything up to the end of the stream.
  Status rest(std::string& out) {
    while (true) {
      out.append(buf_, pos());
      start_ = buf_.size();
      compact();
      if (!fill()) return error_.empty() ? Status{Ok{}} : Status{Error{error_}};
    }
  }

 private:
  std::size_t pos() const { return start_; }
  std::size_t available() const { return buf_.size() - start_; }
  // Consumed bytes go as soon as they are a sizeable part of the buffer: a reply whose
  // reads never end at a line end must not keep every line it has ever sent.
  void compact() {
    if (start_ == buf_.size()) {
      buf_.clear();
      start_ = 0;
    } else if (start_ >= 4096 && start_ >= buf_.size() / 2) {
      buf_.erase(0, start_);
      start_ = 0;
    }
  }

  int fd_;
  Deadline deadline_;
  std::chrono::milliseconds budget_;
  std::string buf_;
  std::size_t start_ = 0;
  std::size_t received_ = 0;
  std::string error_;
};

Result<Fd> connectTo(const Url& url, Deadline deadline) {
  Deadline connectBy = std::min(deadline, std::chrono::steady_clock::now() + kConnectTimeout);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string port = std::to_string(url.port);
  if (int rc = ::getaddrinfo(url.host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return Error{"could not resolve host " + url.host + ": " + ::gai_strerror(rc)};
  int lastErrno = 0;
  bool timedOut = false;
  Fd sock;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Close-on-exec: a supervisor starts children while requests may be in flight.
    // Non-blocking: every wait on this socket is a poll that ends at a deadline.
    Fd s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!s.Valid()) {
      lastErrno = errno;
      continue;
    }
    int rc = ::connect(s.Get(), a->ai_addr, a->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS || err == EINTR) {
      if (!waitReady(s.Get(), POLLOUT, connectBy)) {
        timedOut = true;
        break;
      }
      socklen_t len = sizeof err;
      ::getsockopt(s.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if (err == 0) {
      sock = std::move(s);
      break;
    }
    lastErrno = err;
  }
  ::freeaddrinfo(found);
  if (timedOut)
    return Error{"connect to " + url.host + " port " + port + ": timed out after " + seconds(kConnectTimeout)};
  if (!sock.Valid())
    return Error{"connect to " + url.host + " port " + port + ": " + ErrnoText(lastErrno ? lastErrno : ECONNREFUSED)};
  return sock;
}

// Not the shared WriteAll: this socket is non-blocking, and every wait for room counts
// against the request's deadline.
Status sendAll(int fd, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    if (!waitReady(fd, POLLOUT, deadline)) return Error{"timed out sending the request"};
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return Error{std::string("sending the request: ") + ErrnoText(errno)};
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok{};
}

Status readChunked(Reader& in, std::string& body) {
  while (true) {
    Result<std::string> sizeLine = in.line(kMaxHeaderBytes);
    if (!sizeLine) return Error{sizeLine.error()};
    std::string_view digits = trim(std::string_view(sizeLine.value()).substr(0, sizeLine->find(';')));
    if (digits.empty() || digits.size() > 15) return Error{"malformed chunk size"};
    std::size_t size = 0;
    for (char c : digits) {
      int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : (c >= 'a' && c <= 'f')                     ? c - 'a' + 10
              : (c >= 'A' && c <= 'F')                     ? c - 'A' + 10
                                                           : -1;
      if (v < 0) return Error{"malformed chunk size"};
      size = size * 16 + static_cast<std::size_t>(v);
    }
    if (size == 0) break;
    if (size > kMaxReplyBytes || body.size() + size > kMaxReplyBytes)
      return Error{"reply larger than " + std::to_string(kMaxReplyBytes) + " bytes"};
    if (Status s = in.take(size, body); !s) return s;
    Result<std::string> end = in.line(kMaxHeaderBytes);
    if (!end) return Error{end.error()};
    if (!end->empty()) return Error{"malformed chunk end"};
  }
  // Trailer fields, if any, up to the empty line; none of them matters here.
  std::size_t trailerBytes = 0;
  while (true) {
    Result<std::string> trailer = in.line(kMaxHeaderBytes);
    if (!trailer) return Error{trailer.error()};
    if (trailer->empty()) return Ok{};
    trailerBytes += trailer->size();
    if (trailerBytes > kMaxHeaderBytes) return Error{"reply header too large"};
  }
}

}  // namespace

Result<Url> ParseUrl(std::string_view text) {
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return Error{"malformed URL"};
  std::size_t n = schemeLength(text);
  if (n == 0) return Error{"missing protocol scheme"};
  Url url;
  url.scheme = lower(text.substr(0, n));
  if (url.scheme != "http" && url.scheme != "https") return Error{"unsupported protocol scheme \"" + url.scheme + "\""};
  std::string_view rest = text.substr(n + 1);
  if (rest.substr(0, 2) != "//") return Error{"missing host"};
  rest.remove_prefix(2);
  rest = rest.substr(0, rest.find('#'));
  std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  url.target = target.empty() || target[0] == '?' ? "/" + std::string(target) : std::string(target);

  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  url.authority = std::string(authority);
  std::string_view portText;
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error{"malformed URL"};
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return Error{"malformed URL"};
    if (!after.empty()) portText = after.substr(1);
  } else {
    std::size_t colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (url.host.empty()) return Error{"missing host"};
  url.port = url.scheme == "https" ? 443 : 80;
  if (!portText.empty()) {
    if (portText.size() > 5) return Error{"invalid port"};
    int port = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return Error{"invalid port"};
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return Error{"invalid port"};
    url.port = port;
  }
  return url;
}

std::string ResolveReference(const Url& base, std::string_view location) {
  location = trim(location);
  location = location.substr(0, location.find('#'));
  if (schemeLength(location) != 0) return std::string(location);
  std::string origin = base.scheme + "://" + (base.userinfo.empty() ? "" : base.userinfo + "@") + base.authority;
  if (location.substr(0, 2) == "//") return base.scheme + ":" + std::string(location);
  if (!location.empty() && location[0] == '/') return origin + std::string(location);
  std::string_view path = std::string_view(base.target).substr(0, base.target.find('?'));
  if (location.empty()) return origin + std::string(path);
  if (location[0] == '?') return origin + std::string(path) + std::string(location);
  // A relative path replaces the last segment; "." and ".." segments are left for the
  // server, which sees exactly what the redirect named.
  return origin + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(location);
}

Result<Response> GetOnce(const Url& url, Deadline deadline) {
  auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  Result<Fd> sock = connectTo(url, deadline);
  if (!sock) return Error{sock.error()};
  std::string request = "GET " + url.target + " HTTP/1.1\r\nHost: " + url.authority + "\r\nConnection: close\r\n\r\n";
  if (Status s = sendAll(sock->Get(), request, deadline); !s) return Error{s.error()};

  Reader in(sock->Get(), deadline, budget);
  Response reply;
  bool chunked = false, haveLength = false, otherCoding = false;
  std::size_t length = 0;
  while (true) {  // interim 1xx replies come before the real one
    Result<std::string> status = in.line(kMaxHeaderBytes);
    if (!status) return Error{status.error()};
    const std::string& s = status.value();
    if (s.size() < 12 || s.compare(0, 7, "HTTP/1.") != 0 || s[8] != ' ' || !std::isdigit(static_cast<unsigned char>(s[9])) ||
        !std::isdigit(static_cast<unsigned char>(s[10])) || !std::isdigit(static_cast<unsigned char>(s[11])) ||
        (s.size() > 12 && s[12] != ' '))
      return Error{"malformed reply status line"};
    reply.status = std::stol(s.substr(9, 3));
    std::size_t headerBytes = s.size();
    while (true) {
      Result<std::string> field = in.line(kMaxHeaderBytes);
      if (!field) return Error{field.error()};
      if (field->empty()) break;
      headerBytes += field->size();
      if (headerBytes > kMaxHeaderBytes) return Error{"reply header too large"};
      std::size_t colon = field->find(':');
      if (colon == std::string::npos) return Error{"malformed reply header"};
      std::string name = lower(trim(std::string_view(field.value()).substr(0, colon)));
      std::string_view value = trim(std::string_view(field.value()).substr(colon + 1));
      if (name == "location") {
        reply.location = std::string(value);
      } else if (name == "content-length") {
        if (value.empty() || value.size() > 18) return Error{"invalid Content-Length"};
        std::size_t v = 0;
        for (char c : value) {
          if (c < '0' || c > '9') return Error{"invalid Content-Length"};
          v = v * 10 + static_cast<std::size_t>(c - '0');
        }
        if (haveLength && v != length) return Error{"conflicting Content-Length"};
        haveLength = true;
        length = v;
      } else if (name == "transfer-encoding") {
        std::string codings = lower(value);
        std::string_view last = trim(std::string_view(codings).substr(codings.rfind(',') + 1));
        chunked = last == "chunked";
        otherCoding = !chunked;
      }
    }
    if (reply.status >= 200 || reply.status == 101) break;
    reply.location.clear();
    chunked = haveLength = otherCoding = false;
    length = 0;
  }

  if (IsRedirect(reply.status) && !reply.location.empty()) return reply;
  if (reply.status == 204 || reply.status == 304 || reply.status < 200) return reply;
  Status body = Ok{};
  if (chunked) {
    body = readChunked(in, reply.body);
  } else if (haveLength && !otherCoding) {
    if (length > kMaxReplyBytes) return Error{"reply larger than " + std::to_string(kMaxReplyBytes) + " bytes"};
    body = in.take(length, reply.body);
  } else {
    body = in.rest(reply.body);
  }
  if (!body) return Error{body.error()};
  return reply;
}

}  // namespace ferry::http
