#include "common/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ferry::test {

std::string ReadFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::vector<std::string> SplitTerminated(const std::string& text, char terminator) {
  std::vector<std::string> out;
  std::size_t start = 0, end;
  while ((end = text.find(terminator, start)) != std::string::npos) {
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace ferry::test
