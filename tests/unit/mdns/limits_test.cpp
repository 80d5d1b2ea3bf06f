// The pieces that bound what the responder sends and what it calls itself: the send log
// behind its rate limits, and instance names within one DNS label.
#include <gtest/gtest.h>

#include "mdns/dns.hpp"
#include "mdns/instance_name.hpp"
#include "mdns/send_log.hpp"

namespace ferry::test {
namespace {

using namespace ferry::mdns;

using namespace std::chrono_literals;

TEST(SendLog, GapsPerKeyExpiryAndCapacity) {
  SendLog log(1s, 3);
  const SendLog::Clock::time_point t0{};
  log.Note("a", t0);
  EXPECT_TRUE(log.Recent("a", t0 + 999ms, 1s));
  EXPECT_FALSE(log.Recent("a", t0 + 1s, 1s));
  EXPECT_FALSE(log.Recent("a", t0 + 250ms, 250ms)) << "a shorter gap runs out sooner";
  EXPECT_FALSE(log.Recent("b", t0, 1s));

  // Noted again: the later time counts, and the earlier entry's expiry does not drop it.
  log.Note("a", t0 + 600ms);
  ASSERT_TRUE(log.HasRoom(t0 + 1100ms));
  EXPECT_TRUE(log.Recent("a", t0 + 1100ms, 1s));

  // Full of live entries: no room until the oldest expire.
  log.Note("b", t0 + 700ms);
  log.Note("c", t0 + 800ms);
  EXPECT_FALSE(log.HasRoom(t0 + 1500ms));
  EXPECT_TRUE(log.HasRoom(t0 + 1600ms));
  EXPECT_EQ(log.Size(), 2u);
}

TEST(InstanceName, CutsOnlyBetweenUtf8Characters) {
  const std::string e = "\xC3\xA9";              // é, 2 bytes
  const std::string euro = "\xE2\x82\xAC";       // €, 3 bytes
  const std::string clef = "\xF0\x9D\x84\x9E";   // 𝄞, 4 bytes
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"ABCDEF", 6, "ABCDEF"},
      {"ABCDEF", 4, "ABCD"},
      {"AB" + e + "C", 3, "AB"},
      {"AB" + e + "C", 4, "AB" + e},
      {"A" + euro, 2, "A"},
      {"A" + euro, 3, "A"},
      {"A" + clef, 4, "A"},
      {"A" + clef + "B", 5, "A" + clef},
      {e, 1, ""},
      // Not UTF-8: stray continuation bytes and truncated sequences cut anywhere.
      {"A\x80\x80\x80\x80\x80", 4, "A\x80\x80\x80"},
      {"AB\x80" "C", 3, "AB\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8Prefix(c.text, c.max), c.expected) << c.text << " " << c.max;
}

TEST(InstanceName, NumberedNamesFitOneLabel) {
  EXPECT_EQ(NumberedInstanceName("A1B2C3", 1), "A1B2C3");
  EXPECT_EQ(NumberedInstanceName("A1B2C3", 2), "A1B2C3 (2)");
  EXPECT_EQ(NumberedInstanceName("A1B2C3", 12), "A1B2C3 (12)");
  const std::string full(63, 'S');
  EXPECT_EQ(NumberedInstanceName(full, 1), full);
  EXPECT_EQ(NumberedInstanceName(full, 2), std::string(59, 'S') + " (2)");
  // A character that would straddle the cut goes whole.
  const std::string wide = std::string(57, 'S') + "\xE2\x82\xAC" + "SSS";  // 63 bytes
  EXPECT_EQ(NumberedInstanceName(wide, 10), std::string(57, 'S') + " (10)");
  for (unsigned n : {2u, 99u, 1000u}) EXPECT_LE(NumberedInstanceName(full, n).size(), kMaxLabel);
}

}  // namespace
}  // namespace ferry::test
