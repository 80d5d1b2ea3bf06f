#include "netns/netns.hpp"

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

std::string NetnsSkipReason() {
  if (::geteuid() != 0) return "creating network namespaces needs root (CI runs as root)";
  if (std::system("ip -V >/dev/null 2>&1") != 0) return "the ip command (iproute2) is not installed";
  return "";
}

NetnsPair::NetnsPair(bool linkUp) {
  if (::geteuid() != 0) {
    error_ = "needs root to create network namespaces";
    return;
  }
  static std::atomic<int> serial{0};
  const std::string tag = std::to_string(::getpid()) + "x" + std::to_string(serial++);
  const std::string va = "fv" + tag + "a", vb = "fv" + tag + "b";
  if (va.size() > 15) {  // the kernel's limit for interface names; cutting would lose uniqueness
    error_ = "interface name too long: " + va;
    return;
  }
  a_ = "ferry" + tag + "a";
  b_ = "ferry" + tag + "b";
  vethA_ = va;
  vethB_ = vb;
  std::vector<std::string> steps = {
      "ip netns add " + a_,
      "ip netns add " + b_,
      "ip link add " + va + " netns " + a_ + " type veth peer name " + vb + " netns " + b_,
      "ip -n " + a_ + " link set lo up",
      "ip -n " + b_ + " link set lo up",
  };
  for (const std::string& s : steps) {
    if (sh(s) != 0) {
      error_ = "failed: " + s;
      return;
    }
  }
  if (linkUp) error_ = BringUp();
}

std::string NetnsPair::BringUp() {
  const std::string steps[] = {
      "ip -n " + a_ + " addr add 10.77.0.1/24 dev " + vethA_,
      "ip -n " + a_ + " addr add fd77::1/64 dev " + vethA_ + " nodad",
      "ip -n " + b_ + " addr add 10.77.0.2/24 dev " + vethB_,
      "ip -n " + b_ + " addr add fd77::2/64 dev " + vethB_ + " nodad",
      "ip -n " + a_ + " link set " + vethA_ + " up",
      "ip -n " + b_ + " link set " + vethB_ + " up",
  };
  for (const std::string& s : steps) {
    if (sh(s) != 0) return "failed: " + s;
  }
  return "";
}

NetnsPair::~NetnsPair() {
  // Also after a step failed half-way: whatever was made goes.
  if (!a_.empty()) sh("ip netns del " + a_);
  if (!b_.empty()) sh("ip netns del " + b_);
}

void NetnsPair::Enter(const std::string& ns) {
  const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
  ::close(fd);
}

NetnsScope::NetnsScope(bool linkUp) : pair_(linkUp) {
  if (!pair_.ok()) {
    error_ = pair_.error();
    return;
  }
  original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = ::open(("/run/netns/" + pair_.a()).c_str(), O_RDONLY | O_CLOEXEC);
  if (original_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) error_ = "cannot enter " + pair_.a();
  if (target >= 0) ::close(target);
}

NetnsScope::~NetnsScope() {
  if (original_ >= 0) {
    ::setns(original_, CLONE_NEWNET);
    ::close(original_);
  }
}

}  // namespace ferry::test
