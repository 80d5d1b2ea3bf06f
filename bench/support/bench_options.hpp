#pragma once
// Command-line options of the benchmarks: "--name N" pairs read in order. A name the
// benchmark does not know is passed over, and so is a last name without its number.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace ferry::bench {

struct NumberOption {
  std::string name;  // with its dashes: "--rounds"
  std::function<void(long)> set;
};

void ParseNumberOptions(int argc, char** argv, const std::vector<NumberOption>& options);

// The work of a relay benchmark: output reports sent, input reports received, feature
// round trips, shared out over rounds that take turns between the variants measured.
struct RelayWorkload {
  std::size_t packets = 0;
  std::size_t reports = 0;
  std::size_t roundtrips = 0;
  std::size_t rounds = 1;
};

// --packets, --reports, --roundtrips and --rounds (at least 1), written into w.
std::vector<NumberOption> RelayWorkloadOptions(RelayWorkload& w);

}  // namespace ferry::bench
