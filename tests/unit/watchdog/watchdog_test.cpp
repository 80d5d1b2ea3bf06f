#include "frame/watchdog.hpp"

#include <gtest/gtest.h>

#include "standin/standin.hpp"

namespace ferry::test {
namespace {

using test::SuiteStandin;

struct AddressCase {
  const char* address;
  const char* scheme;  // null: an error is expected
  const char* host;
  std::int64_t port;
  const char* error;  // start of the error text
};

TEST(WatchdogAddress, ComponentsTable) {
  const AddressCase cases[] = {
      {"http://127.0.0.1", "http", "127.0.0.1", 8089, nullptr},
      {"https://example.org", "https", "example.org", 8090, nullptr},
      {"http://127.0.0.1:0", "http", "127.0.0.1", 8089, nullptr},
      {"https://h:0", "https", "h", 8090, nullptr},
      {"http://h:", "http", "h", 8089, nullptr},
      {"http://127.0.0.1:9000", "http", "127.0.0.1", 9000, nullptr},
      {"HTTP://localhost", "http", "localhost", 8089, nullptr},
      {"HtTpS://Host.Example:443", "https", "Host.Example", 443, nullptr},
      {"http://[::1]:8089", "http", "::1", 8089, nullptr},
      {"http://[::1]", "http", "::1", 8089, nullptr},
      {"http://127.0.0.1:8089/", "http", "127.0.0.1", 8089, nullptr},
      {"http://user:pw@h:7/some/path?q=1#frag", "http", "h", 7, nullptr},
      {"http://h:0080", "http", "h", 80, nullptr},
      {"http://h:65536", "http", "h", 65536, nullptr},  // passed on, no range check
      {"ftp://host", nullptr, nullptr, 0, "Error: invalid watchdog address"},
      {"localhost:8089", nullptr, nullptr, 0, "Error: invalid watchdog address"},
      {"localhost", nullptr, nullptr, 0, "Error: invalid watchdog address"},
      {"", nullptr, nullptr, 0, "Error: invalid watchdog address"},
      {"http://h:99999999999999999999", nullptr, nullptr, 0,
       "Error parsing port 99999999999999999999: strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
      {"127.0.0.1:8089", nullptr, nullptr, 0, "Error parsing watchdog address: parse \"127.0.0.1:8089\""},
      {"http://h:abc", nullptr, nullptr, 0, "Error parsing watchdog address: parse \"http://h:abc\": invalid port \":abc\""},
      {"http://[::1", nullptr, nullptr, 0, "Error parsing watchdog address: parse \"http://[::1\": missing ']'"},
      {"http://h\x01", nullptr, nullptr, 0, "Error parsing watchdog address: parse"},
      {"http://a b", nullptr, nullptr, 0, "Error parsing watchdog address: parse"},
      {"://h", nullptr, nullptr, 0, "Error parsing watchdog address: parse \"://h\": missing protocol scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Result<WatchdogAddressComponents> r = ParseWatchdogAddress(c.address);
    if (c.scheme) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->scheme, c.scheme);
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    }
  }
}

TEST(WatchdogAddressDeathTest, UnusableAddressEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(GetWatchdogAddressComponents("ftp://host"), testing::ExitedWithCode(1),
              "Error: invalid watchdog address");
  EXPECT_EXIT(GetWatchdogAddressComponents("http://h:123456789012345678901"), testing::ExitedWithCode(1),
              "Error parsing port 123456789012345678901: ");
}

TEST(DiscoveryAddress, FirstListedPortAtTheWatchdogsHost) {
  SuiteStandin standin({"--ports-body", R"([{"name":"scoutwell","port":21000},{"name":"b","port":21001,"x":[1]}])"});
  Result<DiscoveryAddress> r = GetDiscoveryAddress(standin.WatchdogAddress(), "scoutwell");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->host, "127.0.0.1");
  EXPECT_EQ(r->port, 21000);
  auto ev = standin.WaitForEvent([](const auto& e) { return e["event"] == "http"; }, std::chrono::seconds(5));
  EXPECT_EQ(ev["target"], "/process/scoutwell/ports");
  EXPECT_EQ(ev["method"], "GET");
}

TEST(DiscoveryAddress, DefaultReplyListsTheDiscoveryPort) {
  SuiteStandin standin;
  Result<DiscoveryAddress> r = GetDiscoveryAddress(standin.WatchdogAddress(), "scoutwell");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->port, standin.DiscoveryPort());
}

TEST(DiscoveryAddress, RedirectsAreFollowedAndAPathInTheAddressIsKept) {
  SuiteStandin standin;
  // The stand-in answers /moved/X with a redirect to /X.
  Result<DiscoveryAddress> r = GetDiscoveryAddress(standin.WatchdogAddress() + "/moved", "scoutwell");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->port, standin.DiscoveryPort());
  EXPECT_EQ(r->host, "127.0.0.1");
}

TEST(DiscoveryAddress, FailedLookups) {
  struct Case {
    std::vector<std::string> args;
    const char* suffix;
    std::string error;  // expected start of the error
  };
  const Case cases[] = {
      {{"--ports-status", "404"}, "", "Error: received status code 404"},
      {{"--ports-status", "500", "--ports-body", "[{\"port\":1}]"}, "", "Error: received status code 500"},
      {{"--ports-body", "[]"}, "", "Error: no ports found"},
      {{"--ports-body", "null"}, "", "Error: no ports found"},
      {{"--ports-body", ""}, "", "[json.exception.parse_error"},
      {{"--ports-body", "{\"port\":1}"}, "", "cannot decode object"},
      {{"--ports-body", "[{\"port\":\"21000\"}]"}, "", "cannot decode string"},
      {{"--ports-body", "[{\"port\":1.5}]"}, "", "cannot decode number 1.5"},
      {{"--ports-body", "[{\"port\":1},7]"}, "", "cannot decode number 7"},
      // The path is appended to the address text unchanged.
      {{}, "/", "Error: received status code 404"},
  };
  for (const auto& c : cases) {
    SuiteStandin standin(c.args);
    std::string address = standin.WatchdogAddress() + c.suffix;
    SCOPED_TRACE(address + " " + (c.args.empty() ? "" : c.args.back()));
    Result<DiscoveryAddress> r = GetDiscoveryAddress(address, "scoutwell");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
  }
}

TEST(DiscoveryAddress, TrailingSlashDoublesTheSlash) {
  SuiteStandin standin;
  (void)GetDiscoveryAddress(standin.WatchdogAddress() + "/", "scoutwell");
  auto ev = standin.WaitForEvent([](const auto& e) { return e["event"] == "http"; }, std::chrono::seconds(5));
  EXPECT_EQ(ev["target"], "//process/scoutwell/ports");
}

TEST(DiscoveryAddress, TransportErrors) {
  int port;
  {
    SuiteStandin gone;  // a port that was just in use and now refuses
    port = gone.WatchdogPort();
  }
  std::string address = "http://127.0.0.1:" + std::to_string(port);
  Result<DiscoveryAddress> r = GetDiscoveryAddress(address, "scoutwell");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Get \"" + address + "/process/scoutwell/ports\": ", 0), 0u) << r.error();

  // No scheme: never guessed into an http request.
  r = GetDiscoveryAddress("127.0.0.1:" + std::to_string(port), "scoutwell");
  ASSERT_FALSE(r.ok());
  r = GetDiscoveryAddress("ftp://127.0.0.1", "scoutwell");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("unsupported protocol scheme \"ftp\""), std::string::npos) << r.error();
}

}  // namespace
}  // namespace ferry::test
