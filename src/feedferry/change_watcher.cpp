#include "feedferry/change_watcher.hpp"

#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace ferry::feedferry {
namespace {

using Clock = std::chrono::steady_clock;

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr auto kSettle = std::chrono::milliseconds(10);

constexpr std::uint32_t kDirEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

ChangeWatcher::ChangeWatcher(const FeedFile& file, Publish publish, Timing timing)
    : file_(file), publish_(std::move(publish)), timing_(timing) {
  check();
}

ChangeWatcher::~ChangeWatcher() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (inotify_ >= 0) ::close(inotify_);
  if (wake_ >= 0) ::close(wake_);
}

void ChangeWatcher::Start() {
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);  // without it, the poll alone
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  rewatch();
  thread_ = std::thread([this] { run(); });
}

VersionPtr ChangeWatcher::Current() const {
  std::lock_guard lock(currentMutex_);
  return current_;
}

VersionPtr ChangeWatcher::Refresh() {
  check();
  return Current();
}

bool ChangeWatcher::check() {
  std::lock_guard lock(checkMutex_);
  FeedFile::Status st = file_.QueryStatus();
  VersionPtr next;
  if (!st.error.empty()) {
    if (current_ && current_->statFailed && *current_->error == st.error) return false;
    next = std::make_shared<const Version>(Version{{}, nullptr, std::make_shared<const std::string>(st.error), true});
  } else {
    // The same time as the version at hand, read or failed to read: nothing new (a read
    // error is not retried for the same version).
    if (current_ && !current_->statFailed && current_->modTime == st.modTime) return false;
    FileVersion v = file_.ReadVersion(st.modTime, st.modTime);
    if (v.tryAgain) {
      retryWanted_ = true;
      return false;
    }
    if (v.error.empty())
      next = std::make_shared<const Version>(Version{st.modTime, std::move(v.content), nullptr, false});
    else
      next = std::make_shared<const Version>(
          Version{st.modTime, nullptr, std::make_shared<const std::string>(std::move(v.error)), false});
  }
  {
    std::lock_guard lock(currentMutex_);
    current_ = next;
  }
  publish_(next);
  return true;
}

// The directory of the path as given and that of the file it leads to now, when they
// differ (a link elsewhere). Renames, deletions and writes in both show up as events.
void ChangeWatcher::rewatch() {
  if (inotify_ < 0) return;
  std::set<std::string> dirs, names;
  const std::string& path = file_.Path();
  dirs.insert(dirOf(path));
  names.insert(baseOf(path));
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved)) {
    dirs.insert(dirOf(resolved));
    names.insert(baseOf(resolved));
  }
  names_ = std::move(names);
  std::set<std::pair<int, std::string>> next;
  for (const auto& [wd, dir] : watches_)
    if (dirs.count(dir)) next.insert({wd, dir});
    else ::inotify_rm_watch(inotify_, wd);
  for (const auto& dir : dirs) {
    bool have = false;
    for (const auto& w : next) have = have || w.second == dir;
    if (have) continue;
    int wd = ::inotify_add_watch(inotify_, dir.c_str(), kDirEvents | IN_ONLYDIR);
    if (wd >= 0) next.insert({wd, dir});  // a missing directory is tried again at the next pass
  }
  watches_ = std::move(next);
}

void ChangeWatcher::run() {
  auto nextPoll = Clock::now() + timing_.poll;
  auto quietUntil = Clock::time_point{}, settleUntil = Clock::time_point{};
  bool dirty = false;
  std::vector<char> events(64 * 1024);
  for (;;) {
    auto now = Clock::now();
    auto wakeAt = dirty ? std::max({now, quietUntil, settleUntil}) : nextPoll;
    int timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count());
    pollfd fds[2] = {{wake_, POLLIN, 0}, {inotify_, POLLIN, 0}};
    int n = ::poll(fds, inotify_ >= 0 ? 2 : 1, std::max(timeout, 0));
    if (n > 0 && fds[0].revents) return;
    if (n > 0 && fds[1].revents) {
      ssize_t got;
      while ((got = ::read(inotify_, events.data(), events.size())) > 0) {
        for (ssize_t at = 0; at < got;) {
          auto* ev = reinterpret_cast<const inotify_event*>(events.data() + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          if (!(ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) && ev->len != 0 &&
              !names_.count(ev->name))
            continue;
          // A write or a creation alone means a writer is at work: give it a moment to finish
          // (its close ends the wait), so that a file written in one go is not first sent
          // half done.
          bool writing = ev->mask == IN_MODIFY || ev->mask == IN_CREATE;
          auto settle = writing ? Clock::now() + kSettle : Clock::now();
          settleUntil = dirty ? std::min(settleUntil, settle) : settle;
          dirty = true;
        }
      }
    }
    now = Clock::now();
    if (now >= nextPoll) {
      if (!dirty) settleUntil = now;
      dirty = true;
      nextPoll = now + timing_.poll;
    }
    if (!dirty || now < quietUntil || now < settleUntil) continue;
    dirty = false;
    if (check()) quietUntil = now + timing_.window;
    if (retryWanted_.exchange(false)) {
      dirty = true;
      settleUntil = now;
      quietUntil = now + timing_.retry;
    }
    // A link may point elsewhere now, and a directory that was gone may be back.
    rewatch();
  }
}

}  // namespace ferry::feedferry
