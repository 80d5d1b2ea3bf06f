#include "hidferry/relay/reset_report.hpp"

namespace ferry::hidferry {

ResetPlan ResetPlanFor(const std::string& driver) {
  ResetPlan plan;
  auto report = [](std::size_t size, std::initializer_list<std::uint8_t> head) {
    std::vector<std::uint8_t> r(size, 0);
    std::copy(head.begin(), head.end(), r.begin());
    return r;
  };
  if (driver == "base_gen1") {
    plan.via = ResetPlan::Via::FeatureReport;
    plan.reports.push_back(report(17, {0x0B, 0x63}));
  } else if (driver == "base_gen2") {
    plan.via = ResetPlan::Via::FeatureReport;
    plan.reports.push_back(report(32, {0x03, 0x02}));
  } else if (driver == "studio_gen1") {
    plan.via = ResetPlan::Via::OutputReports;
    plan.reports.push_back(report(1024, {0x03, 0x05}));
    plan.reports.push_back(report(1024, {0x03, 0x05, 0x01}));
  }
  return plan;
}

}  // namespace ferry::hidferry
