#pragma once
// Network namespaces made for one test and deleted after it, so that the multicast a
// relay child sends never reaches the machine's own interfaces.
//
// NetnsPair: two namespaces joined by a veth pair; A has 10.77.0.1/24 and fd77::1/64,
// B has 10.77.0.2/24 and fd77::2/64. NetnsScope: the same, with the calling thread (and
// every process and thread it starts afterwards) moved into A until it ends.
//
// Names carry the process id and a per-process serial number, so tests running side by
// side, or several pairs in one test, never collide.
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace ferry::test {

// Empty when this process can make network namespaces, else why it cannot.
std::string NetnsSkipReason();

// The command prefix that runs a program inside namespace ns (Subprocess::Options::netns).
inline std::vector<std::string> NetnsExec(const std::string& ns) { return {"ip", "netns", "exec", ns}; }

class NetnsPair {
 public:
  // linkUp = false leaves both veth ends down and without addresses (for error cases).
  // Check ok() before use.
  explicit NetnsPair(bool linkUp = true);
  ~NetnsPair();  // deletes both namespaces, and with them the veth pair
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  bool ok() const { return error_.empty(); }
  // Why the namespaces could not be made (not root, no ip command, a step that failed).
  const std::string& error() const { return error_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  const std::string& vethA() const { return vethA_; }
  const std::string& vethB() const { return vethB_; }
  // Gives the veth ends their addresses and sets them up (what linkUp does at the start);
  // empty on success, else the step that failed.
  std::string BringUp();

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
  static void Enter(const std::string& ns);

 private:
  std::string a_, b_, vethA_, vethB_, error_;
};

class NetnsScope {
 public:
  // linkUp = false: the veth pair stays down and without addresses, as NetnsPair's.
  explicit NetnsScope(bool linkUp = true);  // check ok() before use
  ~NetnsScope();  // back to the namespace the thread came from, then deletes the pair
  NetnsScope(const NetnsScope&) = delete;
  NetnsScope& operator=(const NetnsScope&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& name() const { return pair_.a(); }  // the namespace entered
  const NetnsPair& pair() const { return pair_; }
  NetnsPair& pair() { return pair_; }

 private:
  NetnsPair pair_;
  std::string error_;
  int original_ = -1;
};

}  // namespace ferry::test
