// The relay as its package sets it up, inside the kernel-tier guest: the system user from
// the sysusers.d entry, the generated udev rules applied by the real udevd to hidraw nodes
// the kernel made for /dev/uhid panels, and the supervisor running as that user, which
// relays through its group's access alone.
#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/proc.hpp"
#include "common/wait.hpp"
#include "relay_harness.hpp"
#include "uhid_panel.hpp"

namespace ferry::kernel {
namespace {

using test::Client;
using test::Frame;
using test::SuiteStandin;
using test::Subprocess;
using Clock = std::chrono::steady_clock;

// udevadm does nothing in a chroot unless told that this one is the system.
int Shell(const std::string& command) { return std::system(("SYSTEMD_IGNORE_CHROOT=1 " + command).c_str()); }

// The supervisor's children share its output pipe; they must go with it, or reading the
// pipe to its end would wait for them.
void KillWithChildren(Subprocess* p) {
  if (!p) return;
  for (pid_t c : test::ChildrenOf(p->Pid())) ::kill(c, SIGKILL);
  p->Signal(SIGKILL);
  delete p;
}

class KernelService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access("/dev/uhid", W_OK) != 0) return;  // every case skips
    // The guest's root is a throw-away overlay: the user, the rules and udevd go with it.
    setupError_ = Prepare();
    if (!setupError_.empty()) return;
    relayed_ = UhidPanel::Plug(NumberedPanel("KT-SVC-0001"), &setupError_).release();
    PanelModel foreign = NumberedPanel("KT-SVC-0002");
    foreign.productId = 0x0F00;  // no catalogue row: no rule
    foreign_ = UhidPanel::Plug(foreign, &setupError_).release();
    if (relayed_ && foreign_) {
      relayedPath_ = relayed_->WaitHidraw();
      foreignPath_ = foreign_->WaitHidraw();
      // udevd applies the rules to both new nodes; the relayed one changes group.
      Shell("udevadm settle --timeout=30");
      struct stat st {};
      test::WaitUntil([&st] { return ::stat(relayedPath_.c_str(), &st) == 0 && st.st_gid != 0; }, 20s, 20ms);
    }
  }
  static std::string Prepare() {
    if (::access("/lib/systemd/systemd-udevd", X_OK) != 0) return "udev is not installed";
    if (Shell("systemd-sysusers " FERRY_SOURCE_DIR "/packaging/hidferry.sysusers") != 0)
      return "systemd-sysusers failed";
    if (Shell("mkdir -p /etc/udev/rules.d && cp " FERRY_BUILD_DIR "/packaging/70-hidferry.rules /etc/udev/rules.d/") != 0)
      return "cannot install the rules";
    if (Shell("/lib/systemd/systemd-udevd --daemon") != 0) return "systemd-udevd did not start";
    return "";
  }
  static void TearDownTestSuite() {
    KillWithChildren(supervisor_);
    delete standin_;
    delete relayed_;
    delete foreign_;
    Shell("udevadm control --exit");
  }
  void SetUp() override {
    if (::access("/dev/uhid", W_OK) != 0)
      GTEST_SKIP() << "needs /dev/uhid: run inside the kernel-tier guest (tests/kernel/guest_run.py)";
    ASSERT_EQ(setupError_, "");
    ASSERT_TRUE(relayed_ && foreign_);
    ASSERT_FALSE(relayedPath_.empty());
    ASSERT_FALSE(foreignPath_.empty());
  }

  static inline std::string setupError_, relayedPath_, foreignPath_;
  static inline UhidPanel* relayed_ = nullptr;
  static inline UhidPanel* foreign_ = nullptr;
  static inline SuiteStandin* standin_ = nullptr;
  static inline Subprocess* supervisor_ = nullptr;
};

TEST_F(KernelService, RulesGiveTheGroupTheHidrawNodeOfACatalogueModelOnly) {
  const group* g = ::getgrnam("hidferry");
  ASSERT_NE(g, nullptr) << "the sysusers.d entry made no group";
  const passwd* u = ::getpwnam("hidferry");
  ASSERT_NE(u, nullptr) << "the sysusers.d entry made no user";
  EXPECT_EQ(u->pw_gid, g->gr_gid);
  EXPECT_NE(u->pw_uid, 0u);

  struct stat st {};
  ASSERT_EQ(::stat(relayedPath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, g->gr_gid) << relayedPath_;
  EXPECT_EQ(st.st_mode & 0777, 0660u) << relayedPath_;
  ASSERT_EQ(::stat(foreignPath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 0u) << foreignPath_;
  EXPECT_EQ(st.st_mode & 0777, 0600u) << foreignPath_;
}

TEST_F(KernelService, SupervisorAsTheSystemUserRelaysThroughTheGroup) {
  standin_ = new SuiteStandin();
  Subprocess::Options o;
  o.argv = {"/usr/bin/setpriv", "--reuid=hidferry", "--regid=hidferry", "--init-groups", "--no-new-privs",
            FERRY_BIN_DIR "/hidferry"};
  o.env = {{"WATCHDOG_ADDRESS", standin_->WatchdogAddress()}, {"VXS", "true"}};
  o.unsetEnv = {"LD_PRELOAD", "FAKEHID_DIR", "DEVICE_PATH", "PORT", "DEBUG_MODE"};
  supervisor_ = new Subprocess(std::move(o));

  // The child of the relayed panel, once it listens.
  static const std::regex started(
      R"(\[(\d+)\] usb-devicehandler:start\(\): Starting TCP server for device ([^ ]+) port (\d+)\\n)");
  pid_t child = 0;
  int port = 0;
  auto end = Clock::now() + 30s;
  while (Clock::now() < end && port == 0) {
    std::string out = supervisor_->Stdout();
    for (std::sregex_iterator it(out.begin(), out.end(), started), stop; it != stop; ++it)
      if ((*it)[2] == relayedPath_ && test::IsListening(std::stoi((*it)[3]))) {
        child = std::stoi((*it)[1]);
        port = std::stoi((*it)[3]);
      }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(port, 0) << supervisor_->Stdout() << supervisor_->Stderr();
  const passwd* u = ::getpwnam("hidferry");
  ASSERT_NE(u, nullptr);
  std::string uid = std::to_string(u->pw_uid);
  EXPECT_EQ(test::StatusField(child, "Uid"), "\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EXPECT_EQ(test::StatusField(child, "CapEff"), "\t0000000000000000");

  // The child opens the node for its client with nothing but the group's access.
  std::optional<Client> c = Client::ConnectWithin(port, 10s, 20ms);
  ASSERT_TRUE(c);
  c->Send(Frame(3, {0}));
  auto answer = c->ReadPacket(5s);
  ASSERT_TRUE(answer) << supervisor_->Stdout();
  EXPECT_EQ((*answer)[0], 3);
  EXPECT_TRUE(relayed_->WaitOpen(true));

  Bytes report(1025, 0);
  report[0] = 2;  // the panel's output report id
  report[1] = 0x5A;
  c->Send(Frame(1, report));
  auto got = relayed_->WaitReceived(1, 0, 5s);
  ASSERT_EQ(got.size(), 1u) << supervisor_->Stdout();
  EXPECT_EQ(got[0].data[1], 0x5A);
}

}  // namespace
}  // namespace ferry::kernel
