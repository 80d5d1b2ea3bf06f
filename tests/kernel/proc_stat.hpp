// Reading /proc for the tests that run inside the guest.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <sstream>
#include <string>

namespace ferry::kernel {

// A process can end between opening its stat file and reading it; the read then fails with
// ESRCH, which a stream would throw as an exception: read with plain calls and take an empty
// text for a process that is gone.
inline std::string ProcStat(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The parent's process id, or 0 for a process that is gone.
inline pid_t ParentOf(pid_t pid) {
  const std::string stat = ProcStat(pid);
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

}  // namespace ferry::kernel
