#pragma once
// The one watched file: its status query and whole-file read, shared read-only by every
// request and connection of the process.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "feedferry/page.hpp"

namespace ferry::feedferry {

// Resolves repeated separators, "." and ".." on the text alone ("" gives ".").
std::string CleanPath(std::string_view path);

struct FileVersion {
  std::shared_ptr<const std::string> content;  // null when the file was not read
  ModTime modTime;                             // the new last modification time
  std::string error;                           // empty when there was none
};

class FeedFile {
 public:
  explicit FeedFile(std::string path);

  // Reads the file when its modification time is later than last. The status query uses
  // the path as given, the read its cleaned form. A failed status query keeps last; a
  // failed read still advances to the file's time, so that version is not tried again.
  FileVersion readFileIfModified(ModTime last) const;

  const std::string& path() const { return path_; }

 private:
  std::shared_ptr<const std::string> share(std::string content, ModTime modTime) const;

  std::string path_;
  std::string cleaned_;
  // Viewers that read the same version at about the same time share one copy of it, so a
  // large file pushed to many viewers is held in memory once, not once per viewer.
  mutable std::mutex cacheMutex_;
  mutable std::weak_ptr<const std::string> cached_;
  mutable ModTime cachedTime_;
};

}  // namespace ferry::feedferry
