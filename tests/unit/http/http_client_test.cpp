// The built-in plain-http client behind HttpGet: reply framings, redirects, the request it
// sends, and that none of it loads libcurl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <utility>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/curl_loader.hpp"
#include "frame/http_client.hpp"
#include "frame/http_get.hpp"

namespace ferry::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Answers each connection with the raw reply registered for the request's target (or,
// failing that, its path without the query), sent in small pieces so that every read boundary gets crossed, then
// closes. Unknown paths get a 404.
class RawServer {
 public:
  RawServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }

  std::string Url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Port() const { return port_; }
  void On(const std::string& path, std::string reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string target = request.substr(4, request.find(' ', 4) - 4);
      std::string path = target.substr(0, target.find('?'));
      std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (auto it = replies_.find(target); it != replies_.end()) reply = it->second;
        else if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
      }
      for (std::size_t i = 0; i < reply.size(); i += 7) {
        if (::send(c, reply.data() + i, std::min<std::size_t>(7, reply.size() - i), MSG_NOSIGNAL) < 0) break;
      }
      ::close(c);
    }
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, std::string> replies_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

TEST(HttpGet, ReplyFramingsAndTheirFaults) {
  RawServer server;
  struct Case {
    const char* name;
    std::string reply;
    long status;       // when it succeeds
    std::string body;  // when it succeeds
    std::string error; // part of the error; empty when it succeeds
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello and more", 200, "hello", ""},
      {"length zero", "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\nignored", 200, "", ""},
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\nA\r\n world 123\r\n0\r\nX-T: 1\r\n\r\n",
       200, "hello world 123", ""},
      {"chunked wins over length",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", 200,
       "abcd", ""},
      {"until close", "HTTP/1.1 200 OK\r\nX: y\r\n\r\n[1,2,3]\n", 200, "[1,2,3]\n", ""},
      {"bare line feeds and HTTP/1.0", "HTTP/1.0 200 OK\nContent-Length: 2\n\nok", 200, "ok", ""},
      {"interim reply first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx", 201, "x",
       ""},
      {"no body for 204", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", 204, "", ""},
      {"error status keeps its body", "HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\nfail", 500, "fail", ""},
      {"status without reason", "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nz", 200, "z", ""},

      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", 0, "", "before the end of the body"},
      {"short chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc", 0, "",
       "before the end of the body"},
      {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", 0, "",
       "before the end of the reply header"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 0, "",
       "malformed chunk size"},
      {"chunk overruns its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", 0, "",
       "malformed chunk end"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nabc", 0, "", "invalid Content-Length"},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 0, "",
       "conflicting Content-Length"},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", 0, "", "malformed reply status line"},
      {"empty reply", "", 0, "", "before the end of the reply header"},
      {"header without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", 0, "", "malformed reply header"},
      {"endless header", "HTTP/1.1 200 OK\r\nX: " + std::string(http::kMaxHeaderBytes, 'a') + "\r\n\r\n", 0, "",
       "reply header too large"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/case" + std::to_string(i++);
    server.On(path, c.reply);
    Result<HttpReply> r = HttpGet(server.Url(path));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.body);
    } else {
      ASSERT_FALSE(r.ok()) << r->body;
      EXPECT_THAT(r.error(), StartsWith("Get \"" + server.Url(path) + "\": "));
      EXPECT_THAT(r.error(), HasSubstr(c.error));
    }
  }
  EXPECT_FALSE(curl::Loaded());
}

TEST(HttpGet, SendsAPlainRequestAndFollowsRedirects) {
  RawServer server;
  auto redirect = [](int status, const std::string& to) {
    return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + to + "\r\nContent-Length: 3\r\n\r\nold";
  };
  server.On("/final", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal");
  server.On("/dir/final", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\ndir/final");
  server.On("/absolute", redirect(301, server.Url("/final")));
  server.On("/rooted", redirect(302, "/final"));
  server.On("/dir/relative", redirect(307, "final"));
  server.On("/query", redirect(308, "?q=1#fragment"));
  server.On("/query?q=1", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nquery");
  server.On("/network-path", redirect(303, "//127.0.0.1:" + std::to_string(server.Port()) + "/final"));
  server.On("/no-location", "HTTP/1.1 302 Found\r\nContent-Length: 4\r\n\r\nstay");
  server.On("/not-followed", redirect(300, "/final"));
  server.On("/ftp", redirect(302, "ftp://127.0.0.1/final"));
  // /hopN redirects to /hop(N-1), /hop0 answers: /hopN takes N redirects.
  server.On("/hop0", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
  for (int n = 1; n <= 11; ++n) server.On("/hop" + std::to_string(n), redirect(302, "/hop" + std::to_string(n - 1)));

  struct Case {
    std::string path;
    long status;
    std::string body;
    std::string error;  // part of the error; empty when it succeeds
  };
  const Case cases[] = {
      {"/absolute", 200, "final", ""},
      {"/rooted", 200, "final", ""},
      {"/dir/relative", 200, "dir/final", ""},
      {"/network-path", 200, "final", ""},
      {"/no-location", 302, "stay", ""},
      {"/not-followed", 300, "old", ""},
      {"/hop10", 200, "done", ""},
      {"/hop11", 0, "", "stopped after 10 redirects"},
      {"/ftp", 0, "", "unsupported protocol scheme \"ftp\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<HttpReply> r = HttpGet(server.Url(c.path));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.body);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error(), StartsWith("Get \"" + server.Url(c.path) + "\": "));
      EXPECT_THAT(r.error(), HasSubstr(c.error));
    }
  }

  // A redirect to a query keeps the path; the fragment never goes on the wire.
  std::size_t before = server.Requests().size();
  Result<HttpReply> r = HttpGet(server.Url("/query"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "query");
  std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), before + 2);
  EXPECT_THAT(requests.back(), StartsWith("GET /query?q=1 HTTP/1.1\r\n"));
  // No headers of our own beyond these two.
  EXPECT_EQ(requests[before],
            "GET /query HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\nConnection: close\r\n\r\n");
  EXPECT_FALSE(curl::Loaded());
}

TEST(HttpGet, UnusableUrlsAndUnreachableServers) {
  int closed;
  {
    RawServer gone;
    closed = gone.Port();
  }
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed) + "/x", "connect to 127.0.0.1 port " + std::to_string(closed)},
      {"127.0.0.1:8089/x", "missing protocol scheme"},
      {"gopher://127.0.0.1/x", "unsupported protocol scheme \"gopher\""},
      {"http:///x", "missing host"},
      {"http:/x", "missing host"},
      {"http://127.0.0.1:99999/x", "invalid port"},
      {"http://127.0.0.1:80a/x", "invalid port"},
      {"http://127.0.0.1/a b", "malformed URL"},
      {"http://no-such-host.invalid/x", "could not resolve host no-such-host.invalid"},
  };
  for (const auto& [url, error] : cases) {
    SCOPED_TRACE(url);
    Result<HttpReply> r = HttpGet(url);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith("Get \"" + url + "\": "));
    EXPECT_THAT(r.error(), HasSubstr(error));
  }
  EXPECT_FALSE(curl::Loaded());
}

// A peer that holds on to each request: /silent never answers; /chunks sends one-byte
// chunks with 60,000-byte extensions in odd-sized pieces, so reads rarely end at a line
// end; /endless sends a body without end; /to-curl redirects to /endless through a URL
// with user info, which only libcurl serves. Each until the client goes away.
class HostileServer {
 public:
  HostileServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mutex_);
        peers_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~HostileServer() {
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : peers_) t.join();
    ::close(listen_);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::size_t BytesSent() const { return sent_.load(); }

 private:
  void serve(int c) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    std::string path = request.substr(4, request.find(' ', 4) - 4);
    auto sendPiece = [&](const char* p, std::size_t n) {
      if (::send(c, p, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return false;
      sent_ += n;
      return true;
    };
    auto stream = [&](const std::string& head, const std::string& unit, std::size_t piece) {
      std::string out = head;
      std::size_t at = 0;
      for (int rounds = 0; rounds < 100000; ++rounds) {  // ~400 MB at most
        while (out.size() - at < piece) out += unit;
        if (!sendPiece(out.data() + at, piece)) return;
        at += piece;
        if (at > out.size() / 2) out.erase(0, std::exchange(at, 0));
      }
    };
    if (path == "/silent") {
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
    } else if (path == "/chunks") {
      stream("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "1;" + std::string(60000, 'e') + "\r\n[\r\n",
             4099);
    } else if (path == "/endless") {
      stream("HTTP/1.1 200 OK\r\n\r\n", std::string(4096, 'a'), 4096);
    } else if (path == "/to-curl") {
      std::string r = "HTTP/1.1 302 Found\r\nLocation: http://user:secret@127.0.0.1:" + std::to_string(port_) +
                      "/endless\r\nContent-Length: 0\r\n\r\n";
      sendPiece(r.data(), r.size());
    }
    ::close(c);
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<std::size_t> sent_{0};
  std::mutex mutex_;
  std::vector<std::thread> peers_;
  std::thread acceptor_;
};

TEST(HttpGet, APeerThatStallsOrTalksWithoutEndCostsOneBoundedRequest) {
  HostileServer server;
  // A silent peer: the request ends at its deadline (the watchdog's own is 15 s).
  auto url = http::ParseUrl(server.Url("/silent"));
  ASSERT_TRUE(url.ok());
  auto started = std::chrono::steady_clock::now();
  Result<http::Response> silent = http::GetOnce(url.value(), started + std::chrono::milliseconds(300));
  ASSERT_FALSE(silent.ok());
  EXPECT_THAT(silent.error(), HasSubstr("timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // Peers that talk without end: the request stops at the reply bound, whichever client
  // serves it, and having read not much more than that.
  const std::string tooLarge = "reply larger than " + std::to_string(http::kMaxReplyBytes) + " bytes";
  for (const char* path : {"/chunks", "/endless", "/to-curl"}) {
    SCOPED_TRACE(path);
    Result<HttpReply> r = HttpGet(server.Url(path));
    ASSERT_FALSE(r.ok()) << r->body.size();
    EXPECT_THAT(r.error(), HasSubstr(tooLarge));
  }
  EXPECT_TRUE(curl::Loaded());
}

TEST(CurlLoader, AMissingLibraryIsAnErrorNotACrash) {
  Result<curl::Api> api = curl::Open("libcurl-absent.so.9");
  ASSERT_FALSE(api.ok());
  EXPECT_THAT(api.error(), StartsWith("cannot load libcurl-absent.so.9: "));
}

TEST(CurlLoader, HttpsGoesThroughTheLoadedLibrary) {
  int closed;
  {
    RawServer gone;
    closed = gone.Port();
  }
  std::string url = "https://127.0.0.1:" + std::to_string(closed) + "/x";
  Result<HttpReply> r = HttpGet(url);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("Get \"" + url + "\": "));
  EXPECT_TRUE(curl::Loaded());
}

}  // namespace
}  // namespace ferry::test
