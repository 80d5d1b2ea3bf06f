#include "frame/flags.hpp"

#include <gtest/gtest.h>

namespace ferry::test {
namespace {

using R = FlagSet::Result;

struct Parsed {
  R result;
  std::string watchdog;
  bool debug;
  std::vector<std::string> rest;
  std::string message;
};
Parsed parse(std::vector<std::string> args) {
  std::string watchdog;
  bool debug = false;
  FlagSet f("/usr/bin/hidferry");
  f.String("watchdog", &watchdog, "", "Watchdog address");
  f.Bool("debug", &debug, false, "Enable the debug table mode for tasks");
  R r = f.Parse(args);
  return {r, watchdog, debug, f.Args(), f.Message()};
}

TEST(Flags, Forms) {
  struct Case {
    std::vector<std::string> args;
    R result;
    std::string watchdog;
    bool debug;
    std::vector<std::string> rest;
    std::string message;
  } cases[] = {
      {{}, R::Ok, "", false, {}, ""},
      {{"-watchdog", "http://a"}, R::Ok, "http://a", false, {}, ""},
      {{"--watchdog=http://a"}, R::Ok, "http://a", false, {}, ""},
      {{"-watchdog", "-debug"}, R::Ok, "-debug", false, {}, ""},
      {{"-watchdog="}, R::Ok, "", false, {}, ""},
      {{"-debug"}, R::Ok, "", true, {}, ""},
      {{"--debug=false"}, R::Ok, "", false, {}, ""},
      {{"-debug=T", "child"}, R::Ok, "", true, {"child"}, ""},
      {{"child", "-debug"}, R::Ok, "", false, {"child", "-debug"}, ""},
      {{"-debug", "--", "-watchdog", "x"}, R::Ok, "", true, {"-watchdog", "x"}, ""},
      {{"-", "-debug"}, R::Ok, "", false, {"-", "-debug"}, ""},
      {{"-h"}, R::Help, "", false, {}, ""},
      {{"--help"}, R::Help, "", false, {}, ""},
      {{"-x"}, R::Error, "", false, {}, "flag provided but not defined: -x"},
      {{"-?"}, R::Error, "", false, {}, "flag provided but not defined: -?"},
      {{"-debug=maybe"}, R::Error, "", false, {}, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"-watchdog"}, R::Error, "", false, {}, "flag needs an argument: -watchdog"},
      {{"---debug"}, R::Error, "", false, {}, "bad flag syntax: ---debug"},
      {{"-=x"}, R::Error, "", false, {}, "bad flag syntax: -=x"},
      {{"-watchdog", std::string("\xff\x00z", 3)}, R::Ok, std::string("\xff\x00z", 3), false, {}, ""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    Parsed p = parse(c.args);
    EXPECT_EQ(p.result, c.result) << shown;
    if (p.result == R::Ok) {
      EXPECT_EQ(p.watchdog, c.watchdog) << shown;
      EXPECT_EQ(p.debug, c.debug) << shown;
      EXPECT_EQ(p.rest, c.rest) << shown;
    }
    EXPECT_EQ(p.message, c.message) << shown;
  }
}

TEST(Flags, UsageListsFlagsInNameOrderWithDefaults) {
  std::string addr, watchdog;
  bool debug;
  FlagSet f("./feedferry");
  f.String("addr", &addr, ":8080", "http service address");
  f.Bool("debug", &debug, false, "Enable the debug table mode for tasks");
  f.String("watchdog", &watchdog, "", "Watchdog address");
  EXPECT_EQ(f.Usage(),
            "Usage of ./feedferry:\n"
            "  -addr string\n    \thttp service address (default \":8080\")\n"
            "  -debug\n    \tEnable the debug table mode for tasks\n"
            "  -watchdog string\n    \tWatchdog address\n");
  EXPECT_EQ(addr, ":8080");
}

}  // namespace
}  // namespace ferry::test
