#pragma once
// The one watched file: its status query and whole-file read, shared read-only by every
// request and connection of the process.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "feedferry/mod_time.hpp"

namespace ferry::feedferry {

// Resolves repeated separators, "." and ".." on the text alone ("" gives ".").
std::string CleanPath(std::string_view path);

// The most a version of the file may hold: a text file shown in a browser is far smaller.
// A larger (or endless) file is a read error.
constexpr std::size_t kMaxFileBytes = 16 << 20;

struct FileVersion {
  std::shared_ptr<const std::string> content;  // null when the file was not read
  ModTime modTime;                             // the new last modification time
  std::string error;                           // empty when there was none
  // The read failed for lack of descriptors or memory: that passes, so it is neither sent
  // nor counted as seen (modTime stays last); the caller tries again later.
  bool tryAgain = false;
};

class FeedFile {
 public:
  explicit FeedFile(std::string path, std::size_t maxBytes = kMaxFileBytes);
  ~FeedFile();
  FeedFile(const FeedFile&) = delete;
  FeedFile& operator=(const FeedFile&) = delete;

  struct Status {
    ModTime modTime;
    std::string error;  // empty when the status query worked
  };
  // The status query alone, by the path as given.
  Status QueryStatus() const;
  // Reads the version whose status query gave mod, through the cleaned path. A failed read
  // gives mod with the error; one that failed for lack of resources gives fallback instead.
  FileVersion ReadVersion(ModTime mod, ModTime fallback) const;

  // Reads the file when its modification time is later than last. The status query uses
  // the path as given, the read its cleaned form. A failed status query keeps last; a
  // failed read still advances to the file's time, so that version is not tried again.
  FileVersion ReadFileIfModified(ModTime last) const;

  const std::string& Path() const { return path_; }

 private:
  std::shared_ptr<const std::string> share(std::string content, ModTime modTime) const;
  int openForRead() const;

  std::string path_;
  std::string cleaned_;
  std::size_t maxBytes_;
  // One read at a time: many viewers asking at once cost one buffer, not one each.
  mutable std::mutex readMutex_;
  // A descriptor held back for reading the file when every other one is taken by peers.
  mutable int reserveFd_ = -1;
  // Viewers that read the same version at about the same time share one copy of it, so a
  // large file pushed to many viewers is held in memory once, not once per viewer.
  mutable std::mutex cacheMutex_;
  mutable std::weak_ptr<const std::string> cached_;
  mutable ModTime cachedTime_;
};

}  // namespace ferry::feedferry
