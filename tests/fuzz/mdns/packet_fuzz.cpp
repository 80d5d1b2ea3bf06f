// Any datagram the responder may receive: parsing never crashes or reads out of bounds, a
// parsed message writes back to one that parses to the same records, and answering it,
// or weighing it as a conflict or a probe, never crashes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "mdns/dns.hpp"
#include "mdns/service.hpp"

namespace {

using namespace ferry::mdns;

void same(const std::vector<Record>& a, const std::vector<Record>& b) {
  if (a.size() != b.size()) std::abort();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!SameRecord(a[i], b[i]) || a[i].ttl != b[i].ttl || a[i].cacheFlush != b[i].cacheFlush) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = ParseMessage(std::span<const std::uint8_t>(data, size));
  if (!parsed) return 0;
  const Message& m = parsed.value();

  auto again = ParseMessage(SerializeMessage(m));
  if (!again) std::abort();
  const Message& n = again.value();
  if (n.id != m.id || n.flags != m.flags || n.questions.size() != m.questions.size()) std::abort();
  for (std::size_t i = 0; i < m.questions.size(); ++i) {
    if (!NameEquals(n.questions[i].name, m.questions[i].name) || n.questions[i].type != m.questions[i].type) std::abort();
  }
  same(m.answers, n.answers);
  same(m.authorities, n.authorities);
  same(m.additionals, n.additionals);

  static const ServiceRecords records =
      NewServiceRecords(Service{"A1B2C3", "_pnud._tcp", "local.", 21001, {"pid=132", "proto=2"}}, "box", 3200).value();
  static const HostAddresses addresses{{{10, 77, 0, 1}}, {}};
  for (bool legacy : {false, true}) {
    if (auto reply = records.Answer(m, addresses, legacy)) {
      if (!ParseMessage(SerializeMessage(reply->message))) std::abort();
    }
  }
  // What a peer's packet can make of the name: a conflict, or a probe's claim to weigh.
  records.Conflicts(m);
  const auto claims = records.ProbeClaims(m);
  if (!claims.empty()) records.CompareClaims(claims);
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *section) RecordKey(r);
  }
  return 0;
}
