#pragma once
// The one watcher of the process's file, shared by every page load and viewer. It follows
// the file through inotify on the directories that lead to it (so a file replaced by rename,
// deleted and re-created, truncated, or reached through a link whose target moves is still
// followed), with a slow poll as a safety net for file systems that send no events. Each
// change is read once, and the same immutable version goes to everyone.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "feedferry/feed_file.hpp"

namespace ferry::feedferry {

// One state of the file: its content at a modification time, or the error that stood in
// for it. Never changed once made.
struct Version {
  ModTime modTime;                             // meaningful unless statFailed
  std::shared_ptr<const std::string> content;  // null when error is set
  std::shared_ptr<const std::string> error;    // the error text, or null
  bool statFailed = false;                     // the status query failed: viewers keep their time
};
using VersionPtr = std::shared_ptr<const Version>;

class ChangeWatcher {
 public:
  struct Timing {
    // Changes within this time after a push are gathered into one push of the newest.
    std::chrono::milliseconds window{50};
    // The safety net: a status query this often, whatever the events say.
    std::chrono::milliseconds poll{1000};
    // After a read that failed for lack of descriptors or memory.
    std::chrono::milliseconds retry{250};
  };
  using Publish = std::function<void(const VersionPtr&)>;

  // Checks the file once, so Current() is never empty; publish is called (from the watcher's
  // thread or from Refresh()) with every new version, in order.
  ChangeWatcher(const FeedFile& file, Publish publish, Timing timing);
  ChangeWatcher(const FeedFile& file, Publish publish) : ChangeWatcher(file, std::move(publish), Timing{}) {}
  ~ChangeWatcher();
  ChangeWatcher(const ChangeWatcher&) = delete;
  ChangeWatcher& operator=(const ChangeWatcher&) = delete;

  void Start();
  VersionPtr Current() const;
  // Checks the file now (a page load wants the file as it is) and gives the current version.
  VersionPtr Refresh();

 private:
  bool check();  // publishes and returns true when the file's state changed
  void run();
  void rewatch();

  const FeedFile& file_;
  Publish publish_;
  Timing timing_;
  // One check at a time (and so one read, and versions published in order); current_ has a
  // lock of its own, so that asking for it never waits for a read.
  std::mutex checkMutex_;
  mutable std::mutex currentMutex_;
  VersionPtr current_;  // only check() replaces it
  std::atomic<bool> retryWanted_{false};

  int inotify_ = -1;
  int wake_ = -1;  // eventfd that ends the thread
  std::set<std::string> names_;          // base names that matter in the watched directories
  std::set<std::pair<int, std::string>> watches_;  // descriptor, directory
  std::thread thread_;
};

}  // namespace ferry::feedferry
