#pragma once
// Two network namespaces joined by a veth pair, made for one test and deleted after it:
// A has 10.77.0.1/24 and fd77::1/64, B has 10.77.0.2/24 and fd77::2/64. Multicast sent in
// them never reaches the machine's own interfaces.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <type_traits>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

namespace ferry::test {

// Empty when this process can make network namespaces, else why it cannot.
inline std::string NetnsSkipReason() {
  if (geteuid() != 0) return "creating network namespaces needs root (CI runs as root)";
  if (std::system("ip -V >/dev/null 2>&1") != 0) return "the ip command (iproute2) is not installed";
  return "";
}

class NetnsPair {
 public:
  // linkUp = false leaves both ends down and without addresses (for error cases).
  explicit NetnsPair(bool linkUp = true) {
    static std::atomic<int> serial{0};
    const std::string tag = std::to_string(getpid()) + "x" + std::to_string(serial++);
    a_ = "fmA" + tag;
    b_ = "fmB" + tag;
    const std::string va = "fva" + tag.substr(0, 11), vb = "fvb" + tag.substr(0, 11);
    std::string cmd = "ip netns add " + a_ + " && ip netns add " + b_ + " && ip link add " + va + " netns " + a_ +
                      " type veth peer name " + vb + " netns " + b_ + " && ip -n " + a_ + " link set lo up && ip -n " +
                      b_ + " link set lo up";
    if (linkUp) {
      cmd += " && ip -n " + a_ + " addr add 10.77.0.1/24 dev " + va + " && ip -n " + a_ + " addr add fd77::1/64 dev " +
             va + " nodad && ip -n " + b_ + " addr add 10.77.0.2/24 dev " + vb + " && ip -n " + b_ +
             " addr add fd77::2/64 dev " + vb + " nodad && ip -n " + a_ + " link set " + va + " up && ip -n " + b_ +
             " link set " + vb + " up";
    }
    ok_ = std::system(cmd.c_str()) == 0;
    vethA_ = va;
    vethB_ = vb;
  }
  ~NetnsPair() {
    std::system(("ip netns del " + a_ + " 2>/dev/null; ip netns del " + b_ + " 2>/dev/null").c_str());
  }
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  bool ok() const { return ok_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  const std::string& vethA() const { return vethA_; }
  const std::string& vethB() const { return vethB_; }

  // Runs fn on a thread that has entered the namespace; sockets it opens, and threads it
  // starts, stay in that namespace. Returns fn's result.
  template <class F>
  static auto In(const std::string& ns, F&& fn) {
    using R = decltype(fn());
    if constexpr (std::is_void_v<R>) {
      std::thread t([&] {
        Enter(ns);
        fn();
      });
      t.join();
    } else {
      std::optional<R> result;
      std::thread t([&] {
        Enter(ns);
        result.emplace(fn());
      });
      t.join();
      return std::move(*result);
    }
  }

  // Enters the namespace on the calling thread; aborts the test process when it cannot,
  // as going on would put traffic on the machine's own interfaces.
  static void Enter(const std::string& ns) {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
    ::close(fd);
  }

 private:
  std::string a_, b_, vethA_, vethB_;
  bool ok_ = false;
};

}  // namespace ferry::test
