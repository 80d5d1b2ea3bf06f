// The shipped programs with socket faults injected into every TCP call they make
// (EINTR, EAGAIN on time-outs, short reads and writes, resets, broken pipes, refused
// dials, EMFILE on accept). Whatever is injected: no crash, no hang, every reset report
// sent, every client and viewer eventually served with current data, every discovery
// frame intact. FAULTSOCK_SEED in the test's environment replays another schedule.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "harness.hpp"
#include "relay_harness.hpp"

namespace ferry::test {
namespace {

namespace fs = std::filesystem;
using fakehid::CallKind;
using fakehid::IsWrite;

std::string seed() {
  const char* s = std::getenv("FAULTSOCK_SEED");
  return s && *s ? s : "1";
}

// The injector's settings for one program; its counts land in dir.
std::map<std::string, std::string> faultEnv(const std::string& program, const fs::path& dir, int fatalRate) {
  return {{"LD_PRELOAD", FAULTSOCK_LIBRARY},
          {"FAULTSOCK_PROGRAM", program},
          {"FAULTSOCK_SEED", seed()},
          {"FAULTSOCK_RATE", "250"},
          {"FAULTSOCK_FATAL_RATE", std::to_string(fatalRate)},
          {"FAULTSOCK_EMFILE_RATE", "150"},
          // Start-up requests to the watchdog are final when they fail, by design.
          {"FAULTSOCK_DELAY_MS", "3000"},
          {"FAULTSOCK_REPORT", dir.string()}};
}

// Sum of every injected fault of each kind over the reports in dir.
std::map<std::string, long> injected(const fs::path& dir) {
  std::map<std::string, long> sum;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("faultsock.", 0) != 0 || e.path().extension() == ".tmp") continue;
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line))
      if (auto eq = line.find('='); eq != std::string::npos) sum[line.substr(0, eq)] += std::stol(line.substr(eq + 1));
  }
  return sum;
}

std::string describe(const std::map<std::string, long>& m) {
  std::ostringstream s;
  for (const auto& [k, v] : m) s << k << "=" << v << " ";
  return s.str();
}

fs::path tempDir(const std::string& tag) {
  fs::path d = fs::temp_directory_path() / ("faults-" + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
  return b;
}

class FaultsRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<NetnsScope>();
    if (!ns_->ok()) GTEST_SKIP() << ns_->error();
    hid_ = std::make_unique<fakehid::FakeHid>();
    standin_ = std::make_unique<SuiteStandin>();
    dir_ = tempDir("relay");
  }
  void TearDown() override {
    child_.reset();
    standin_.reset();
    hid_.reset();
    ns_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::unique_ptr<NetnsScope> ns_;
  std::unique_ptr<fakehid::FakeHid> hid_;
  std::unique_ptr<SuiteStandin> standin_;
  std::unique_ptr<RelayChild> child_;
  fs::path dir_;
};

// One client session: an output report reaches the device and an input report reaches
// the client. False when an injected fault ended the session first.
bool serveOnce(fakehid::FakeHid& hid, const std::string& path, int port, int round) {
  std::optional<Client> c = Client::ConnectWithin(port, 20s, 20ms);
  if (!c) return false;
  std::size_t from = hid.Calls().size();
  Bytes out = pattern(200 + round, static_cast<std::uint8_t>(round));
  c->Send(Frame(1, out));
  auto writes = hid.WaitForCalls(IsWrite(path), 1, 3s, from);
  if (writes.empty() || writes[0].data != out) return false;
  Bytes in = pattern(64, static_cast<std::uint8_t>(round * 3));
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (hid.PushInput(path, in) < 1) return false;
    auto got = c->ReadPacket(2s);
    if (got) return *got == Frame(1, in);
  }
  return false;
}

TEST_F(FaultsRelay, EveryClientServedEverySessionResetEveryFrameIntact) {
  const auto spec = fakehid::PanelSpec("FAULTS1", 0x0080);
  hid_->Plug(spec);
  int port = FreePort();
  child_ = std::make_unique<RelayChild>(*hid_, *standin_, spec.path, port, "log", faultEnv("hidferry", dir_, 40));
  ASSERT_TRUE(WaitListening(port, 15s)) << child_->Log();

  constexpr int kClients = 10;
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    bool served = false;
    for (int attempt = 0; attempt < 5 && !served; ++attempt) served = serveOnce(*hid_, spec.path, port, i);
    ASSERT_TRUE(served) << "client " << i << " never served\n" << child_->Log();
    ASSERT_TRUE(child_->process().Running()) << child_->process().Stderr();
  }
  ASSERT_TRUE(WaitListening(port, 10s)) << child_->Log();
  ASSERT_TRUE(hid_->WaitForOpenHandles(spec.path, 0, 5s));

  // No lost reset: every time the device was opened for a client, the reset report went
  // out before it was closed again. The first opening is the child's start-up look-up of
  // the device's identity, before any client.
  int open = 0, sessions = 0, resets = 0, resetsInSession = 0;
  std::string trail;  // the calls of the session, for a failure message
  for (const auto& call : hid_->Calls()) {
    if (call.path != spec.path) continue;
    trail += std::string(fakehid::Name(call.kind)) + (call.failed ? "(failed) " : " ");
    if (call.failed) continue;
    if (call.kind == CallKind::Open) {
      if (open++ == 0) ++sessions, resetsInSession = 0, trail = "Open ";
    } else if (call.kind == CallKind::SendFeature && call.data.size() >= 2 && call.data[0] == 0x03 && call.data[1] == 0x02) {
      ++resets, ++resetsInSession;
    } else if (call.kind == CallKind::Close && --open == 0) {
      EXPECT_EQ(resetsInSession, sessions == 1 ? 0 : 1) << "session " << sessions << ": " << trail;
    }
  }
  --sessions;
  EXPECT_GE(sessions, kClients);
  EXPECT_EQ(resets, sessions);

  // Discovery: each frame the service got is a whole document, and announcements keep
  // arriving after the last client (through any reconnects the faults caused).
  std::size_t before = standin_->Frames().size();
  EXPECT_GE(standin_->WaitForFrames(before + 1, 25s).size(), before + 1) << "no announcement after the last client";
  for (const auto& f : standin_->Frames()) EXPECT_FALSE(f["doc"].is_null()) << f.dump();

  // Still answers SIGINT at once.
  child_->process().Signal(SIGINT);
  EXPECT_EQ(child_->process().Wait(10s), 0) << child_->process().Stderr();
  auto counts = injected(dir_);
  EXPECT_GT(counts["eintr"] + counts["short"], 0) << describe(counts);
  std::cout << "[ faults ] relay, seed " << seed() << ": " << sessions << " sessions, " << standin_->Connections()
            << " discovery connections; injected " << describe(counts) << "\n";
}

class FaultsFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tempDir("feed");
    file_ = (dir_ / "feed.txt").string();
    standin_ = std::make_unique<SuiteStandin>();
    ::setenv("WATCHDOG_ADDRESS", standin_->WatchdogAddress().c_str(), 1);
  }
  void TearDown() override {
    server_.reset();
    standin_.reset();
    fs::remove_all(dir_);
  }

  void start() {
    for (const auto& [k, v] : faultEnv("feedferry", dir_, 5)) ::setenv(k.c_str(), v.c_str(), 1);
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      int port = feedtest::FreePort();
      server_ = std::make_unique<feedtest::Feedferry>(
          std::vector<std::string>{"-addr", "127.0.0.1:" + std::to_string(port), file_}, dir_);
      for (auto end = feedtest::Clock::now() + 10s; feedtest::Clock::now() < end;) {
        if (int fd = feedtest::DialLoopback(port); fd >= 0) {
          ::close(fd);
          port_ = port;
          break;
        }
        if (::waitpid(server_->pid(), nullptr, WNOHANG) != 0) break;
        std::this_thread::sleep_for(20ms);
      }
    }
    for (const auto& [k, v] : faultEnv("feedferry", dir_, 5))
      if (k != "FAULTSOCK_SEED") ::unsetenv(k.c_str());
    ASSERT_NE(port_, 0) << "feedferry did not start";
    std::this_thread::sleep_for(3s);  // until the injector starts
  }

  void setFile(const std::string& text) {
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << text;
    timespec t[2] = {{mtime_, 0}, {mtime_, 0}};
    ++mtime_;
    ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), t, 0), 0);
  }

  // A page load, retried until it arrives whole.
  bool getPage(const std::string& mustHold) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      try {
        feedtest::Conn c(port_);
        c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        auto r = c.readResponse(true, 5s);
        if (r && r->status == 200 && r->body.find(mustHold) != std::string::npos) return true;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  struct Viewer {
    std::unique_ptr<feedtest::Conn> conn;
    std::string last;
    int reconnects = 0;
  };

  // Opens (or reopens) a viewer's feed; false when the upgrade did not complete.
  bool open(Viewer& v) {
    try {
      v.conn = std::make_unique<feedtest::Conn>(port_);
      v.conn->send(feedtest::upgradeRequest("/ws"));
      auto r = v.conn->readResponse(false, 5s);
      if (r && r->status == 101) return true;
    } catch (const std::exception&) {
    }
    v.conn.reset();
    return false;
  }

  fs::path dir_;
  std::string file_;
  std::unique_ptr<SuiteStandin> standin_;
  std::unique_ptr<feedtest::Feedferry> server_;
  int port_ = 0;
  long mtime_ = 1'800'000'000;
};

TEST_F(FaultsFeed, EveryPageServedEveryViewerCurrent) {
  setFile("version 0");
  ASSERT_NO_FATAL_FAILURE(start());

  constexpr int kPages = 30, kViewers = 20, kVersions = 4;
  for (int i = 0; i < kPages; ++i) ASSERT_TRUE(getPage("version 0")) << "page load " << i << " never served";

  std::vector<Viewer> viewers(kViewers);
  for (auto& v : viewers) {
    bool opened = false;
    for (int attempt = 0; attempt < 10 && !opened; ++attempt) opened = open(v);
    ASSERT_TRUE(opened);
  }
  for (int version = 1; version <= kVersions; ++version) {
    setFile("version " + std::to_string(version));
    std::this_thread::sleep_for(300ms);
  }
  const std::string latest = "version " + std::to_string(kVersions);

  // Every viewer ends up with the last version: one that loses its connection comes back,
  // as the page does, and is brought up to date.
  auto end = feedtest::Clock::now() + 40s;
  for (auto& v : viewers) {
    while (v.last != latest && feedtest::Clock::now() < end) {
      if (!v.conn && !open(v)) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      auto m = v.conn->readMessage(3s);
      if (m && m->opcode == 1) {
        v.last = m->payload;
      } else {
        v.conn.reset();
        ++v.reconnects;
      }
    }
  }
  int reconnects = 0;
  for (std::size_t i = 0; i < viewers.size(); ++i) {
    EXPECT_EQ(viewers[i].last, latest) << "viewer " << i;
    reconnects += viewers[i].reconnects;
  }
  EXPECT_TRUE(getPage(latest));
  ASSERT_EQ(::waitpid(server_->pid(), nullptr, WNOHANG), 0) << "feedferry ended";
  server_->stop();

  auto counts = injected(dir_);
  EXPECT_GT(counts["eintr"] + counts["short"], 0) << describe(counts);
  EXPECT_GT(counts["emfile"], 0) << describe(counts);
  std::cout << "[ faults ] feedferry, seed " << seed() << ": " << kPages << " pages, " << kViewers << " viewers ("
            << reconnects << " reconnects); injected " << describe(counts) << "\n";
}

}  // namespace
}  // namespace ferry::test
