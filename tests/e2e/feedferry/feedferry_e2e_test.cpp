// The shipped feedferry binary over loopback: command line, HTTP routes, the page, and the
// WebSocket feed with its handshake checks and limits.
#include <gtest/gtest.h>

#include "common/proc.hpp"
#include "common/wait.hpp"
#include "harness.hpp"
#include "standin/standin.hpp"
#include "frame/version.hpp"

namespace ferry::test {
namespace {

using namespace feedtest;
namespace fs = std::filesystem;

// For things that must happen: generous, as sanitizer builds on a busy machine are slow;
// passing tests return as soon as the thing happened.
constexpr auto kWait = 10s;

// feedferry learns its identity for error reports from the suite's watchdog at start-up;
// one stand-in serves every feedferry this test process starts.
void ensureWatchdog() {
  static std::unique_ptr<ferry::test::SuiteStandin> standin;
  if (standin) return;
  standin = std::make_unique<ferry::test::SuiteStandin>();
  ::setenv("WATCHDOG_ADDRESS", standin->WatchdogAddress().c_str(), 1);
}

fs::path tempDir(const std::string& tag) {
  ensureWatchdog();
  static int serial = 0;
  fs::path d = fs::temp_directory_path() /
               ("feedferry-e2e-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

std::string hex(long long v) {
  std::ostringstream s;
  if (v < 0) s << '-', v = -v;
  s << std::hex << v;
  return s.str();
}

TEST(FeedferryCommandLine, ExitsAndTheirTexts) {
  fs::path dir = tempDir("cli");
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(busy, 1);
  socklen_t len = sizeof a;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  std::string busyAddr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string inStdout, inStderr;
  } cases[] = {
      {{}, 1, "\"msg\":\"filename not specified\"", ""},
      {{"a", "b"}, 1, "\"msg\":\"filename not specified\"", ""},
      {{"file", "-addr", ":1"}, 1, "\"msg\":\"filename not specified\"", ""},  // flags come first
      {{"-nosuch", "file"}, 2, "", "flag provided but not defined: -nosuch\nUsage of "},
      {{"-h"}, 0, "", "  -addr string\n    \thttp service address (default \":8080\")\n"},
      {{"-addr", "8080", "file"}, 1, "\"msg\":\"listen tcp: address 8080: missing port in address\"", ""},
      {{"--addr=" + busyAddr, "file"}, 1, "bind: address already in use\"", ""},
  };
  for (const auto& c : cases) {
    Feedferry p(c.args, dir);
    Exit e = p.wait();
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    ASSERT_TRUE(e.exited) << name;
    EXPECT_EQ(e.code, c.code) << name;
    EXPECT_NE(e.out.find(c.inStdout), std::string::npos) << name << "\n" << e.out;
    EXPECT_NE(e.err.find(c.inStderr), std::string::npos) << name << "\n" << e.err;
    if (c.code == 1) {
      // The start-up lines come before the command line is looked at.
      size_t title = e.out.find("{\"app\":\"feedferry\",\"level\":\"info\",\"msg\":\"\\u003e Corvane Panelry - Feedferry\"");
      size_t version = e.out.find(std::string("\"msg\":\"\\u003e Version: ") + kVersion + "\"");
      ASSERT_NE(title, std::string::npos) << e.out;
      EXPECT_LT(title, version);
      EXPECT_LT(version, e.out.find(c.inStdout));
    }
  }
  ::close(busy);
  fs::remove_all(dir);
}

class FeedferryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tempDir("srv");
    file_ = (dir_ / "feed.txt").string();
  }
  void TearDown() override {
    if (server_) {
      server_->stop();
      // A sanitizer build reports what it found on stderr, even where the test passed.
      std::string err = ReadFile(dir_ / "stderr");
      EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    }
    server_.reset();
    fs::remove_all(dir_);
  }

  void Start(rlim_t maxFiles = 0) {
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      int port = FreePort();
      server_ = std::make_unique<Feedferry>(std::vector<std::string>{"-addr", "127.0.0.1:" + std::to_string(port), file_}, dir_,
                                            maxFiles);
      for (auto end = Clock::now() + 10s; Clock::now() < end;) {
        if (int fd = DialLoopback(port); fd >= 0) {
          ::close(fd);
          port_ = port;
          break;
        }
        if (::waitpid(server_->pid(), nullptr, WNOHANG) != 0) break;  // lost the port race
        std::this_thread::sleep_for(20ms);
      }
    }
    ASSERT_NE(port_, 0) << "feedferry did not start";
  }

  // Writes the file with a modification time one second later than the previous write, in
  // one step (a new file renamed into place), so that a watcher quick enough to see the
  // steps in between (content written, then the time set) sees only the result.
  long long SetFile(const std::string& text) {
    std::string next = file_ + ".next";
    std::ofstream(next, std::ios::binary | std::ios::trunc) << text;
    timespec t[2] = {{mtimeSec_, 250}, {mtimeSec_, 250}};
    EXPECT_EQ(::utimensat(AT_FDCWD, next.c_str(), t, 0), 0);
    fs::rename(next, file_);
    return mtimeSec_++ * 1000000000LL + 250;
  }
  long long Touch() {
    timespec t[2] = {{mtimeSec_, 250}, {mtimeSec_, 250}};
    EXPECT_EQ(::utimensat(AT_FDCWD, file_.c_str(), t, 0), 0);
    return mtimeSec_++ * 1000000000LL + 250;
  }

  std::unique_ptr<Conn> Feed(const std::string& target) {
    auto c = std::make_unique<Conn>(port_);
    c->send(upgradeRequest(target));
    auto r = c->readResponse(false);
    EXPECT_TRUE(r && r->status == 101) << target;
    return c;
  }

  fs::path dir_;
  std::string file_;
  std::unique_ptr<Feedferry> server_;
  int port_ = 0;
  long mtimeSec_ = 1'800'000'000;
};

TEST_F(FeedferryTest, RoutesAndPageOnOneKeptAliveConnection) {
  long long mod = SetFile("</pre><script>alert(1)</script>");
  Start();
  Conn c(port_);

  c.send("GET / HTTP/1.1\r\nHost: h\"'</script><script>alert(2)</script>\r\n\r\n");
  auto page = c.readResponse();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<title>WebSocket Example</title>"), std::string::npos);
  EXPECT_NE(page->body.find("&lt;/pre&gt;&lt;script&gt;alert(1)&lt;/script&gt;</pre>"), std::string::npos) << page->body;
  EXPECT_NE(page->body.find("\"ws://h\\u0022\\u0027\\u003c\\/script\\u003e\\u003cscript\\u003ealert(2)"), std::string::npos);
  EXPECT_NE(page->body.find("/ws?lastMod=" + hex(mod) + "\""), std::string::npos) << page->body;
  size_t scripts = 0;
  for (size_t p = page->body.find("</script"); p != std::string::npos; p = page->body.find("</script", p + 1)) ++scripts;
  EXPECT_EQ(scripts, 1u);

  struct Case {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405, "Method not allowed\n"},
      {"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", 405, ""},
      {"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", 404, "Not found\n"},
      {"GET /ws/ HTTP/1.1\r\nHost: x\r\n\r\n", 404, "Not found\n"},
      {"GET /wsx?lastMod=0 HTTP/1.1\r\nHost: x\r\n\r\n", 404, "Not found\n"},
  };
  for (const auto& k : cases) {
    c.send(k.request);
    auto r = c.readResponse(k.request.rfind("HEAD", 0) != 0);
    ASSERT_TRUE(r) << k.request;
    EXPECT_EQ(r->status, k.status) << k.request;
    EXPECT_EQ(r->body, k.body) << k.request;
    EXPECT_EQ(r->headers["content-type"], "text/plain; charset=utf-8") << k.request;
    EXPECT_EQ(r->headers["x-content-type-options"], "nosniff") << k.request;
  }
}

TEST_F(FeedferryTest, MissingFileGivesItsErrorOnceThenTheNewContent) {
  Start();
  Conn c(port_);
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto page = c.readResponse();
  ASSERT_TRUE(page);
  std::string error = "stat " + file_ + ": no such file or directory";
  EXPECT_NE(page->body.find(error + "</pre>"), std::string::npos) << page->body;
  EXPECT_NE(page->body.find("/ws?lastMod=0\""), std::string::npos);

  auto ws = Feed("/ws?lastMod=0");
  auto first = ws->readMessage(kWait);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->opcode, 1);
  EXPECT_EQ(first->payload, error);
  EXPECT_FALSE(ws->readMessage(2200ms)) << "the same error was sent again";

  SetFile("back");
  auto back = ws->readMessage(kWait);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload, "back");

  fs::remove(file_);
  auto gone = ws->readMessage(kWait);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->payload, error);  // sent again after a success came between
}

TEST_F(FeedferryTest, FeedSendsEachForwardMoveOfTheModificationTime) {
  long long mod = SetFile("v1");
  Start();
  auto ws = Feed("/ws?lastMod=" + hex(mod));
  EXPECT_FALSE(ws->readMessage(1600ms)) << "the viewer already has this version";

  struct Step {
    const char* name;
    std::function<void()> change;
    std::string want;
  } steps[] = {
      {"new content", [&] { SetFile("v2 </pre>"); }, "v2 </pre>"},
      {"touch alone", [&] { Touch(); }, "v2 </pre>"},
      {"emptied", [&] { SetFile(""); }, ""},
  };
  for (const auto& s : steps) {
    s.change();
    auto m = ws->readMessage(kWait);
    ASSERT_TRUE(m) << s.name;
    EXPECT_EQ(m->opcode, 1) << s.name;
    EXPECT_EQ(m->payload, s.want) << s.name;
  }
}

TEST_F(FeedferryTest, WithoutAUsableLastModTheFirstPollSendsTheFile) {
  SetFile("content");
  Start();
  std::vector<std::unique_ptr<Conn>> viewers;
  for (const char* target : {"/ws", "/ws?lastMod=zz", "/ws?lastMod=0x10", "/ws?lastmod=7fffffffffffffff"})
    viewers.push_back(Feed(target));
  for (auto& v : viewers) {
    auto m = v->readMessage(kWait);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, "content");
  }
}

TEST_F(FeedferryTest, IncomingMessagesOver512BytesClose1009) {
  SetFile("a");
  Start();
  auto small = Feed("/ws");
  auto big = Feed("/ws");
  ASSERT_TRUE(small->readMessage(kWait));
  ASSERT_TRUE(big->readMessage(kWait));

  small->sendFrame(1, std::string(512, 'x'));
  big->sendFrame(1, std::string(513, 'x'));

  auto close = big->readMessage(kWait);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 8);
  EXPECT_EQ(close->payload, std::string("\x03\xF1", 2));  // 1009, no reason
  EXPECT_TRUE(big->closedWithin(kWait));

  SetFile("b");  // the 512-byte sender is still fed
  auto m = small->readMessage(kWait);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, "b");
}

TEST_F(FeedferryTest, HandshakeRefusals) {
  SetFile("x");
  Start();
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"no upgrade token", "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n" + key + "\r\n", 400, "Bad Request\n"},
      {"post", "POST /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nContent-Length: 0\r\n" + key + "\r\n", 405, "Method Not Allowed\n"},
      {"version", upgradeRequest("/ws").replace(upgradeRequest("/ws").find(": 13"), 4, ": 12"), 400, "Bad Request\n"},
      {"foreign origin", upgradeRequest("/ws", "Origin: http://evil.example\r\n"), 403, "Forbidden\n"},
      {"bad key", "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: c2hvcnQ=\r\n\r\n", 400, "Bad Request\n"},
      {"same origin, other case", upgradeRequest("/ws", "Origin: HTTP://127.0.0.1\r\n"), 101, ""},
  };
  for (const auto& c : cases) {
    Conn conn(port_);
    conn.send(c.request);
    auto r = conn.readResponse(c.status != 101);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (c.status == 101) continue;
    EXPECT_EQ(r->body, c.body) << c.name;
    EXPECT_EQ(r->headers["sec-websocket-version"], "13") << c.name;
    EXPECT_EQ(r->headers["x-content-type-options"], "nosniff") << c.name;
  }

  // Bytes after the upgrade request, before the answer: the connection is dropped and
  // the reason logged.
  Conn eager(port_);
  eager.send(upgradeRequest("/ws") + "early");
  EXPECT_TRUE(eager.closedWithin(kWait));
  EXPECT_EQ(eager.buffer(), "");
  // The line is written by the process's log writer, moments after the close.
  const std::string reason = "\"level\":\"info\",\"msg\":\"serveWs: client sent data before the handshake completed\"";
  auto until = Clock::now() + kWait;
  while (server_->stdoutText().find(reason) == std::string::npos && Clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(server_->stdoutText().find(reason), std::string::npos) << server_->stdoutText();
}

TEST_F(FeedferryTest, HeaderTimeLimitAppliesOnlyWhileARequestIsComing) {
  SetFile("x");
  Start();
  Conn idle(port_);
  idle.send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.readResponse());

  Conn slow(port_);
  slow.send("GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_FALSE(slow.closedWithin(2s));
  EXPECT_TRUE(slow.closedWithin(kWait));

  // The kept-alive connection idled past the limit and still serves.
  idle.send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = idle.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

// Viewers that vanish in the middle of a large message (reset, not closed) cost the
// server nothing: it neither dies of a broken pipe nor stops serving.
TEST_F(FeedferryTest, ViewersResettingMidMessageDoNotHurtTheServer) {
  SetFile(std::string(4 << 20, 'z'));
  Start();
  std::vector<std::unique_ptr<Conn>> viewers;
  for (int i = 0; i < 6; ++i) viewers.push_back(Feed("/ws"));
  auto limit = Clock::now() + 15s;  // generous: sanitizer builds on a busy machine are slow
  for (auto& v : viewers) {
    ASSERT_TRUE(v->fill(v->buffer().size() + 1, limit));  // the push has begun
    linger hard{1, 0};
    ::setsockopt(v->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    v.reset();
  }
  std::this_thread::sleep_for(300ms);
  Conn c(port_);
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto page = c.readResponse(true, kWait);  // a 4 MiB page: slow in sanitizer builds
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(::waitpid(server_->pid(), nullptr, WNOHANG), 0) << "feedferry ended";
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// A field of 64 KiB cannot be stored: it is refused with 431 and that connection closed,
// and nothing a request holds ends the process.
TEST_F(FeedferryTest, OversizedHeaderFieldsAre431AndTheServerGoesOn) {
  SetFile("still here");
  Start();
  const std::string big(64 * 1024, 'a');
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"long value", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", 431},
      {"long name", "GET / HTTP/1.1\r\nHost: x\r\n" + big + ": 1\r\n\r\n", 431},
      {"long value on the feed", "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nCookie: " + big + "\r\n\r\n", 431},
      {"just under the field limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big.substr(0, 65000) + "\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    Conn conn(port_);
    conn.send(c.request);
    auto r = conn.readResponse();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (c.status == 431) {
      EXPECT_TRUE(conn.closedWithin(kWait)) << c.name;
    }
  }
  Conn after(port_);
  after.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto page = after.readResponse();
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("still here"), std::string::npos);
  EXPECT_EQ(::waitpid(server_->pid(), nullptr, WNOHANG), 0) << "feedferry ended";
}

// Close codes of 5000 and above are not valid on the wire: answered with 1002 like the
// reserved ones; valid codes are echoed.
TEST_F(FeedferryTest, CloseCodesFrom5000AreProtocolErrors) {
  SetFile("x");
  Start();
  struct Case {
    unsigned sent, answered;
  } cases[] = {{1000, 1000}, {4999, 4999}, {3000, 3000}, {5000, 1002}, {65535, 1002}, {1005, 1002}, {999, 1002}};
  for (const auto& c : cases) {
    auto ws = Feed("/ws");
    ASSERT_TRUE(ws->readMessage(kWait)) << c.sent;
    ws->sendFrame(8, std::string{char(c.sent >> 8), char(c.sent & 0xFF)});
    auto close = ws->readMessage(kWait);
    ASSERT_TRUE(close) << c.sent;
    EXPECT_EQ(close->opcode, 8) << c.sent;
    ASSERT_GE(close->payload.size(), 2u) << c.sent;
    unsigned code = (unsigned(static_cast<unsigned char>(close->payload[0])) << 8) |
                    static_cast<unsigned char>(close->payload[1]);
    EXPECT_EQ(code, c.answered) << c.sent;
    EXPECT_TRUE(ws->closedWithin(kWait)) << c.sent;
  }
}

// A path that leads to something without end, or to a huge file, is a read error that says
// so, on the page and on the feed, and costs a bounded amount of memory.
TEST_F(FeedferryTest, EndlessOrHugeFilesAreReadErrors) {
  std::string huge = (dir_ / "huge.bin").string();
  {
    std::ofstream(huge) << "";
    std::filesystem::resize_file(huge, 1ull << 30);  // sparse
  }
  const std::string tooLarge = ": file is larger than 16777216 bytes";
  for (const std::string& target : {std::string("/dev/zero"), huge}) {
    SCOPED_TRACE(target);
    std::filesystem::remove(file_);
    std::filesystem::create_symlink(target, file_);
    server_.reset();
    port_ = 0;
    Start();
    std::vector<std::unique_ptr<Conn>> viewers;
    for (int i = 0; i < 4; ++i) viewers.push_back(Feed("/ws"));
    for (int i = 0; i < 4; ++i) {
      Conn c(port_);
      c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      auto page = c.readResponse();
      ASSERT_TRUE(page);
      EXPECT_NE(page->body.find("read " + file_ + tooLarge + "</pre>"), std::string::npos) << page->body.substr(0, 400);
      EXPECT_NE(page->body.find("/ws?lastMod=0\""), std::string::npos);
    }
    for (auto& v : viewers) {
      auto m = v->readMessage(kWait);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->payload, "read " + file_ + tooLarge);
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their allocators hold on to memory
    long rss = StatusKb(server_->pid(), "VmRSS").value_or(-1);
    EXPECT_GT(rss, 0);
    EXPECT_LT(rss, 100 * 1024) << "KB resident";
#endif
  }
}

// Peers that would take every descriptor: the server stops accepting while a few are still
// free (logged once, no busy loop), idle kept-alive connections are closed after 30 s, and
// the file is still read and pushed in the meantime.
TEST_F(FeedferryTest, DescriptorExhaustionNeitherStarvesViewersNorWedgesTheServer) {
  long long mod = SetFile("v1");
  Start(96);
  auto viewer = Feed("/ws?lastMod=" + hex(mod));

  // Kept-alive connections until one is no longer answered, then a few more behind it.
  std::vector<std::unique_ptr<Conn>> answered, waiting;
  for (int i = 0; i < 300 && waiting.size() < 6; ++i) {
    auto c = std::make_unique<Conn>(port_);
    c->send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    if (waiting.empty() && c->readResponse(true, 500ms)) answered.push_back(std::move(c));
    else waiting.push_back(std::move(c));
  }
  ASSERT_FALSE(answered.empty());
  ASSERT_FALSE(waiting.empty()) << "the descriptor limit was never reached";

  SetFile("v2");
  auto m = viewer->readMessage(kWait);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, "v2");

  double cpu0 = CpuSeconds(server_->pid());
  std::this_thread::sleep_for(2s);
  EXPECT_LT(CpuSeconds(server_->pid()) - cpu0, 1.0) << "seconds of CPU in 2 s while out of descriptors";
  EXPECT_EQ(count(server_->stdoutText(), "the most the descriptor limit allows; new ones wait"), 1u)
      << server_->stdoutText();

  // The idle ones go after 30 s, which lets the waiting ones in.
  EXPECT_FALSE(answered.front()->closedWithin(20s));
  EXPECT_TRUE(answered.front()->closedWithin(20s));
  for (auto& c : waiting) {
    auto r = c->readResponse(true, 30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }
  // Logged when accepting resumes, which may reach the output a moment after the answers.
  EXPECT_TRUE(WaitUntil([&] { return server_->stdoutText().find("accepting connections again") != std::string::npos; },
                        5s))
      << server_->stdoutText();
}

// The next message that differs from the one before: a change made in two steps (content,
// then the time) may be pushed once per step, which the feed allows, as a touch is a change.
std::optional<Frame> nextDistinct(Conn& ws, const std::string& previous) {
  auto end = Clock::now() + kWait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    auto m = ws.readMessage(std::max(left, 0ms));
    if (!m || m->payload != previous) return m;
  }
}

// However the file is changed, every viewer follows it: replaced by rename (how editors and
// log rotation write), truncated, deleted and created again.
TEST_F(FeedferryTest, FollowsRenameTruncateDeleteAndRecreate) {
  long long mod = SetFile("v1");
  Start();
  auto ws = Feed("/ws?lastMod=" + hex(mod));
  std::string tmp = (dir_ / ".feed.txt.swp").string();
  const std::string missing = "stat " + file_ + ": no such file or directory";
  struct Step {
    const char* name;
    std::function<void()> change;
    std::string want;
  } steps[] = {
      {"replaced by rename",
       [&] {
         std::ofstream(tmp, std::ios::binary) << "renamed in";
         timespec t[2] = {{mtimeSec_, 0}, {mtimeSec_, 0}};
         ++mtimeSec_;
         ::utimensat(AT_FDCWD, tmp.c_str(), t, 0);
         fs::rename(tmp, file_);
       },
       "renamed in"},
      {"written in place", [&] { SetFile("written"); }, "written"},
      {"truncated", [&] { ::truncate(file_.c_str(), 3); Touch(); }, "wri"},
      {"deleted", [&] { fs::remove(file_); }, missing},
      {"created again", [&] { SetFile("back again"); }, "back again"},
  };
  std::string previous = "v1";
  for (const auto& s : steps) {
    s.change();
    auto m = nextDistinct(*ws, previous);
    ASSERT_TRUE(m) << s.name;
    EXPECT_EQ(m->payload, s.want) << s.name;
    previous = m->payload;
  }
}

// The path is a symbolic link: changes to its target, and the link moved to another target
// in another directory (whose changes then count), all reach the viewer.
TEST_F(FeedferryTest, FollowsASymbolicLinkAndItsTarget) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  std::string targetA = (dir_ / "a" / "one.txt").string(), targetB = (dir_ / "b" / "two.txt").string();
  auto writeAt = [&](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    timespec t[2] = {{mtimeSec_, 0}, {mtimeSec_, 0}};
    ++mtimeSec_;
    ::utimensat(AT_FDCWD, path.c_str(), t, 0);
  };
  writeAt(targetA, "in a");
  fs::create_symlink(targetA, file_);
  Start();
  auto ws = Feed("/ws");
  auto first = ws->readMessage(kWait);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, "in a");

  writeAt(targetA, "a changed");
  auto m = nextDistinct(*ws, "in a");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, "a changed");

  writeAt(targetB, "in b");
  std::string link = (dir_ / ".link.tmp").string();
  fs::create_symlink(targetB, link);
  fs::rename(link, file_);  // the link now leads to b
  m = nextDistinct(*ws, "a changed");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, "in b");

  writeAt(targetB, "b changed");
  m = nextDistinct(*ws, "in b");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, "b changed");
}

}  // namespace
}  // namespace ferry::test
