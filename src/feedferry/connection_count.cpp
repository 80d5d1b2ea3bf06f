#include "feedferry/connection_count.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <filesystem>

namespace ferry::feedferry {
namespace {

// Descriptors kept free beyond those open when serving starts.
constexpr long kSpareDescriptors = 16;

}  // namespace

long MostConnections() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return LONG_MAX;
  long inUse = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++inUse;
  return std::max(1L, static_cast<long>(lim.rlim_cur) - inUse - kSpareDescriptors);
}

}  // namespace ferry::feedferry
