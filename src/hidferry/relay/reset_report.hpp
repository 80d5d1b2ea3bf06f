#pragma once
// What a device is sent when its client leaves, chosen by the catalogue driver.
#include <cstdint>
#include <string>
#include <vector>

namespace ferry::hidferry {

struct ResetPlan {
  enum class Via { Nothing, FeatureReport, OutputReports };
  Via via = Via::Nothing;
  // Sent in order; a failed one stops the rest.
  std::vector<std::vector<std::uint8_t>> reports;
};

// The driver is matched as a whole, case-sensitive text.
ResetPlan ResetPlanFor(const std::string& driver);

}  // namespace ferry::hidferry
