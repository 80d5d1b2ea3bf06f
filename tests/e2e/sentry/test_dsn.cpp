// Replaces the build's DSN in the test program only: the test names its endpoint, whose
// port is chosen at run time, in FERRY_TEST_SENTRY_DSN.
#include <cstdlib>
#include <string>

namespace ferry::sentry {
std::string BuiltInDsn() {
  const char* dsn = std::getenv("FERRY_TEST_SENTRY_DSN");
  return dsn ? dsn : "";
}
}  // namespace ferry::sentry
