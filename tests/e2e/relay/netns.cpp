#include "netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

namespace ferry::test {
namespace {

int sh(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace

NetnsScope::NetnsScope() {
  if (::geteuid() != 0) {
    error_ = "needs root to create network namespaces";
    return;
  }
  static std::atomic<int> counter{0};
  const std::string tag = std::to_string(::getpid()) + "x" + std::to_string(counter++);
  inside_ = "ferryrelay" + tag + "a";
  peer_ = "ferryrelay" + tag + "b";
  // Interface names have at most 15 characters.
  const std::string vA = "fr" + tag + "a", vB = "fr" + tag + "b";
  const std::vector<std::string> steps = {
      "ip netns add " + inside_,
      "ip netns add " + peer_,
      "ip link add " + vA + " netns " + inside_ + " type veth peer name " + vB + " netns " + peer_,
      "ip -n " + inside_ + " link set lo up",
      "ip -n " + peer_ + " link set lo up",
      "ip -n " + inside_ + " addr add 10.77.0.1/24 dev " + vA,
      "ip -n " + inside_ + " addr add fd77::1/64 dev " + vA + " nodad",
      "ip -n " + peer_ + " addr add 10.77.0.2/24 dev " + vB,
      "ip -n " + peer_ + " addr add fd77::2/64 dev " + vB + " nodad",
      "ip -n " + inside_ + " link set " + vA + " up",
      "ip -n " + peer_ + " link set " + vB + " up",
  };
  for (const std::string& s : steps) {
    if (sh(s) != 0) {
      error_ = "failed: " + s;
      return;
    }
  }
  original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = ::open(("/run/netns/" + inside_).c_str(), O_RDONLY | O_CLOEXEC);
  if (original_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) error_ = "cannot enter " + inside_;
  if (target >= 0) ::close(target);
}

NetnsScope::~NetnsScope() {
  if (original_ >= 0) {
    ::setns(original_, CLONE_NEWNET);
    ::close(original_);
  }
  if (!inside_.empty()) sh("ip netns del " + inside_);
  if (!peer_.empty()) sh("ip netns del " + peer_);
}

}  // namespace ferry::test
