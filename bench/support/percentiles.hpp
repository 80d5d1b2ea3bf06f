#pragma once
// The two figures the latency benchmarks print for a set of samples.
#include <vector>

namespace ferry::bench {

struct Percentiles {
  double p50 = 0, p99 = 0;
};

// Zeros for no samples.
Percentiles PercentilesOf(std::vector<double> samples);

}  // namespace ferry::bench
