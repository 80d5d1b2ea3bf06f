#include "feedferry/feed_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

namespace {

bool outOfResources(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS; }

int openReserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

FeedFile::FeedFile(std::string path, std::size_t maxBytes)
    : path_(std::move(path)), cleaned_(CleanPath(path_)), maxBytes_(maxBytes), reserveFd_(openReserve()) {}

FeedFile::~FeedFile() {
  if (reserveFd_ >= 0) ::close(reserveFd_);
}

// Non-blocking, so that a named pipe in place of the file cannot stall the caller's event
// loop waiting for a writer; a regular file reads the same either way. When peers hold every
// descriptor, the reserve is given up for this one open and taken back after it.
int FeedFile::openForRead() const {
  int fd = ::open(cleaned_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || reserveFd_ < 0) {
    if (fd >= 0 && reserveFd_ < 0) reserveFd_ = openReserve();
    return fd;
  }
  ::close(reserveFd_);
  fd = ::open(cleaned_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  int err = errno;
  reserveFd_ = openReserve();
  errno = err;
  return fd;
}

FeedFile::Status FeedFile::QueryStatus() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return {{}, opError("stat", path_, errno)};
  return {ModTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}, {}};
}

FileVersion FeedFile::ReadFileIfModified(ModTime last) const {
  Status st = QueryStatus();
  if (!st.error.empty()) return {nullptr, last, st.error};
  if (st.modTime <= last) return {nullptr, last, {}};
  return ReadVersion(st.modTime, last);
}

FileVersion FeedFile::ReadVersion(ModTime mod, ModTime last) const {
  std::lock_guard lock(readMutex_);
  int fd = openForRead();
  if (fd < 0) {
    int err = errno;
    if (outOfResources(err)) return {nullptr, last, opError("open", cleaned_, err), true};
    return {nullptr, mod, opError("open", cleaned_, err)};
  }
  auto tooLarge = [&] {
    ::close(fd);
    return FileVersion{nullptr, mod, "read " + cleaned_ + ": file is larger than " + std::to_string(maxBytes_) + " bytes"};
  };
  // A regular file is read into one buffer of its size; anything else (or a file that grew
  // meanwhile) into a buffer that doubles, never past the limit.
  std::string content;
  struct stat fst {};
  if (::fstat(fd, &fst) == 0 && S_ISREG(fst.st_mode) && fst.st_size > 0) {
    if (static_cast<std::uint64_t>(fst.st_size) > maxBytes_) return tooLarge();
    content.resize(static_cast<std::size_t>(fst.st_size));
  }
  std::size_t used = 0;
  char probe[4096];
  for (;;) {
    bool full = used == content.size();
    ssize_t n = full ? ::read(fd, probe, sizeof probe) : ::read(fd, content.data() + used, content.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      if (outOfResources(err)) return {nullptr, last, opError("read", cleaned_, err), true};
      return {nullptr, mod, opError("read", cleaned_, err)};
    }
    if (n == 0) break;
    auto got = static_cast<std::size_t>(n);
    if (full) {
      if (used + got > maxBytes_) return tooLarge();
      content.resize(std::min(maxBytes_, std::max(used * 2, used + got)));
      std::copy_n(probe, got, content.data() + used);
    }
    used += got;
  }
  ::close(fd);
  content.resize(used);
  content.shrink_to_fit();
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
