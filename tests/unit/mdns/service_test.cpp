#include "mdns/service.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ferry::test {
namespace {

using namespace ferry::mdns;

Service device() {
  return Service{"A1B2C3", "_pnud._tcp", "local.", 21001, {"pid=132", "vid=4057", "sn=A1B2C3", "proto=2"}};
}

const HostAddresses kAddrs{{{10, 77, 0, 1}}, {{0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};

ServiceRecords deviceRecords() { return NewServiceRecords(device(), "box", 3200).value(); }

Message query(std::vector<Question> qs) {
  Message m;
  m.questions = std::move(qs);
  return m;
}

const Name kType{"_pnud", "_tcp", "local"};
const Name kInstance{"A1B2C3", "_pnud", "_tcp", "local"};
const Name kHost{"box", "local"};
const Name kMeta{"_services", "_dns-sd", "_udp", "local"};

std::vector<std::uint16_t> Types(const std::vector<Record>& rs) {
  std::vector<std::uint16_t> out;
  for (const auto& r : rs) out.push_back(r.type);
  return out;
}

TEST(ServiceRecords, RegistrationErrorsNeverReachTheWire) {
  struct Case {
    const char* what;
    Service service;
    std::string host;
  } cases[] = {
      {"empty instance", {"", "_pnud._tcp", "local.", 1, {}}, "box"},
      {"port 0", {"x", "_pnud._tcp", "local.", 0, {}}, "box"},
      {"port over 65535", {"x", "_pnud._tcp", "local.", 65536, {}}, "box"},
      {"negative port", {"x", "_pnud._tcp", "local.", -1, {}}, "box"},
      {"instance label of 64 bytes", {std::string(64, 'i'), "_pnud._tcp", "local.", 1, {}}, "box"},
      {"host label of 64 bytes", {"x", "_pnud._tcp", "local.", 1, {}}, std::string(64, 'h')},
      {"empty host", {"x", "_pnud._tcp", "local.", 1, {}}, ""},
      {"TXT item of 256 bytes", {"x", "_pnud._tcp", "local.", 1, {"a=" + std::string(254, 'v')}}, "box"},
      {"instance name over 255 bytes",
       {std::string(63, 'i'), "_pnud._tcp", std::string(63, 'd') + "." + std::string(63, 'e') + "." +
                                                  std::string(52, 'f'),
        1, {}},
       "box"},
      {"service type of one label", {"x", "_pnud", "local.", 1, {}}, "box"},
      {"empty domain", {"x", "_pnud._tcp", "", 1, {}}, "box"},
  };
  for (const auto& c : cases) EXPECT_FALSE(NewServiceRecords(c.service, c.host, 3200)) << c.what;

  // The limits themselves are fine.
  Service edge{std::string(63, 'i'), "_pnud._tcp", "local.", 65535, {"a=" + std::string(253, 'v')}};
  EXPECT_TRUE(NewServiceRecords(edge, std::string(63, 'h'), 3200));
}

TEST(ServiceRecords, AnnouncementCarriesEveryRecordAndGoodbyeWithdrawsTheInstance) {
  const Message m = deviceRecords().Announcement(kAddrs);
  EXPECT_EQ(m.flags, kFlagResponse | kFlagAuthoritative);
  EXPECT_TRUE(m.questions.empty());
  ASSERT_EQ(Types(m.answers), (std::vector<std::uint16_t>{kTypePTR, kTypeSRV, kTypeTXT, kTypeA, kTypeAAAA}));
  for (const auto& r : m.answers) {
    EXPECT_EQ(r.ttl, 3200u);
    EXPECT_EQ(r.cacheFlush, r.type != kTypePTR);  // the PTR is shared by every instance of the type
  }
  EXPECT_EQ(m.answers[0].name, kType);
  EXPECT_EQ(m.answers[0].target, kInstance);
  EXPECT_EQ(m.answers[1].port, 21001);
  EXPECT_EQ(m.answers[1].target, kHost);
  EXPECT_EQ(m.answers[2].txt, (std::vector<std::string>{"pid=132", "vid=4057", "sn=A1B2C3", "proto=2"}));
  EXPECT_EQ(m.answers[3].name, kHost);

  const Message bye = deviceRecords().Goodbye();
  ASSERT_EQ(Types(bye.answers), (std::vector<std::uint16_t>{kTypePTR, kTypeSRV, kTypeTXT}));
  for (const auto& r : bye.answers) EXPECT_EQ(r.ttl, 0u);
}

TEST(ServiceRecords, AnswersEachKindOfQuestion) {
  struct Case {
    const char* what;
    Question q;
    std::vector<std::uint16_t> answers, additionals;
  } cases[] = {
      {"browse", {kType, kTypePTR}, {kTypePTR}, {kTypeSRV, kTypeTXT, kTypeA, kTypeAAAA}},
      {"browse, any type, any class", {kType, kTypeANY, kClassANY}, {kTypePTR}, {kTypeSRV, kTypeTXT, kTypeA, kTypeAAAA}},
      {"service types", {kMeta, kTypePTR}, {kTypePTR}, {}},
      {"SRV", {kInstance, kTypeSRV}, {kTypeSRV}, {kTypeA, kTypeAAAA}},
      {"TXT", {kInstance, kTypeTXT}, {kTypeTXT}, {}},
      {"instance, any", {kInstance, kTypeANY}, {kTypeSRV, kTypeTXT}, {kTypeA, kTypeAAAA}},
      {"A", {kHost, kTypeA}, {kTypeA}, {}},
      {"AAAA", {kHost, kTypeAAAA}, {kTypeAAAA}, {}},
      {"host, any", {kHost, kTypeANY}, {kTypeA, kTypeAAAA}, {}},
      {"names compare without case", {{"a1b2c3", "_PNUD", "_tcp", "LOCAL"}, kTypeTXT}, {kTypeTXT}, {}},
  };
  for (const auto& c : cases) {
    auto reply = deviceRecords().Answer(query({c.q}), kAddrs, false);
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(Types(reply->message.answers), c.answers) << c.what;
    EXPECT_EQ(Types(reply->message.additionals), c.additionals) << c.what;
    EXPECT_FALSE(reply->unicast) << c.what;
    EXPECT_EQ(reply->message.id, 0) << c.what;
    EXPECT_TRUE(reply->message.questions.empty()) << c.what;
  }
  auto meta = deviceRecords().Answer(query({{kMeta, kTypePTR}}), kAddrs, false);
  EXPECT_EQ(meta->message.answers[0].target, kType);
}

TEST(ServiceRecords, StaysSilentWhenNothingOfOursIsAsked) {
  struct Case {
    const char* what;
    Message query;
  } cases[] = {
      {"other type", query({{{"_http", "_tcp", "local"}, kTypePTR}})},
      {"other instance", query({{{"B", "_pnud", "_tcp", "local"}, kTypeSRV}})},
      {"wrong record type", query({{kInstance, kTypeA}})},
      {"other class", query({{kType, kTypePTR, 3}})},
      {"no questions", query({})},
  };
  for (const auto& c : cases) EXPECT_FALSE(deviceRecords().Answer(c.query, kAddrs, false)) << c.what;

  Message response = query({{kType, kTypePTR}});
  response.flags = kFlagResponse;
  EXPECT_FALSE(deviceRecords().Answer(response, kAddrs, false)) << "a response is not a query";
  Message update = query({{kType, kTypePTR}});
  update.flags = 5 << 11;
  EXPECT_FALSE(deviceRecords().Answer(update, kAddrs, false)) << "opcode other than query";
}

TEST(ServiceRecords, UnicastOnlyWhenEveryAnsweredQuestionAsksForIt) {
  Question qu{kType, kTypePTR, kClassIN, true};
  Question qm{kHost, kTypeA};
  Question quOther{{"_http", "_tcp", "local"}, kTypePTR, kClassIN, false};
  EXPECT_TRUE(deviceRecords().Answer(query({qu}), kAddrs, false)->unicast);
  EXPECT_TRUE(deviceRecords().Answer(query({qu, quOther}), kAddrs, false)->unicast);
  EXPECT_FALSE(deviceRecords().Answer(query({qu, qm}), kAddrs, false)->unicast);
}

TEST(ServiceRecords, KnownAnswersAreLeftOut) {
  const ServiceRecords records = deviceRecords();
  Message q = query({{kType, kTypePTR}});
  Record known = records.Announcement(kAddrs).answers[0];  // the PTR
  known.ttl = 1600;                                         // half its lifetime left: still fresh
  q.answers = {known};
  EXPECT_FALSE(records.Answer(q, kAddrs, false));

  q.answers[0].ttl = 1599;  // about to expire: answer again
  EXPECT_TRUE(records.Answer(q, kAddrs, false));

  // A known SRV is dropped from the additionals, not the PTR from the answers.
  Record srv = records.Announcement(kAddrs).answers[1];
  q.answers = {srv};
  auto reply = records.Answer(q, kAddrs, false);
  ASSERT_TRUE(reply);
  EXPECT_EQ(Types(reply->message.additionals), (std::vector<std::uint16_t>{kTypeTXT, kTypeA, kTypeAAAA}));
}

TEST(ServiceRecords, LegacyResolverGetsItsQuestionBackAndShortLivedRecords) {
  Message q = query({{kInstance, kTypeSRV, kClassIN, true}});
  q.id = 0xBEEF;
  auto reply = deviceRecords().Answer(q, kAddrs, true);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->unicast);
  EXPECT_EQ(reply->message.id, 0xBEEF);
  ASSERT_EQ(reply->message.questions.size(), 1u);
  EXPECT_EQ(reply->message.questions[0].name, kInstance);
  for (const auto* section : {&reply->message.answers, &reply->message.additionals}) {
    for (const auto& r : *section) {
      EXPECT_LE(r.ttl, 10u);
      EXPECT_FALSE(r.cacheFlush);
    }
  }
}

TEST(ServiceRecords, HostWithoutIpv6AnswersOnlyWhatItHas) {
  HostAddresses v4only{{{10, 77, 0, 1}}, {}};
  EXPECT_FALSE(deviceRecords().Answer(query({{kHost, kTypeAAAA}}), v4only, false));
  auto reply = deviceRecords().Answer(query({{kType, kTypePTR}}), v4only, false);
  EXPECT_EQ(Types(reply->message.additionals), (std::vector<std::uint16_t>{kTypeSRV, kTypeTXT, kTypeA}));
}

TEST(ServiceRecords, ProbeClaimsTheUniqueRecordsAndTheTieBreakIsSymmetric) {
  const ServiceRecords ours = deviceRecords();
  const Message probe = ours.Probe();
  ASSERT_EQ(probe.questions.size(), 1u);
  EXPECT_EQ(probe.questions[0].name, kInstance);
  EXPECT_EQ(probe.questions[0].type, kTypeANY);
  EXPECT_FALSE(probe.questions[0].unicastResponse);
  EXPECT_EQ(Types(probe.authorities), (std::vector<std::uint16_t>{kTypeSRV, kTypeTXT}));
  EXPECT_TRUE(ours.Announcement(kAddrs).authorities.empty());

  // Our own probe, looped back: the same claim, no contest.
  EXPECT_EQ(ours.CompareClaims(ours.ProbeClaims(probe)), 0);

  // Another host (another host name in the SRV) probing for the same instance name: one
  // side wins, the other loses, whichever side looks.
  const ServiceRecords other = NewServiceRecords(device(), "zzz", 3200).value();
  const auto theirs = ours.ProbeClaims(other.Probe());
  ASSERT_EQ(theirs.size(), 2u);
  EXPECT_LT(ours.CompareClaims(theirs), 0) << "SRV target box < zzz: the other host wins";
  EXPECT_GT(other.CompareClaims(other.ProbeClaims(probe)), 0);
  // Records compare by class, type, then rdata: a TXT sorts before the SRV. With the
  // rest equal, more records claimed wins.
  auto more = ours.ProbeClaims(probe);
  Record extra = more[1];
  extra.txt = {"zzz"};
  more.push_back(extra);
  EXPECT_GT(ours.CompareClaims(more), 0) << "our SRV against their second TXT";
  more.pop_back();
  Record nsec;
  nsec.name = kInstance;
  nsec.type = 47;
  nsec.raw = {0};
  more.push_back(nsec);
  EXPECT_LT(ours.CompareClaims(more), 0);

  // Only questions and claims for our name count.
  const ServiceRecords elsewhere =
      NewServiceRecords({"OTHER", "_pnud._tcp", "local.", 21001, {}}, "zzz", 3200).value();
  EXPECT_TRUE(ours.ProbeClaims(elsewhere.Probe()).empty());
  Message answered = probe;
  answered.flags = kFlagResponse;
  EXPECT_TRUE(ours.ProbeClaims(answered).empty()) << "a response is no probe";
}

TEST(ServiceRecords, ConflictIsALiveRecordOfOurNameThatIsNotOurs) {
  const ServiceRecords ours = deviceRecords();
  const ServiceRecords other = NewServiceRecords(device(), "zzz", 3200).value();
  auto response = [](std::vector<Record> answers, std::vector<Record> additionals = {}) {
    Message m;
    m.flags = kFlagResponse | kFlagAuthoritative;
    m.answers = std::move(answers);
    m.additionals = std::move(additionals);
    return m;
  };
  const Message theirs = other.Announcement(kAddrs);
  Record goodbye = theirs.answers[1];
  goodbye.ttl = 0;
  Record otherType;
  otherType.name = kInstance;
  otherType.type = 47;  // NSEC: the other host says what it has under the name
  otherType.ttl = 120;
  otherType.raw = {0xC0, 0x0C, 0, 5, 0, 0, 0x80, 0, 0x40};

  struct Case {
    const char* what;
    Message m;
    bool conflict;
  } cases[] = {
      {"our own announcement, looped back", ours.Announcement(kAddrs), false},
      {"another host's records for our name", theirs, true},
      {"its SRV alone, in the additionals", response({}, {theirs.answers[1]}), true},
      {"its goodbye", response({goodbye}), false},
      {"another record type under our name", response({otherType}), true},
      {"a shared PTR to our name", response({theirs.answers[0]}), false},
      {"another instance", NewServiceRecords({"OTHER", "_pnud._tcp", "local.", 1, {}}, "zzz", 3200)
                               .value()
                               .Announcement(kAddrs),
       false},
      {"a query carrying the same records", other.Probe(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ours.Conflicts(c.m), c.conflict) << c.what;
}

}  // namespace
}  // namespace ferry::test
