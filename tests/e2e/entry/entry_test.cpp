// The real hidferry binary: command line, watchdog rule, role choice, child environment
// checks, shutdown on signals, and the layout of its log lines.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "standin.hpp"
#include "subprocess.hpp"
#include "frame/version.hpp"

using namespace std::chrono_literals;
using ferry::test::RunProcess;
using ferry::test::Subprocess;

namespace {

const std::string kHidferry = FERRY_BIN_DIR "/hidferry";

// The suite stand-in on loopback, so that start-up gets past the discovery connection.
class Suite {
 public:
  const std::string& Address() const { return standin_.WatchdogAddress(); }

 private:
  ferry::test::SuiteStandin standin_;
};

Subprocess::Options hidferry(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  Subprocess::Options o;
  o.argv = {kHidferry};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = std::move(env);
  o.unsetEnv = {"WATCHDOG_ADDRESS", "DEVICE_PATH", "PORT", "DEBUG_MODE", "LD_PRELOAD"};
  return o;
}

const std::regex kLogLine(
    R"re(\{"app":"hidferry","level":"(info|warning|error)","msg":"([^"\\]|\\.)*","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)"\})re");

void expectJsonLines(const std::string& out) {
  std::size_t start = 0, nl;
  while ((nl = out.find('\n', start)) != std::string::npos) {
    std::string line = out.substr(start, nl - start);
    EXPECT_TRUE(std::regex_match(line, kLogLine)) << line;
    start = nl + 1;
  }
}

}  // namespace

TEST(Entry, WithoutWatchdogAddressExitsOneWithPlainMessage) {
  auto r = RunProcess(hidferry({}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Watchdog address unknown, use --watchdog parameter to define watchdog url\n)")))
      << r.err;
  // An empty flag counts as not given.
  EXPECT_EQ(RunProcess(hidferry({"-watchdog="})).status, 1);
}

TEST(Entry, HelpAndBadFlags) {
  for (const char* help : {"-h", "-help", "--help"}) {
    auto r = RunProcess(hidferry({help}));
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_EQ(r.err.rfind("Usage of " + kHidferry + ":\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("  -watchdog string\n    \tWatchdog address\n"), std::string::npos);
    EXPECT_NE(r.err.find("  -debug\n"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-?"}, "flag provided but not defined: -?"},
      {{"-debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"-watchdog"}, "flag needs an argument: -watchdog"},
  };
  for (const auto& c : cases) {
    auto r = RunProcess(hidferry(c.args, {{"WATCHDOG_ADDRESS", "http://127.0.0.1:1"}}));
    EXPECT_EQ(r.status, 2) << c.firstLine;
    EXPECT_EQ(r.err.rfind(c.firstLine + "\nUsage of ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(Entry, ChildEnvironmentChecks) {
  Suite suite;
  ASSERT_FALSE(suite.Address().empty()) << "suite stand-in did not start";
  const std::string max = "9223372036854775807", min = "-9223372036854775808";
  struct Case {
    std::map<std::string, std::string> env;
    std::string msg;
  } cases[] = {
      {{}, "no device path provided"},
      {{{"DEVICE_PATH", ""}, {"PORT", "21001"}}, "no device path provided"},
      {{{"DEVICE_PATH", "/dev/null-hid"}}, "no port provided"},
      {{{"DEVICE_PATH", "/dev/null-hid"}, {"PORT", "21001x"}},
       R"(invalid port value: 0 strconv.ParseInt: parsing \"21001x\": invalid syntax)"},
      {{{"DEVICE_PATH", "/dev/null-hid"}, {"PORT", " 21001"}},
       R"(invalid port value: 0 strconv.ParseInt: parsing \" 21001\": invalid syntax)"},
      {{{"DEVICE_PATH", "/dev/null-hid"}, {"PORT", "1234567890123456789012345"}},
       R"(invalid port value: )" + max + R"( strconv.ParseInt: parsing \"1234567890123456789012345\": value out of range)"},
      {{{"DEVICE_PATH", "/dev/null-hid"}, {"PORT", "-9223372036854775809"}},
       R"(invalid port value: )" + min + R"( strconv.ParseInt: parsing \"-9223372036854775809\": value out of range)"},
  };
  for (auto& c : cases) {
    c.env["WATCHDOG_ADDRESS"] = suite.Address();
    auto r = RunProcess(hidferry({"child"}, c.env));
    EXPECT_EQ(r.status, 1) << c.msg;
    EXPECT_NE(r.out.find("\"msg\":\"" + c.msg + "\""), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Child process started\n"), std::string::npos);
    expectJsonLines(r.out);
  }
}

TEST(Entry, RoleChoiceAndSignals) {
  Suite suite;
  ASSERT_FALSE(suite.Address().empty()) << "suite stand-in did not start";
  // "+21001" is a valid port; the child then waits for its signal even though the device
  // cannot be opened.
  {
    Subprocess child(hidferry({"child", "-debug"}, {{"WATCHDOG_ADDRESS", suite.Address()},
                                                    {"DEVICE_PATH", "/nonexistent/hid"},
                                                    {"PORT", "+21001"}}));
    ASSERT_TRUE(child.WaitForStdout("Child process started", 10s)) << child.Stdout();
    EXPECT_FALSE(child.Wait(300ms)) << "a child lives until it is signalled";
    ASSERT_TRUE(child.WaitCatches(SIGTERM, 10s));
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(5s), 0);
    EXPECT_NE(child.Stdout().find("\"msg\":\"Child process terminated\""), std::string::npos);
    expectJsonLines(child.Stdout());
  }
  // Supervisor: "Child" and "-debug child" are not the child role. Both signals end it
  // after the fixed two-second wait with status 0; a second signal changes nothing.
  struct Case {
    std::vector<std::string> args;
    int sig;
  } cases[] = {{{"Child"}, SIGINT}, {{"-watchdog", suite.Address(), "child"}, SIGTERM}};
  for (const auto& c : cases) {
    Subprocess sup(hidferry(c.args, {{"WATCHDOG_ADDRESS", c.args.size() > 1 ? "http://127.0.0.1:1" : suite.Address()},
                                     {"DEBUG_MODE", "x"}, {"VXS", "true"}}));
    ASSERT_TRUE(sup.WaitForStdout(std::string(R"("msg":"\u003e Version: )") + ferry::kVersion + "\"", 10s)) << sup.Stdout() << sup.Stderr();
    ASSERT_TRUE(sup.WaitCatches(c.sig, 10s));
    auto start = std::chrono::steady_clock::now();
    sup.Signal(c.sig);
    std::this_thread::sleep_for(300ms);
    sup.Signal(c.sig);
    auto st = sup.Wait(10s);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(st, 0);
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 6s);
    std::string out = sup.Stdout();
    EXPECT_EQ(out.rfind(R"({"app":"hidferry","level":"info","msg":"hidferry - Corvane Panelry\n","time":")", 0), 0u) << out;
    EXPECT_NE(out.find(std::string(R"("msg":"Version: )") + ferry::kVersion + R"(\n")"), std::string::npos);
    EXPECT_NE(out.find(R"("msg":"\u003e Corvane Panelry - Hidferry")"), std::string::npos);
    const std::string received = c.sig == SIGINT ? "interrupt" : "terminated";
    EXPECT_NE(out.find("] Received '" + received + "' signal, shutting down\\n\""), std::string::npos) << out;
    expectJsonLines(out);
  }
}

TEST(Entry, OddArgumentListsNeverCrash) {
  const std::vector<std::vector<std::string>> lists = {
      {""}, {"", "child"}, {"--"}, {"-"}, {std::string(100000, 'a')},
      {"-watchdog", std::string(100000, 'w')}, {"\xff\xfe\xfd"}, {"-\xff"}, {"--=", "x"},
  };
  for (const auto& args : lists) {
    auto r = RunProcess(hidferry(args, {{"WATCHDOG_ADDRESS", "http://127.0.0.1:1"}}), 5s);
    // Exit statuses of the program itself (flags, log-fatal) or still running; never a signal.
    EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 2 || r.status == 128 + SIGKILL) << r.status;
  }
}
