#include "core/write_all.hpp"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

namespace ferry {
namespace {

// Sockets go through sendmsg so that a vanished peer gives EPIPE instead of SIGPIPE; any other
// descriptor is written with writev once sendmsg has said it is no socket.
WriteResult writeVector(int fd, std::span<iovec> iov, WhenFull whenFull) {
  bool socket = true;
  std::size_t first = 0;
  while (first < iov.size()) {
    const std::size_t count = std::min<std::size_t>(iov.size() - first, IOV_MAX);
    ssize_t n;
    if (socket) {
      msghdr msg{};
      msg.msg_iov = iov.data() + first;
      msg.msg_iovlen = count;
      n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
    } else {
      n = ::writev(fd, iov.data() + first, static_cast<int>(count));
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && whenFull == WhenFull::Wait) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return {WriteResult::Kind::Failed, errno};
    }
    if (n == 0) return {WriteResult::Kind::Short, 0};
    // Step over what went out; a buffer written in part keeps its remainder.
    std::size_t left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

}  // namespace

WriteResult WriteAll(int fd, std::span<const std::uint8_t> data, WhenFull whenFull) {
  if (data.empty()) return {};
  iovec one{const_cast<std::uint8_t*>(data.data()), data.size()};
  return writeVector(fd, std::span(&one, 1), whenFull);
}

WriteResult WriteAll(int fd, std::string_view data, WhenFull whenFull) {
  return WriteAll(fd, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), whenFull);
}

WriteResult WriteAllGather(int fd, std::span<const std::vector<std::uint8_t>> buffers, WhenFull whenFull) {
  std::vector<iovec> iov;
  iov.reserve(buffers.size());
  for (const auto& b : buffers)
    if (!b.empty()) iov.push_back({const_cast<std::uint8_t*>(b.data()), b.size()});
  return writeVector(fd, iov, whenFull);
}

}  // namespace ferry
