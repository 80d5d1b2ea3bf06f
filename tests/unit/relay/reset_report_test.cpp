#include "hidferry/relay/reset_report.hpp"

#include <gtest/gtest.h>

namespace ferry::test {
namespace {

using namespace ferry::hidferry;

using Bytes = std::vector<std::uint8_t>;

Bytes report(std::size_t size, Bytes head) {
  head.resize(size, 0);
  return head;
}

TEST(ResetPlan, ReportsByDriver) {
  using V = ResetPlan::Via;
  struct Case {
    std::string driver;
    V via;
    std::vector<Bytes> reports;
  } cases[] = {
      {"base_gen1", V::FeatureReport, {report(17, {0x0B, 0x63})}},
      {"base_gen2", V::FeatureReport, {report(32, {0x03, 0x02})}},
      {"studio_gen1", V::OutputReports, {report(1024, {0x03, 0x05}), report(1024, {0x03, 0x05, 0x01})}},
      {"pedal_gen1", V::Nothing, {}},
      {"", V::Nothing, {}},
      {"Base_gen1", V::Nothing, {}},   // case matters
      {"base_gen1 ", V::Nothing, {}},  // whole text only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driver);
    ResetPlan p = ResetPlanFor(c.driver);
    EXPECT_EQ(p.via, c.via);
    EXPECT_EQ(p.reports, c.reports);
  }
}

}  // namespace
}  // namespace ferry::test
