#include "bench_options.hpp"

#include <algorithm>
#include <cstdlib>

namespace ferry::bench {

void ParseNumberOptions(int argc, char** argv, const std::vector<NumberOption>& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const long value = std::atol(argv[i + 1]);
    for (const NumberOption& o : options)
      if (o.name == name) o.set(value);
  }
}

std::vector<NumberOption> RelayWorkloadOptions(RelayWorkload& w) {
  return {
      {"--packets", [&w](long v) { w.packets = static_cast<std::size_t>(v); }},
      {"--reports", [&w](long v) { w.reports = static_cast<std::size_t>(v); }},
      {"--roundtrips", [&w](long v) { w.roundtrips = static_cast<std::size_t>(v); }},
      {"--rounds", [&w](long v) { w.rounds = std::max<std::size_t>(1, static_cast<std::size_t>(v)); }},
  };
}

}  // namespace ferry::bench
