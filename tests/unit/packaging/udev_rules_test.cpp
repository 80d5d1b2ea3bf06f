// The udev rules are generated from the built-in catalogue: every relayed model has its
// rule, nothing else has one, and a changed catalogue gives changed rules.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "catalogue/catalogue.hpp"

namespace ferry::catalogue {
namespace {

namespace fs = std::filesystem;

struct Rule {
  std::uint16_t vendorId = 0, productId = 0;
  std::string line;
};

// Rules by "VVVV:PPPP"; comment and blank lines skipped.
std::map<std::string, Rule> parseRules(const std::string& text) {
  static const std::regex rule(
      R"re(^SUBSYSTEM=="hidraw", KERNELS=="0003:([0-9A-F]{4}):([0-9A-F]{4})\.\*", MODE="0660", GROUP="hidferry", TAG\+="uaccess"$)re");
  std::map<std::string, Rule> rules;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, rule)) << "not a rule of the expected form: " << line;
    if (m.empty()) continue;
    Rule r{static_cast<std::uint16_t>(std::stoul(m[1], nullptr, 16)),
           static_cast<std::uint16_t>(std::stoul(m[2], nullptr, 16)), line};
    EXPECT_TRUE(rules.emplace(m[1].str() + ":" + m[2].str(), r).second) << "duplicate rule: " << line;
  }
  return rules;
}

std::string key(std::uint16_t vid, std::uint16_t pid) {
  char b[16];
  std::snprintf(b, sizeof b, "%04X:%04X", vid, pid);
  return b;
}

// The ids the supervisor relays: the models usable over USB that have a USB identity.
std::set<std::string> relayedIds(const std::vector<SurfaceDevice>& rows) {
  std::set<std::string> ids;
  for (const auto& d : rows)
    if (d.UsbSupported && d.VendorId != 0 && d.ProductId != 0) ids.insert(key(d.VendorId, d.ProductId));
  return ids;
}

int generate(const std::string& catalogue, const std::string& out) {
  std::string cmd = std::string("'") + FERRY_CMAKE_COMMAND + "' -DCATALOGUE='" + catalogue + "' -DOUTPUT='" + out +
                    "' -DGROUP=hidferry -P '" + FERRY_UDEV_GENERATOR + "'";
  return std::system(cmd.c_str());
}

TEST(UdevRules, EveryRelayedModelOfTheBuiltInCatalogueHasItsRuleAndNothingElse) {
  ASSERT_TRUE(Load());
  auto rules = parseRules(test::ReadFile(FERRY_UDEV_RULES));
  std::set<std::string> ids = relayedIds(surfaceDevices());
  ASSERT_FALSE(ids.empty());
  for (const auto& d : surfaceDevices()) {
    bool relayed = d.UsbSupported && d.VendorId != 0 && d.ProductId != 0;
    EXPECT_EQ(rules.count(key(d.VendorId, d.ProductId)) == 1, relayed) << d.Label;
  }
  EXPECT_EQ(rules.size(), ids.size());
}

TEST(UdevRules, FollowAChangedCatalogue) {
  // A catalogue with one model more and one model no longer usable over USB.
  auto json = nlohmann::json::parse(test::ReadFile(FERRY_SOURCE_DIR "/src/catalogue/surface_devices.json"));
  nlohmann::json added = json[1];
  added["product_id"] = 0x0ABC;
  added["label"] = "Added model";
  json.push_back(added);
  json[2]["usb_supported"] = false;
  char dir[] = "/tmp/udev-rules-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string catalogue = std::string(dir) + "/catalogue.json", out = std::string(dir) + "/70-hidferry.rules";
  std::ofstream(catalogue) << json.dump(2);

  ASSERT_EQ(generate(catalogue, out), 0);
  auto decoded = Decode(json.dump());
  ASSERT_TRUE(decoded);
  auto rules = parseRules(test::ReadFile(out));
  std::set<std::string> ruleIds;
  for (const auto& [k, r] : rules) ruleIds.insert(k);
  EXPECT_EQ(ruleIds, relayedIds(decoded.value()));
  EXPECT_EQ(rules.count(key(json[1]["vendor_id"], 0x0ABC)), 1u);
  EXPECT_EQ(rules.count(key(json[2]["vendor_id"], json[2]["product_id"])), 0u);

  // Not a JSON array: the generator fails instead of writing empty rules.
  std::ofstream(catalogue) << "{\"not\": \"a list\"";
  EXPECT_NE(generate(catalogue, out + ".bad"), 0);
  EXPECT_FALSE(fs::exists(out + ".bad"));
  fs::remove_all(dir);
}

TEST(UdevRules, TheBuildMakesThemAgainWhenTheCatalogueChanges) {
  // The build graph (Ninja, as every preset uses) has the catalogue among the inputs of
  // the generated rules, so editing it regenerates them.
  if (!fs::exists(FERRY_BUILD_DIR "/build.ninja")) GTEST_SKIP() << "not a Ninja build tree";
  std::string cmd = std::string("cd '") + FERRY_BUILD_DIR + "' && ninja -t query packaging/70-hidferry.rules";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << out;
  auto inputs = out.substr(0, out.find("outputs:"));
  EXPECT_NE(inputs.find("src/catalogue/surface_devices.json"), std::string::npos) << out;
  EXPECT_NE(inputs.find("packaging/gen_udev_rules.cmake"), std::string::npos) << out;
}

}  // namespace
}  // namespace ferry::catalogue
