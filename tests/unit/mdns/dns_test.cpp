#include "mdns/dns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferry::test {
namespace {

using namespace ferry::mdns;

using Bytes = std::vector<std::uint8_t>;

Bytes header(std::uint16_t qd, std::uint16_t an = 0, std::uint16_t ns = 0, std::uint16_t ar = 0) {
  return {0, 0, 0, 0, 0, static_cast<std::uint8_t>(qd), 0, static_cast<std::uint8_t>(an),
          0, static_cast<std::uint8_t>(ns), 0, static_cast<std::uint8_t>(ar)};
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Message sample() {
  Message m;
  m.id = 0x1234;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.questions.push_back({{"_pnud", "_tcp", "local"}, kTypePTR, kClassIN, true});
  Record ptr;
  ptr.name = {"_pnud", "_tcp", "local"};
  ptr.type = kTypePTR;
  ptr.ttl = 3200;
  ptr.target = {"A1.B2 C3", "_pnud", "_tcp", "local"};  // a dot inside a label stays one label
  Record srv;
  srv.name = ptr.target;
  srv.type = kTypeSRV;
  srv.cacheFlush = true;
  srv.ttl = 3200;
  srv.port = 21001;
  srv.target = {"box", "local"};
  Record txt = srv;
  txt.type = kTypeTXT;
  txt.txt = {"pid=132", "vid=4057", "", "proto=2"};
  Record a;
  a.name = {"BOX", "local"};
  a.type = kTypeA;
  a.address = {10, 77, 0, 1};
  Record aaaa = a;
  aaaa.type = kTypeAAAA;
  aaaa.address = {0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  Record other;
  other.name = {"box", "local"};
  other.type = 47;
  other.raw = {1, 2, 3};
  m.answers = {ptr, srv, txt};
  m.authorities = {other};
  m.additionals = {a, aaaa};
  return m;
}

TEST(DnsMessage, RoundTripsEveryRecordKindWithCompression) {
  const Message m = sample();
  const Bytes wire = SerializeMessage(m);
  auto back = ParseMessage(wire);
  ASSERT_TRUE(back) << back.error();
  const Message& p = back.value();
  EXPECT_EQ(p.id, 0x1234);
  EXPECT_EQ(p.flags, m.flags);
  ASSERT_EQ(p.questions.size(), 1u);
  EXPECT_TRUE(p.questions[0].unicastResponse);
  EXPECT_EQ(p.questions[0].klass, kClassIN);
  ASSERT_EQ(p.answers.size(), 3u);
  ASSERT_EQ(p.authorities.size(), 1u);
  ASSERT_EQ(p.additionals.size(), 2u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(SameRecord(p.answers[i], m.answers[i])) << i;
  EXPECT_TRUE(SameRecord(p.authorities[0], m.authorities[0]));
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(SameRecord(p.additionals[i], m.additionals[i])) << i;
  EXPECT_EQ(p.answers[0].target, m.answers[0].target);  // labels kept byte for byte
  EXPECT_EQ(p.answers[2].txt, m.answers[2].txt);        // order and the empty item kept
  EXPECT_TRUE(p.answers[1].cacheFlush);
  EXPECT_FALSE(p.answers[0].cacheFlush);
  EXPECT_EQ(p.answers[1].port, 21001);
  EXPECT_EQ(p.answers[0].ttl, 3200u);

  // "_pnud._tcp.local" is spelled out once; "BOX.local" reuses "box.local" regardless of case.
  const std::string text(wire.begin(), wire.end());
  EXPECT_EQ(text.find("_pnud"), text.rfind("_pnud"));
  EXPECT_EQ(text.find("BOX"), std::string::npos);
}

TEST(DnsMessage, EmptyTxtGoesOutAsOneEmptyString) {
  Message m;
  Record txt;
  txt.name = {"x", "local"};
  txt.type = kTypeTXT;
  m.answers = {txt};
  const Bytes wire = SerializeMessage(m);
  // ... owner, type, class, ttl, rdlength 1, one zero-length string.
  ASSERT_GE(wire.size(), 3u);
  EXPECT_EQ(Bytes(wire.end() - 3, wire.end()), (Bytes{0, 1, 0}));
}

TEST(DnsMessage, FollowsBackwardPointersAcrossRecords) {
  // Question "a.local" at offset 12; the answer's owner points at it, the PTR target is
  // "b" followed by a pointer to "local".
  Bytes q = {1, 'a', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1};
  Bytes an = {0xC0, 12, 0, 12, 0, 1, 0, 0, 0, 10, 0, 4, 1, 'b', 0xC0, 14};
  auto m = ParseMessage(cat(cat(header(1, 1), q), an));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m.value().answers[0].name, (Name{"a", "local"}));
  EXPECT_EQ(m.value().answers[0].target, (Name{"b", "local"}));
}

TEST(DnsMessage, RejectsHostilePacketsWithoutReadingOutOfBounds) {
  const Bytes name = {1, 'a', 0};
  const Bytes qtail = {0, 1, 0, 1};
  std::string label63(63, 'x');
  Bytes longChain;  // 5 labels of 63 bytes: 320 bytes of name
  for (int i = 0; i < 5; ++i) {
    longChain.push_back(63);
    longChain.insert(longChain.end(), label63.begin(), label63.end());
  }
  longChain.push_back(0);
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"header cut short", {0, 0, 0, 0, 0, 1}},
      {"counts larger than the packet", cat(header(0xFF, 0xFF), cat(name, qtail))},
      {"pointer to itself", cat(header(1), {0xC0, 12, 0, 1, 0, 1})},
      {"pointer forwards", cat(header(1), {0xC0, 14, 1, 'a', 0, 0, 1, 0, 1})},
      {"pointer past the end", cat(header(1), {0xC0, 0xFF, 0, 1, 0, 1})},
      {"two pointers in a loop", cat(header(2), {1, 'a', 0xC0, 16, 0, 1, 0, 1, 1, 'b', 0xC0, 12, 0, 1, 0, 1})},
      {"pointer cut short", cat(header(1), {0xC0})},
      {"label past the end", cat(header(1), {9, 'a', 'b'})},
      {"name without its root", cat(header(1), {1, 'a'})},
      {"extended label type", cat(header(1), {0x41, 'a', 0, 0, 1, 0, 1})},
      {"name over 255 bytes", cat(cat(header(1), longChain), qtail)},
      {"question cut short", cat(header(1), cat(name, {0, 1, 0}))},
      {"record header cut short", cat(header(0, 1), cat(name, {0, 1, 0, 1, 0, 0, 0, 10, 0}))},
      {"rdlength past the end", cat(header(0, 1), cat(name, {0, 1, 0, 1, 0, 0, 0, 10, 0, 9, 1, 2}))},
      {"A record of 5 bytes", cat(header(0, 1), cat(name, {0, 1, 0, 1, 0, 0, 0, 10, 0, 5, 1, 2, 3, 4, 5}))},
      {"AAAA record of 4 bytes", cat(header(0, 1), cat(name, {0, 28, 0, 1, 0, 0, 0, 10, 0, 4, 1, 2, 3, 4}))},
      {"PTR target longer than its rdata", cat(header(0, 1), cat(name, {0, 12, 0, 1, 0, 0, 0, 10, 0, 2, 1, 'b', 0}))},
      {"PTR target shorter than its rdata", cat(header(0, 1), cat(name, {0, 12, 0, 1, 0, 0, 0, 10, 0, 4, 0, 9, 9, 9}))},
      {"SRV without its target", cat(header(0, 1), cat(name, {0, 33, 0, 1, 0, 0, 0, 10, 0, 6, 0, 0, 0, 0, 0, 80}))},
      {"TXT string past its record",
       cat(header(0, 1), cat(name, {0, 16, 0, 1, 0, 0, 0, 10, 0, 3, 5, 'a', 'b', 0, 1, 0, 1}))},
  };
  for (const auto& c : cases) {
    auto m = ParseMessage(c.bytes);
    EXPECT_FALSE(m) << c.what;
  }
}

TEST(DnsNames, LimitsAndSplitting) {
  struct Case {
    Name name;
    bool ok;
  } cases[] = {
      {{std::string(63, 'a'), "local"}, true},
      {{std::string(64, 'a'), "local"}, false},
      {{std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'), std::string(61, 'd')}, true},  // 255
      {{std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'), std::string(62, 'd')}, false},
      {{"a", "", "local"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(CheckName(c.name)), c.ok) << NameText(c.name);

  EXPECT_EQ(SplitName("_pnud._tcp").value(), (Name{"_pnud", "_tcp"}));
  EXPECT_EQ(SplitName("local.").value(), (Name{"local"}));
  EXPECT_FALSE(SplitName("a..b"));
  EXPECT_FALSE(SplitName(".local"));
  EXPECT_TRUE(NameEquals({"Box", "LOCAL"}, {"box", "local"}));
  EXPECT_FALSE(NameEquals({"box", "local"}, {"box.local"}));
  EXPECT_EQ(NameText({"a.b", "local"}), "a\\.b.local.");
}

}  // namespace
}  // namespace ferry::test
