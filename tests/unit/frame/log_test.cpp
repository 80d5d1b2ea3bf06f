#include "frame/log.hpp"
#include "frame/log_line.hpp"
#include "frame/log_outlet.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace ferry::test {
namespace {

// Captures what the shared logger writes, one test at a time.
class LogCapture {
 public:
  LogCapture() {
    EXPECT_EQ(::pipe(fds_), 0);
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    ::fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
    log::SetOutputFdForTest(fds_[1]);
  }
  ~LogCapture() {
    log::SetOutputFdForTest(STDOUT_FILENO);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::vector<std::string> Lines() {
    EXPECT_TRUE(log::Flush(std::chrono::seconds(10)));
    std::string all;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    std::vector<std::string> lines;
    std::size_t start = 0, nl;
    while ((nl = all.find('\n', start)) != std::string::npos) {
      lines.push_back(all.substr(start, nl - start));
      start = nl + 1;
    }
    EXPECT_EQ(start, all.size()) << "every entry ends in a line feed";
    return lines;
  }
  // The "msg" value of each line, still in its escaped JSON form.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      auto b = l.find("\"msg\":") + 6, e = l.find(",\"time\":");
      out.push_back(l.substr(b, e - b));
    }
    return out;
  }

 private:
  int fds_[2];
};

class Log : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { log::Setup("hidferry", true); }
};


TEST(LogEncoding, EscapesLikeHtmlSafeJson) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"> Version: 1.4.13", R"("\u003e Version: 1.4.13")"},
      {"a<b&c>", R"("a\u003cb\u0026c\u003e")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xab", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xab\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                          // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                  // overlong: each byte replaced
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},        // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::JsonString(c.in), c.out) << "input: " << c.in;
}

TEST(LogEncoding, LineLayoutAndTimeZones) {
  const std::time_t t = 1700000000;  // 2023-11-14T22:13:20Z
  struct Case {
    const char* tz;
    const char* time;
  } cases[] = {
      {"UTC0", "2023-11-14T22:13:20Z"},
      {"EST5", "2023-11-14T17:13:20-05:00"},
      {"IST-5:30", "2023-11-15T03:43:20+05:30"},
  };
  const char* saved = std::getenv("TZ");
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(log::EncodeEntry("hidferry", "info", "Version: 1.4.13\n", t),
              std::string(R"({"app":"hidferry","level":"info","msg":"Version: 1.4.13\n","time":")") + c.time + "\"}\n");
  }
  if (saved) ::setenv("TZ", saved, 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST_F(Log, FormattedAndLineForms) {
  LogCapture cap;
  log::Infof("Version: %s\n", "1.4.13");
  log::InfoLine("");
  log::InfoLine("a", "b");
  log::InfoLine("port", 21001);
  log::Warningf("w %d", 1);
  log::Errorf("e");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].rfind(R"({"app":"hidferry","level":"info","msg":"Version: 1.4.13\n","time":")", 0), 0u);
  EXPECT_NE(lines[1].find(R"("msg":"")"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("msg":"a b")"), std::string::npos);
  EXPECT_NE(lines[3].find(R"("msg":"port 21001")"), std::string::npos);
  EXPECT_NE(lines[4].find(R"("level":"warning")"), std::string::npos);
  EXPECT_NE(lines[5].find(R"("level":"error")"), std::string::npos);
}

TEST_F(Log, PlainLoggerPiecesBecomeInfoEntries) {
  LogCapture cap;
  log::Print(std::string(70000, 'x'));
  log::Print("crlf\r\n");
  log::Print("one\n\ntwo");
  log::Print("");
  log::Print(std::string(65536, 'y'));
  auto msgs = cap.Messages();
  ASSERT_EQ(msgs.size(), 9u);
  EXPECT_EQ(msgs[0].size(), 65536u + 2);
  EXPECT_EQ(msgs[1].size(), 4464u + 2);
  EXPECT_EQ(msgs[2], R"("crlf")");
  EXPECT_EQ(msgs[3], R"("one")");
  EXPECT_EQ(msgs[4], R"("")");
  EXPECT_EQ(msgs[5], R"("two")");
  EXPECT_EQ(msgs[6], R"("")");
  // A line of exactly one buffer is cut there, leaving an empty piece.
  EXPECT_EQ(msgs[7].size(), 65536u + 2);
  EXPECT_EQ(msgs[8], R"("")");
}

TEST_F(Log, ConcurrentWritersNeverInterleave) {
  LogCapture cap;
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < 8; ++w)
      writers.emplace_back([w] {
        for (int i = 0; i < 200; ++i) log::Infof("writer %d line %d %s", w, i, std::string(300, 'a' + w).c_str());
      });
  }
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.front(), '{');
    EXPECT_EQ(l.back(), '}');
  }
}

TEST_F(Log, FatalWritesInfoEntryAndExitsOne) {
  EXPECT_EXIT(log::Fatal("filename not specified"), ::testing::ExitedWithCode(1), "");
  // The message itself, checked through a pipe in a child of our own.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    log::SetOutputFdForTest(fds[1]);
    log::Fatal("filename not specified");
  }
  ::close(fds[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  char buf[512];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ASSERT_GT(n, 0);
  std::string line(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(line.rfind(R"({"app":"hidferry","level":"info","msg":"filename not specified","time":")", 0), 0u) << line;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

TEST_F(Log, WriteFailureIsReportedOnStderrAndLoggingGoesOn) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody reads: every write fails with EPIPE
  log::SetOutputFdForTest(fds[1]);
  ::testing::internal::CaptureStderr();
  log::Info("lost");
  log::Flush(std::chrono::seconds(10));
  std::string err = ::testing::internal::GetCapturedStderr();
  log::SetOutputFdForTest(STDOUT_FILENO);
  ::close(fds[1]);
  EXPECT_EQ(err.rfind("Failed to write to log, ", 0), 0u) << err;
  LogCapture cap;
  log::Info("after");
  EXPECT_EQ(cap.Messages(), std::vector<std::string>{R"("after")"});
}

// A stream whose reader stops: writers never wait for it, what does not fit is dropped
// and counted, and the count is written once the reader is back, in the place of the
// lines it stands for.
TEST(Outlet, StalledReaderCostsCountedLinesNeverTheWriter) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  auto* outlet = new log::Outlet(fds[1], 8 * 1024, [](std::uint64_t n) { return "dropped " + std::to_string(n) + "\n"; });
  constexpr int kLines = 5000;
  std::atomic<bool> allHandedOver{false};
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) outlet->Write("line " + std::to_string(i) + "\n");
    allHandedOver = true;
  });
  // Without the outlet the writer would block for good on the full pipe.
  for (int i = 0; i < 1000 && !allHandedOver; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(allHandedOver);
  EXPECT_FALSE(outlet->Flush(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));

  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  writer.join();
  EXPECT_TRUE(outlet->Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  outlet->Write("after\n");
  EXPECT_TRUE(outlet->Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  ::close(fds[1]);  // the outlet's thread stays parked on its (now empty) buffer
  reader.join();
  ::close(fds[0]);

  std::vector<std::string> lines;
  std::size_t start = 0, nl;
  while ((nl = got.find('\n', start)) != std::string::npos) {
    lines.push_back(got.substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "after");
  int written = 0, next = 0, notices = 0;
  long long dropped = 0;
  for (const auto& l : lines) {
    if (l.rfind("dropped ", 0) == 0) {
      ++notices;
      long long n = std::stoll(l.substr(8));
      dropped += n;
      next += static_cast<int>(n);
    } else if (l.rfind("line ", 0) == 0) {
      // In order, with exactly the counted number missing before each notice's place.
      EXPECT_EQ(std::stoi(l.substr(5)), next) << l;
      next = std::stoi(l.substr(5)) + 1;
      ++written;
    }
  }
  EXPECT_EQ(notices, 1);
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(written + dropped, kLines);
}

}  // namespace
}  // namespace ferry::test
