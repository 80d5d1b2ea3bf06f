#include "feedferry/feed_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace ferry::feedferry {
namespace {

// "<op> <path>: <system message>", the message starting in lower case.
std::string opError(std::string_view op, std::string_view path, int err) {
  std::string msg = std::error_code(err, std::generic_category()).message();
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += msg;
  return out;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t dotdots = 0;  // leading ".." elements of a relative path that must stay
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.size() > dotdots) parts.pop_back();
      else if (!rooted) parts.push_back(part), ++dotdots;
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

FeedFile::FeedFile(std::string path) : path_(std::move(path)), cleaned_(CleanPath(path_)) {}

FileVersion FeedFile::readFileIfModified(ModTime last) const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return {nullptr, last, opError("stat", path_, errno)};
  ModTime mod{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  if (mod <= last) return {nullptr, last, {}};

  // Non-blocking, so that a named pipe in place of the file cannot stall the caller's event
  // loop waiting for a writer; a regular file reads the same either way.
  int fd = ::open(cleaned_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {nullptr, mod, opError("open", cleaned_, errno)};
  // Sized from the descriptor so a regular file is read into one exact buffer; anything
  // past that size (the file grew, or it is not a regular file) is appended as it comes.
  std::string content;
  struct stat fst {};
  if (::fstat(fd, &fst) == 0 && S_ISREG(fst.st_mode) && fst.st_size > 0)
    content.resize(static_cast<std::size_t>(fst.st_size));
  std::size_t used = 0;
  for (;;) {
    char probe[4096];
    bool full = used == content.size();
    ssize_t n = full ? ::read(fd, probe, sizeof probe) : ::read(fd, content.data() + used, content.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return {nullptr, mod, opError("read", cleaned_, err)};
    }
    if (n == 0) break;
    if (full) content.append(probe, static_cast<std::size_t>(n));
    used += static_cast<std::size_t>(n);
  }
  content.resize(used);
  ::close(fd);
  return {share(std::move(content), mod), mod, {}};
}

std::shared_ptr<const std::string> FeedFile::share(std::string content, ModTime modTime) const {
  std::lock_guard lock(cacheMutex_);
  if (auto held = cached_.lock(); held && cachedTime_ == modTime && *held == content) return held;
  auto fresh = std::make_shared<const std::string>(std::move(content));
  cached_ = fresh;
  cachedTime_ = modTime;
  return fresh;
}

}  // namespace ferry::feedferry
