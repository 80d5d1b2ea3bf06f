// Kept alone in its translation unit so that a test build of a program can link its own
// definition of BuiltInDsn instead of this one.
#include "frame/sentry.hpp"

#ifndef FERRY_SENTRY_DSN
#define FERRY_SENTRY_DSN ""
#endif

namespace ferry::sentry {
std::string BuiltInDsn() { return FERRY_SENTRY_DSN; }
}  // namespace ferry::sentry
