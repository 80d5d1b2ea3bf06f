#include "mdns/service.hpp"

#include <algorithm>
#include <tuple>

namespace ferry::mdns {
namespace {

constexpr std::uint32_t kLegacyTtlCap = 10;

bool askedFor(const Question& q, std::uint16_t type) {
  return (q.klass == kClassIN || q.klass == kClassANY) && (q.type == type || q.type == kTypeANY);
}

bool contains(const std::vector<Record>& list, const Record& r) {
  return std::any_of(list.begin(), list.end(), [&](const Record& x) { return SameRecord(x, r); });
}

// The querier already holds the record with at least half its lifetime left.
bool knownAnswer(const Message& query, const Record& r) {
  return std::any_of(query.answers.begin(), query.answers.end(),
                     [&](const Record& k) { return SameRecord(k, r) && k.ttl >= r.ttl / 2; });
}

}  // namespace

Result<ServiceRecords> NewServiceRecords(const Service& s, const std::string& hostLabel, std::uint32_t ttl) {
  if (s.instance.empty()) return Error{"empty instance name"};
  if (s.port <= 0 || s.port > 65535) return Error{"port " + std::to_string(s.port) + " outside 1..65535"};
  if (hostLabel.empty()) return Error{"empty host name"};
  auto type = SplitName(s.type);
  if (!type) return Error{"service type: " + type.error()};
  if (type->size() != 2) return Error{"service type \"" + s.type + "\" is not of the form _service._proto"};
  auto domain = SplitName(s.domain);
  if (!domain) return Error{"domain: " + domain.error()};
  if (domain->empty()) return Error{"empty domain"};

  ServiceRecords r;
  r.typeName_ = Concat(type.value(), domain.value());
  r.instanceName_ = Concat(Name{s.instance}, r.typeName_);
  r.metaName_ = Concat(Name{"_services", "_dns-sd", "_udp"}, domain.value());
  r.hostName_ = Name{hostLabel, "local"};
  for (const Name* n : {&r.instanceName_, &r.typeName_, &r.hostName_, &r.metaName_}) {
    if (auto ok = CheckName(*n); !ok) return Error{ok.error()};
  }
  for (const auto& item : s.txt) {
    if (item.size() > kMaxTxtItem) {
      return Error{"TXT item of " + std::to_string(item.size()) + " bytes (at most 255): " + item.substr(0, 32) + "..."};
    }
  }
  r.port_ = static_cast<std::uint16_t>(s.port);
  r.txt_ = s.txt;
  r.ttl_ = ttl;
  return r;
}

// Every record carries the registration's time-to-live; the unique ones (SRV, TXT, the
// host's addresses) also the cache-flush bit.
Record ServiceRecords::record(const Name& owner, std::uint16_t type, bool unique) const {
  Record r;
  r.name = owner;
  r.type = type;
  r.cacheFlush = unique;
  r.ttl = ttl_;
  return r;
}

Record ServiceRecords::pointer(const Name& owner, const Name& target) const {
  Record r = record(owner, kTypePTR, false);
  r.target = target;
  return r;
}

Record ServiceRecords::ptr() const { return pointer(typeName_, instanceName_); }
Record ServiceRecords::metaPtr() const { return pointer(metaName_, typeName_); }

Record ServiceRecords::srv() const {
  Record r = record(instanceName_, kTypeSRV, true);
  r.port = port_;
  r.target = hostName_;
  return r;
}

Record ServiceRecords::txt() const {
  Record r = record(instanceName_, kTypeTXT, true);
  r.txt = txt_;
  return r;
}

std::vector<Record> ServiceRecords::addressRecords(const HostAddresses& a) const {
  std::vector<Record> out;
  for (const auto& v4 : a.v4) {
    Record r = record(hostName_, kTypeA, true);
    std::copy(v4.begin(), v4.end(), r.address.begin());
    out.push_back(r);
  }
  for (const auto& v6 : a.v6) {
    Record r = record(hostName_, kTypeAAAA, true);
    r.address = v6;
    out.push_back(r);
  }
  return out;
}

Message ServiceRecords::instanceResponse() const {
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.answers = {ptr(), srv(), txt()};
  return m;
}

Message ServiceRecords::Announcement(const HostAddresses& addresses) const {
  Message m = instanceResponse();
  for (auto& r : addressRecords(addresses)) m.answers.push_back(std::move(r));
  return m;
}

Message ServiceRecords::Goodbye() const {
  Message m = instanceResponse();
  for (auto& r : m.answers) r.ttl = 0;
  return m;
}

std::optional<ServiceRecords::Reply> ServiceRecords::Answer(const Message& query, const HostAddresses& addresses,
                                                            bool legacy) const {
  if ((query.flags & kFlagResponse) != 0 || (query.flags & kOpcodeMask) != 0) return std::nullopt;

  std::vector<Record> answers, additionals;
  bool allUnicast = !query.questions.empty();
  auto answer = [&](Record r) {
    if (!contains(answers, r)) answers.push_back(std::move(r));
  };
  const auto hostRecords = addressRecords(addresses);
  for (const auto& q : query.questions) {
    const std::size_t before = answers.size();
    if (NameEquals(q.name, typeName_) && askedFor(q, kTypePTR)) {
      answer(ptr());
      additionals.push_back(srv());
      additionals.push_back(txt());
      for (const auto& a : hostRecords) additionals.push_back(a);
    } else if (NameEquals(q.name, metaName_) && askedFor(q, kTypePTR)) {
      answer(metaPtr());
    } else if (NameEquals(q.name, instanceName_)) {
      if (askedFor(q, kTypeSRV)) {
        answer(srv());
        for (const auto& a : hostRecords) additionals.push_back(a);
      }
      if (askedFor(q, kTypeTXT)) answer(txt());
    } else if (NameEquals(q.name, hostName_)) {
      for (const auto& a : hostRecords) {
        if (askedFor(q, a.type)) answer(a);
      }
    }
    if (answers.size() != before && !q.unicastResponse) allUnicast = false;
  }

  std::erase_if(answers, [&](const Record& r) { return knownAnswer(query, r); });
  if (answers.empty()) return std::nullopt;
  std::vector<Record> extra;
  for (auto& r : additionals) {
    if (!contains(answers, r) && !contains(extra, r) && !knownAnswer(query, r)) extra.push_back(std::move(r));
  }

  Reply reply;
  reply.message.flags = kFlagResponse | kFlagAuthoritative;
  reply.message.answers = std::move(answers);
  reply.message.additionals = std::move(extra);
  if (legacy) {
    // A plain resolver: it matches the reply by id and question, and must not keep the
    // records longer than a short while nor see the cache-flush bit.
    reply.unicast = true;
    reply.message.id = query.id;
    reply.message.questions = query.questions;
    for (auto& q : reply.message.questions) q.unicastResponse = false;
    for (auto* section : {&reply.message.answers, &reply.message.additionals}) {
      for (auto& r : *section) {
        r.ttl = std::min(r.ttl, kLegacyTtlCap);
        r.cacheFlush = false;
      }
    }
  } else {
    reply.unicast = allUnicast;
  }
  return reply;
}

Message ServiceRecords::Probe() const {
  Message m;
  // Asked as a multicast question: a defender's answer then reaches every responder of
  // this host sharing the port, not just whichever socket the kernel picks for unicast.
  m.questions.push_back({instanceName_, kTypeANY, kClassIN, false});
  m.authorities = {srv(), txt()};
  return m;
}

std::vector<Record> ServiceRecords::ProbeClaims(const Message& query) const {
  std::vector<Record> claims;
  if ((query.flags & kFlagResponse) != 0) return claims;
  const bool asks = std::any_of(query.questions.begin(), query.questions.end(),
                                [&](const Question& q) { return NameEquals(q.name, instanceName_); });
  if (!asks) return claims;
  for (const auto& r : query.authorities) {
    if (NameEquals(r.name, instanceName_)) claims.push_back(r);
  }
  return claims;
}

int ServiceRecords::CompareClaims(const std::vector<Record>& theirs) const {
  using Key = std::tuple<std::uint16_t, std::uint16_t, std::vector<std::uint8_t>>;
  auto sorted = [](const std::vector<Record>& records) {
    std::vector<Key> keys;
    for (const auto& r : records) keys.emplace_back(r.klass, r.type, RdataBytes(r));
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  const auto a = sorted({srv(), txt()}), b = sorted(theirs);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] < b[i]) return -1;
    if (b[i] < a[i]) return 1;
  }
  // The list with records left over wins.
  return a.size() == b.size() ? 0 : a.size() > b.size() ? 1 : -1;
}

bool ServiceRecords::Conflicts(const Message& response) const {
  if ((response.flags & kFlagResponse) == 0) return false;
  const Record ourSrv = srv(), ourTxt = txt();
  for (const auto* section : {&response.answers, &response.authorities, &response.additionals}) {
    for (const auto& r : *section) {
      // A goodbye gives a name up; it claims nothing.
      if (r.ttl == 0 || !NameEquals(r.name, instanceName_)) continue;
      if (!SameRecord(r, ourSrv) && !SameRecord(r, ourTxt)) return true;
    }
  }
  return false;
}

}  // namespace ferry::mdns
