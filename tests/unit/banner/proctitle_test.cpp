#include "frame/proctitle.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/files.hpp"
#include "probe.hpp"

namespace ferry::test {
namespace {

// The title as listings show it: /proc/PID/cmdline up to its first NUL.
std::string shownTitle(pid_t pid) {
  std::string cmdline = test::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  return cmdline.substr(0, cmdline.find('\0'));
}

std::string psArgs(pid_t pid) {
  std::string cmd = "ps -o args= -p " + std::to_string(pid);
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Bytes the command line and environment occupied at start: the room a title can use.
long startRoom(pid_t pid) {
  std::string stat = test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> field{"", "pid", "comm"};  // index = field number
  for (std::string f; rest >> f;) field.push_back(f);
  if (field.size() <= 51) return -1;
  return static_cast<long>(std::stoull(field[51]) - std::stoull(field[48]));  // env_end - arg_start
}

TEST(ProcTitle, ReplacesTheCommandLineAndKeepsTheEnvironment) {
  struct Case {
    std::string title;
  };
  const std::string longTitle(300, 'x');
  const Case cases[] = {{"panelry-hidferry"}, {"hidferry - Corvane Panelry"}, {"50% done %s %n"}, {longTitle}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title.substr(0, 40));
    auto probe = test::Probe::Start({"title", c.title}, {{"FERRY_PROBE_VAR", "still here"}}, false);
    ASSERT_GT(probe.pid, 0);
    std::string out = probe.ReadThrough("child=");
    EXPECT_EQ(out, "ok\nenv=still here\nchild=still here\n");

    std::string shown = shownTitle(probe.pid);
    long room = startRoom(probe.pid);
    ASSERT_GT(room, 0);
    std::size_t expected = std::min<std::size_t>({c.title.size(), 255, static_cast<std::size_t>(room - 1)});
    EXPECT_EQ(shown, c.title.substr(0, expected));
    // The whole of cmdline is the title: no trace of the original arguments.
    EXPECT_EQ(test::ReadFile("/proc/" + std::to_string(probe.pid) + "/cmdline"), shown + '\0');
    EXPECT_EQ(psArgs(probe.pid), shown);
    probe.CloseInput();
    EXPECT_EQ(probe.Wait(), 0);
  }
}

}  // namespace
}  // namespace ferry::test
